#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/log/log.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "providers/serialize_offload.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agent_loop {
namespace {

// Counts its calls and notes whether one ran on the blocking pool; `throws` makes a call fail.
class CountingProvider final : public providers::Provider {
 public:
  providers::Task<std::expected<providers::TurnStreamPtr, providers::ProviderError>> stream_turn(
      providers::TurnRequest) override {
    co_return std::unexpected(providers::ProviderError{core::ProviderError::Canceled{}});
  }
  providers::ProviderRequestDiagnostics request_diagnostics(const providers::TurnRequest&) const override {
    ++calls;
    on_pool = rt::blocking_pool_metrics().in_flight > 0;
    if (throws) throw std::runtime_error("measure failed");
    providers::ProviderRequestDiagnostics d;
    d.provider_family = "counting";
    d.collection_status = providers::RequestDiagnosticsCollectionStatus::collected;
    d.serialized_body_bytes = 1234;
    return d;
  }
  bool throws = false;
  mutable std::atomic<int> calls{0};
  mutable std::atomic<bool> on_pool{false};
};

std::size_t lines(const base::log::Capture& logs, std::string_view message, std::string_view needle = "") {
  std::size_t n = 0;
  for (const std::string& line : logs.lines_with_message(message)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RequestDiagnostics, SwitchesFollowTheLoggingSettings) {
  config::DaemonConfig both;
  both.logging.provider_autopsy = true;
  config::DaemonConfig diagnostics;
  diagnostics.logging.provider_request_diagnostics = true;
  const config::DaemonConfig none;
  EXPECT_FALSE(diagnostics_switches(nullptr).collect);
  EXPECT_FALSE(diagnostics_switches(&none).collect);
  EXPECT_TRUE(diagnostics_switches(&diagnostics).collect);
  EXPECT_FALSE(diagnostics_switches(&diagnostics).retain);
  EXPECT_TRUE(diagnostics_switches(&both).collect);
  EXPECT_TRUE(diagnostics_switches(&both).retain);
  EXPECT_TRUE(measures_on_blocking_pool(262144));
  EXPECT_FALSE(measures_on_blocking_pool(262143));
}

TEST(RequestDiagnostics, ARequestIsDescribedWhenAskedInlineOrOnTheBlockingPool) {
  providers::TurnRequest small;
  small.instructions = "be brief";
  providers::TurnRequest large;
  large.instructions = std::string(300000, 'x');
  ASSERT_TRUE(measures_on_blocking_pool(providers::serialize_offload::estimate_serialized_size(large)));
  ASSERT_FALSE(measures_on_blocking_pool(providers::serialize_offload::estimate_serialized_size(small)));
  struct Row {
    const char* name;
    const providers::TurnRequest* request;
    DiagnosticsSwitches switches;
    bool throws;
    int calls;
    bool on_pool;
    const char* logged;   // the line and a field it holds
    const char* field;
    bool returned;
  };
  const std::vector<Row> rows = {
      {"collection off", &small, {false, false}, false, 0, false, "provider request diagnostics skipped",
       "\"collection_status\":\"skipped\"", false},
      {"small request, inline", &small, {true, false}, false, 1, false, "provider request diagnostics",
       "\"serialized_body_bytes\":1234", false},
      {"retained", &small, {true, true}, false, 1, false, "provider request diagnostics", "\"attempt\":3", true},
      {"large request, blocking pool", &large, {true, false}, false, 1, true, "provider request diagnostics",
       "\"provider_family\":\"counting\"", false},
      {"the blocking job fails", &large, {true, true}, true, 1, true, "provider request diagnostics",
       "\"provider_family\":\"spawn_blocking_failed\"", true},
  };
  rt::Runtime runtime({.worker_threads = 1});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto provider = std::make_shared<CountingProvider>();
    provider->throws = row.throws;
    base::log::Capture logs;
    RequestDiagnosticsJob job;
    job.attempt = 3;
    job.request = row.request;
    job.provider = provider;
    job.switches = row.switches;
    const auto kept = runtime.block_on(prepare_provider_request_diagnostics(std::move(job)));
    EXPECT_EQ(provider->calls.load(), row.calls);
    if (row.calls > 0) {
      EXPECT_EQ(provider->on_pool.load(), row.on_pool);
    }
    EXPECT_EQ(lines(logs, row.logged, row.field), 1u) << row.logged;
    EXPECT_EQ(lines(logs, "diagnostics spawn_blocking failed", "measure failed"), row.throws ? 1u : 0u);
    EXPECT_EQ(kept.has_value(), row.returned);
  }
}

TEST(RequestDiagnostics, OnlyAnHttp400IsDescribedAfterTheFailure) {
  struct Row {
    const char* name;
    core::ProviderError error;
    bool described;
  };
  const std::vector<Row> rows = {
      {"http 400", core::ProviderError{core::ProviderError::Other{"http_400", "tool_choice is not allowed"}}, true},
      {"another 4xx", core::ProviderError{core::ProviderError::Other{"http_403", "forbidden"}}, false},
      {"a rejected key", core::ProviderError{core::ProviderError::AuthFailed{}}, false},
  };
  rt::Runtime runtime({.worker_threads = 1});
  providers::TurnRequest request;
  request.instructions = "be brief";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto provider = std::make_shared<CountingProvider>();
    auto runner = std::make_shared<turn_runner::TurnRunner>();
    runner->model.model.provider = "p";
    runner->model.provider = provider;
    base::log::Capture logs;
    runtime.block_on(emit_post_failure_http_400_diagnostics(runner, row.error, &request, 2, "first_stream_item", false, true));
    EXPECT_EQ(lines(logs, "provider request terminated with HTTP 400 and zero accepted output",
                    "\"forced_tool_choice\":true"),
              row.described ? 1u : 0u);
    EXPECT_EQ(lines(logs, "provider request terminated with HTTP 400 and zero accepted output",
                    "\"error_excerpt\":\"tool_choice is not allowed\""),
              row.described ? 1u : 0u);
    EXPECT_EQ(lines(logs, "provider request diagnostics", "\"serialized_body_bytes\":1234"), row.described ? 1u : 0u);
    EXPECT_EQ(provider->calls.load(), row.described ? 1 : 0);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
