// The mapping of bridge failures to provider errors, and the bounded wait for a teardown report.
#include "providers/copilot/mapping.hpp"

#include "base/log/log.hpp"
#include "providers/copilot/provider_testing.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

#include <gtest/gtest.h>

namespace ow::providers::copilot {
namespace {

namespace cp = ow::copilot;
using E = cp::CopilotError;
using F = cp::UpstreamFailure;
using testing::describe;

ProviderError transport(std::string message, core::TransportKind kind) {
  return ProviderError{ProviderError::Transport{std::move(message), kind, std::nullopt}};
}

ProviderError too_large(core::ProviderErrorPhase phase, std::optional<std::string> event_type, std::optional<std::string> code,
                        std::uint64_t chars, std::optional<std::uint16_t> status) {
  core::ProviderUpstreamErrorMetadata metadata;
  metadata.phase = phase;
  metadata.event_type = std::move(event_type);
  metadata.code = std::move(code);
  metadata.message_char_length = chars;
  metadata.http_status = status;
  return ProviderError{ProviderError::ContextTooLarge{std::move(metadata)}};
}

ProviderError not_found(const std::string& message) {
  return ProviderError{ProviderError::ModelNotFound{core::ModelNotFoundDetail::from_message(message)}};
}

E session_error(std::optional<std::int32_t> status, std::optional<std::string> code = std::nullopt, std::string message = "too long") {
  return E{E::SessionError{"provider_error", std::move(message), status, std::move(code)}};
}

TEST(CopilotErrorMapping, EachBridgeFailureBecomesItsProviderError) {
  struct Row {
    E error;
    ProviderError expected;
  };
  const std::string long_text(700, 'x');
  const std::string cut(600, 'x');
  const std::vector<Row> rows = {
      {E{E::Runtime{"copilot_runtime_download_failed", "no host"}},
       typed_error("copilot_runtime_download_failed", "copilot runtime acquisition failed: no host")},
      {E{E::HomeUnavailable{"neither COPILOT_HOME nor HOME is set in the environment"}},
       typed_error("copilot_home_unavailable", "copilot cli home unavailable: neither COPILOT_HOME nor HOME is set in the environment")},
      {E::client_start("spawn failed: not found (os error 2)"),
       typed_error("copilot_client_start_failed", "the Copilot runtime client failed to start: spawn failed: not found (os error 2)")},
      {E{E::TransportClosed{}}, typed_error("copilot_transport_closed", "the Copilot CLI connection closed during session setup")},
      {E::sdk("request failed: Not authenticated yet"), ProviderError{ProviderError::AuthFailed{}}},
      {E::sdk("Not authenticate"), typed_error("copilot_sdk_error", "copilot sdk operation failed: Not authenticate")},
      {E::sdk(long_text), typed_error("copilot_sdk_error", "copilot sdk operation failed: " + cut)},
      {E{E::RuntimeCompaction{}},
       typed_error("copilot_runtime_compaction", "the Copilot runtime compacted the imported history; Ostrawind owns compaction")},
      {E{E::StreamClosed{long_text}},
       typed_error("copilot_stream_closed", "the Copilot event stream closed before a terminal outcome: " + cut)},
      {E{E::Upstream{F{F::Transient{429, 12, "slow down"}}}}, ProviderError{ProviderError::RateLimited{12}}},
      // Session errors without an attempt record: their own status and code.
      {session_error(401), ProviderError{ProviderError::AuthFailed{}}},
      {session_error(403), ProviderError{ProviderError::AuthFailed{}}},
      {session_error(408), transport("copilot session timed out (provider_error)", core::TransportKind::timeout)},
      {session_error(429), ProviderError{ProviderError::RateLimited{}}},
      {session_error(503), transport("copilot session transient failure (provider_error)", core::TransportKind::other)},
      {session_error(413), too_large(core::ProviderErrorPhase::sse_event, "provider_error", std::nullopt, 8, 413)},
      {session_error(400, "prompt_too_long"), too_large(core::ProviderErrorPhase::sse_event, "provider_error", "prompt_too_long", 8, 400)},
      {session_error(std::nullopt, "context_window_exceeded", "é too long"),
       too_large(core::ProviderErrorPhase::sse_event, "provider_error", "context_window_exceeded", 10, std::nullopt)},
      {session_error(404, std::nullopt, "no such model"), not_found("no such model")},
      {session_error(std::nullopt, "model_not_found_error", "gone"), not_found("gone")},
      // A status outside 0..65535 is not known.
      {session_error(70000, std::nullopt, "odd"), typed_error("copilot_session_error", "copilot session error (provider_error): odd")},
      {session_error(std::nullopt, std::nullopt, long_text), typed_error("copilot_session_error", "copilot session error (provider_error): " + cut)},
  };
  for (const Row& row : rows) EXPECT_EQ(map_copilot_error(row.error), row.expected) << row.error.debug();

  cp::RuntimeError runtime{cp::RuntimeError::ProbeTimedOut{"1.0.121-1-linux-x64"}};
  EXPECT_EQ(describe(map_runtime_error(runtime)),
            "copilot_runtime_probe_timed_out | copilot runtime acquisition failed: Copilot CLI version probe for "
            "1.0.121-1-linux-x64 timed out");
}

TEST(CopilotErrorMapping, ASessionErrorIsReadThroughItsAttemptRecord) {
  struct Row {
    const char* name;
    cp::AttemptRecord attempt;
    ProviderError expected;
  };
  cp::AttemptRecord failed;
  failed.failure = F{F::Transient{std::nullopt, std::nullopt, "connection reset"}};
  cp::AttemptRecord refused_and_cancelled;
  refused_and_cancelled.refused = 1;
  refused_and_cancelled.cancelled_by_runtime = 1;
  cp::AttemptRecord cancelled;
  cancelled.cancelled_by_runtime = 2;
  const std::vector<Row> rows = {
      // The record's failure wins over the session error's own 413.
      {"failure", failed, transport("copilot upstream transient failure (no response): connection reset", core::TransportKind::other)},
      {"refused first",
       refused_and_cancelled,
       transport("copilot runtime asked to retry a failed model request and Ostrawind refused the redispatch (provider_error): boom",
                 core::TransportKind::other)},
      {"cancelled", cancelled,
       transport("copilot runtime cancelled the model request before a response (provider_error): boom", core::TransportKind::other)},
      {"nothing counted", cp::AttemptRecord{}, typed_error("copilot_session_error", "copilot session error (provider_error): boom")},
  };
  for (const Row& row : rows) {
    const E error = std::string(row.name) == "failure" ? session_error(413, std::nullopt, "boom") : session_error(std::nullopt, std::nullopt, "boom");
    EXPECT_EQ(map_copilot_error(error, &row.attempt), row.expected) << row.name;
  }
  // The status rules still come before the record's counts.
  EXPECT_EQ(map_copilot_error(session_error(503, std::nullopt, "boom"), &refused_and_cancelled),
            transport("copilot session transient failure (provider_error)", core::TransportKind::other));
}

TEST(CopilotErrorMapping, UpstreamFailuresByVariantAndStatus) {
  struct Row {
    F failure;
    ProviderError expected;
  };
  const std::string long_text(700, 'y');
  const std::vector<Row> rows = {
      {F{F::Transient{408, std::nullopt, "gateway waited"}}, transport("copilot upstream timed out: gateway waited", core::TransportKind::timeout)},
      {F{F::Transient{429, std::nullopt, "busy"}}, ProviderError{ProviderError::RateLimited{}}},
      {F{F::Transient{502, 3, "bad gateway"}}, transport("copilot upstream transient failure (status 502): bad gateway", core::TransportKind::other)},
      {F{F::Transient{std::nullopt, std::nullopt, long_text}},
       transport("copilot upstream transient failure (no response): " + std::string(600, 'y'), core::TransportKind::other)},
      {F{F::Rejected{413, std::nullopt, std::nullopt, "payload too large"}},
       too_large(core::ProviderErrorPhase::http_response, std::nullopt, std::nullopt, 17, 413)},
      {F{F::Rejected{400, "context_length_exceeded", std::nullopt, "too long"}},
       too_large(core::ProviderErrorPhase::http_response, std::nullopt, "context_length_exceeded", 8, 400)},
      {F{F::Rejected{404, std::nullopt, "The model `gpt-9` does not exist", "not found"}}, not_found("The model `gpt-9` does not exist")},
      {F{F::Rejected{400, "model_not_found", std::nullopt, "x"}}, not_found("")},
      {F{F::Rejected{422, "invalid", std::nullopt, "bad field"}},
       typed_error("copilot_upstream_rejected", "copilot upstream rejected the request (status 422): bad field")},
  };
  for (const Row& row : rows) EXPECT_EQ(map_upstream_failure(row.failure), row.expected) << cp::upstream_failure_debug(row.failure);
}

TEST(CopilotErrorMapping, ARejectedCredentialIsLoggedWithItsStatusAndDetail) {
  base::log::Capture capture;
  EXPECT_EQ(map_copilot_error(E{E::Upstream{F{F::Auth{401, "bad token"}}}}), ProviderError{ProviderError::AuthFailed{}});
  const auto lines = capture.lines_with_message("Copilot upstream rejected the credential");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"status\":401"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"detail\":\"bad token\""), std::string::npos) << lines[0];
}

