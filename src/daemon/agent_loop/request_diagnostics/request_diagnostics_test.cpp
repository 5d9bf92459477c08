#include "daemon/agent_loop/request_diagnostics/request_diagnostics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log/log.hpp"
#include "providers/serialize_offload.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::agent_loop::request_diagnostics {
namespace {

using providers::ProviderRequestDiagnostics;

// Counts its measurements and notes the thread the last one ran on; throws when told to.
class CountingProvider final : public providers::Provider {
 public:
  rt::Task<std::expected<providers::TurnStreamPtr, core::ProviderError>> stream_turn(std::shared_ptr<const providers::TurnRequest>) override {
    co_return std::unexpected(core::ProviderError{core::ProviderError::Other{"unused", "unused"}});
  }
  ProviderRequestDiagnostics request_diagnostics(const providers::TurnRequest& request) const override {
    ++calls;
    {
      std::lock_guard lock(mutex);
      thread = std::this_thread::get_id();
    }
    if (fail) throw std::runtime_error("measurement broke");
    ProviderRequestDiagnostics d;
    d.provider_family = "counting";
    d.collection_status = providers::RequestDiagnosticsCollectionStatus::collected;
    d.serialized_body_bytes = 100 + (request.instructions ? request.instructions->size() : 0);
    return d;
  }
  std::thread::id last_thread() const {
    std::lock_guard lock(mutex);
    return thread;
  }
  mutable std::atomic<int> calls{0};
  bool fail = false;