TEST(CopilotErrorMapping, TheContextAndModelCodeTests) {
  EXPECT_TRUE(is_context_length_error(true, 413, std::nullopt));
  EXPECT_FALSE(is_context_length_error(false, 413, std::nullopt));
  EXPECT_TRUE(is_context_length_error(false, 0, "request_too_large"));
  EXPECT_FALSE(is_context_length_error(true, 400, "too_long"));
  EXPECT_TRUE(is_model_not_found_error(true, 404, std::nullopt));
  EXPECT_FALSE(is_model_not_found_error(false, 404, std::nullopt));
  EXPECT_TRUE(is_model_not_found_error(true, 400, "model_not_found_error"));
}

TEST(CopilotErrorMapping, TheNewErrorsDisplayAndDebugTheirFields) {
  EXPECT_EQ(E{E::RuntimeCompaction{}}.display(), "the Copilot runtime compacted the imported history; Ostrawind owns compaction");
  EXPECT_EQ(E{E::StreamClosed{"eof"}}.display(), "Copilot event stream closed before terminal outcome: eof");
  EXPECT_EQ(session_error(429, "rate").display(), "Copilot session error (provider_error): too long");
  EXPECT_EQ(session_error(429, "rate").debug(),
            R"(SessionError { error_type: "provider_error", message: "too long", status_code: Some(429), error_code: Some("rate") })");
  const E upstream{E::Upstream{F{F::Transient{std::nullopt, 5, "a \"b\""}}}};
  EXPECT_EQ(upstream.display(),
            R"(Copilot upstream failure: Transient { status: None, retry_after_seconds: Some(5), detail: "a \"b\"" })");
}