 private:
  mutable std::mutex mutex;
  mutable std::thread::id thread;
};

// A request whose serialization estimate is exactly `bytes`, made by sizing its system prompt.
providers::TurnRequest request_of_estimate(std::uint64_t bytes) {
  providers::TurnRequest r;
  r.instructions = std::string();
  const std::uint64_t base = providers::serialize_offload::estimate_serialized_size(r);
  r.instructions = std::string(bytes - base, 'x');
  return r;
}

struct Fixture {
  rt::TestRuntime runtime;
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  providers::TurnRequest request = request_of_estimate(1000);
  DiagnosticsJob job(DiagnosticsSwitches switches) {
    DiagnosticsJob j;
    j.identity = {"s1", "p1", "", "tiny-1", "scripted", 2};
    j.request = &request;
    j.provider = provider;
    j.switches = switches;
    return j;
  }
};

TEST(RequestDiagnostics, TheSwitchesDecideWhatIsMeasuredLoggedAndKept) {
  struct Row {
    const char* name;
    DiagnosticsSwitches switches;
    int calls;
    std::size_t info_lines, skipped_lines;
    bool kept;
  };
  const Row rows[] = {
      {"off: skipped, the provider not asked", {false, false}, 0, 0, 1, false},
      {"collected only", {true, false}, 1, 1, 0, false},
      {"collected and retained", {true, true}, 1, 1, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    base::log::Capture logs;
    const auto kept = f.runtime.block_on(prepare_provider_request_diagnostics(f.job(r.switches)));
    EXPECT_EQ(f.provider->calls.load(), r.calls);
    EXPECT_EQ(kept.has_value(), r.kept);
    const auto info = logs.lines_with_message("provider request diagnostics");
    EXPECT_EQ(info.size(), r.info_lines);
    EXPECT_EQ(logs.lines_with_message("provider request diagnostics skipped").size(), r.skipped_lines);
    if (!info.empty()) {
      EXPECT_NE(info[0].find("\"serialized_body_bytes\":" + std::to_string(100 + f.request.instructions->size())),
                std::string::npos)
          << info[0];
      for (const char* field : {"\"collection_status\":\"collected\"", "\"forced_tool_choice\":false", "\"attempt\":2",
                                "\"diagnostics_prepare_ms\":", "\"event\":\"provider.request.diagnostics\""}) {
        EXPECT_NE(info[0].find(field), std::string::npos) << field << "\n" << info[0];
      }
    }
  }
  EXPECT_EQ(switches_for(nullptr).collect, false);
  config::DaemonConfig daemon;
  daemon.logging.provider_request_diagnostics = true;
  EXPECT_TRUE(switches_for(&daemon).collect);
  EXPECT_FALSE(switches_for(&daemon).retain);
  daemon.logging.provider_request_diagnostics = false;
  daemon.logging.provider_autopsy = true;
  EXPECT_TRUE(switches_for(&daemon).collect);
  EXPECT_TRUE(switches_for(&daemon).retain);
}

TEST(RequestDiagnostics, LargeRequestsAreMeasuredOnTheBlockingPool) {
  struct Row {
    const char* name;
    std::uint64_t estimate;
    bool blocking;
  };
  const Row rows[] = {
      {"one byte under the threshold: inline", kBlockingThreshold - 1, false},
      {"at the threshold: the blocking pool", kBlockingThreshold, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    f.request = request_of_estimate(r.estimate);
    ASSERT_EQ(providers::serialize_offload::estimate_serialized_size(f.request), r.estimate);
    std::thread::id caller;
    f.runtime.block_on([](Fixture* f, std::thread::id* caller) -> rt::Task<void> {
      *caller = std::this_thread::get_id();
      DiagnosticsJob job = f->job({true, false});
      (void)co_await prepare_provider_request_diagnostics(std::move(job));
    }(&f, &caller));
    EXPECT_EQ(f.provider->calls.load(), 1);
    EXPECT_EQ(f.provider->last_thread() != caller, r.blocking);
  }
}

TEST(RequestDiagnostics, AFailedBlockingJobGivesTheUnsupportedDiagnostics) {
  Fixture f;
  f.request = request_of_estimate(kBlockingThreshold);
  f.provider->fail = true;
  base::log::Capture logs;
  const auto kept = f.runtime.block_on(prepare_provider_request_diagnostics(f.job({true, true})));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->provider_family, "spawn_blocking_failed");
  EXPECT_EQ(kept->collection_status, providers::RequestDiagnosticsCollectionStatus::unsupported);
  EXPECT_EQ(logs.lines_with_message("diagnostics spawn_blocking failed").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("provider request diagnostics").size(), 1u) << "still logged";
}

TEST(RequestDiagnostics, OnlyAnHttp400IsDescribedAfterAFailure) {
  struct Row {
    const char* name;
    core::ProviderError error;
    bool kept_request;
    std::size_t warnings, info_lines;
  };
  const Row rows[] = {
      {"a 400 with the request kept", core::ProviderError{core::ProviderError::Other{"http_400", "bad tool_choice"}}, true, 1, 1},
      {"a 400 without it", core::ProviderError{core::ProviderError::Other{"http_400", "bad tool_choice"}}, false, 1, 0},
      {"a 403", core::ProviderError{core::ProviderError::Other{"http_403", "forbidden"}}, true, 0, 0},
      {"a rate limit", core::ProviderError{core::ProviderError::RateLimited{std::nullopt}}, true, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fixture f;
    base::log::Capture logs;
    DiagnosticsJob job = f.job({false, false});
    job.progress_reminder_present = true;
    if (!r.kept_request) job.request = nullptr;
    f.runtime.block_on(emit_post_failure_http_400_diagnostics(r.error, std::move(job), "first_stream_item", true));
    const auto warnings = logs.lines_with_message("provider request terminated with HTTP 400 and zero accepted output");
    ASSERT_EQ(warnings.size(), r.warnings);
    EXPECT_EQ(logs.lines_with_message("provider request diagnostics").size(), r.info_lines);
    if (!warnings.empty()) {
      for (const char* field : {"\"phase\":\"first_stream_item\"", "\"forced_tool_choice\":true",
                                "\"progress_reminder_present\":true", "\"error_excerpt\":\"bad tool_choice\"",
                                "\"event\":\"provider.request.diagnostics_on_failure\""}) {
        EXPECT_NE(warnings[0].find(field), std::string::npos) << field << "\n" << warnings[0];
      }
    }
    if (r.info_lines == 1) {
      const auto lines = logs.lines();
      const auto warn_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("terminated with HTTP 400") != std::string::npos;
      });
      const auto info_at = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("\"provider request diagnostics\"") != std::string::npos;
      });
      EXPECT_LT(warn_at, info_at) << "the description follows the warning";
    }
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request_diagnostics