// The report published on the watch, or none at all.
struct TeardownCase {
  const char* name;
  std::optional<cp::TeardownReport> report;
  const char* warning;  // nullptr: none
};

TEST(CopilotTeardownObservation, WarnsOnlyForAnUncleanOrMissingReport) {
  cp::TeardownReport clean;
  cp::TeardownReport unclean;
  unclean.disconnect = "detach refused";
  const TeardownCase cases[] = {
      {"clean", clean, nullptr},
      {"unclean", unclean, "Copilot session teardown was not clean"},
      {"missing", std::nullopt, "Copilot session teardown observation timed out"},
  };
  for (const TeardownCase& c : cases) {
    base::log::Capture capture;
    rt::TestRuntime runtime;
    auto [sender, receiver] = rt::watch::channel<std::optional<cp::TeardownReport>>(std::nullopt);
    // Without a report the test runtime's clock jumps to the 30-second bound once all is idle.
    if (c.report) sender.send(*c.report);
    runtime.block_on(warn_if_teardown_unclean(receiver));
    for (const char* warning : {"Copilot session teardown was not clean", "Copilot session teardown observation timed out"})
      EXPECT_EQ(capture.lines_with_message(warning).size(), (c.warning && std::string(c.warning) == warning) ? 1u : 0u) << c.name;
    if (c.report && c.report->disconnect) {
      const auto lines = capture.lines_with_message("Copilot session teardown was not clean");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"failures\":\"disconnect: detach refused\""), std::string::npos) << lines[0];
    }
  }
}

}  // namespace
}  // namespace ow::providers::copilot
