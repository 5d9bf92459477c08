#include "daemon/agent_loop/tool_run/tool_execution.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"

namespace ow::daemon::agent_loop::tool_run {
namespace {

using namespace std::chrono_literals;
using testing::TestToolOptions;
using testing::text_of;
using testing::ToolRunTest;

boost::json::value json(std::string_view text) { return boost::json::parse(text); }

const ToolRunCompleted& completed_of(const ToolRunOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<ToolRunCompleted>(outcome.value));
  return std::get<ToolRunCompleted>(outcome.value);
}

TEST(ToolInputFingerprintTest, LengthAndDigestOfTheCompactText) {
  struct Row {
    std::string_view input;
    std::size_t len;
    std::string_view hash;
  };
  // Digests from b3sum over the compact text.
  const Row rows[] = {
      {R"({ "a" : 1 })", 7, "d59b6562d7c9b121"},
      {R"({"command": "ls -la", "timeout_seconds": 5})", 40, "55d38056cb01a62c"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fingerprint_tool_input(json(row.input)), (ToolInputFingerprint{row.len, std::string(row.hash)}))
        << row.input;
  }
}

TEST_F(ToolRunTest, ToolsTheRegistryLacksAnswerWithoutStarting) {
  struct Row {
    std::string_view label;
    bool subagent;
    std::string tool;
    std::string text;
  };
  const Row rows[] = {
      {"unknown tool", false, "nope", "tool 'nope' not found in registry"},
      {"switch_facet in the main session", false, "switch_facet", "tool 'switch_facet' not found in registry"},
      {"switch_facet in a sub-agent", true, "switch_facet", std::string(kFacetSwitchUnavailableToSubagents)},
      {"unknown tool in a sub-agent", true, "nope", "tool 'nope' not found in registry"},
  };
  for (const Row& row : rows) {
    base::log::Capture logs;
    auto runner = row.subagent ? subagent_runner("sub-1") : runner_;
    if (row.subagent) prepare(*runner);
    ToolRunOutcome outcome = on_virtual_clock(call(runner, row.tool, "c1", json("{}")));
    const ToolRunCompleted& done = completed_of(outcome);
    EXPECT_EQ(text_of(done.output), row.text) << row.label;
    EXPECT_TRUE(done.output.is_error) << row.label;
    EXPECT_FALSE(done.input_rejected) << row.label;
    EXPECT_FALSE(done.tool_started) << row.label;
    EXPECT_TRUE(logs.lines_with_message("tool call started").empty()) << row.label;
  }
}

TEST_F(ToolRunTest, InputIsNormalizedCoercedAndValidatedUnlessTheToolBypassesIt) {
  const auto schema = json(R"({"type":"object","properties":{"count":{"type":"integer"}},"required":["count"]})");
  struct Row {
    std::string_view label;
    bool bypass;
    std::string_view input;
    std::optional<std::string_view> seen;   // none: the tool never ran
    bool coercion_logged;
  };
  const Row rows[] = {
      {"a text number is coerced", false, R"({"count":"3"})", R"({"count":3})", true},
      {"a fitting input is unchanged", false, R"({"count":3})", R"({"count":3})", false},
      {"a refused input never runs", false, R"({"other":1})", std::nullopt, false},
      {"bypass keeps the text", true, R"({"count":"3"})", R"({"count":"3"})", false},
      {"bypass skips validation", true, R"({"other":1})", R"({"other":1})", false},
  };
  for (const Row& row : rows) {
    base::log::Capture logs;
    auto tool = add_test_tool(TestToolOptions{.name = "counter", .schema = schema, .bypass = row.bypass});
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, "counter", "c1", json(row.input)));
    const ToolRunCompleted& done = completed_of(outcome);
    EXPECT_EQ(done.input_rejected, !row.seen) << row.label;
    EXPECT_EQ(done.tool_started, row.seen.has_value()) << row.label;
    if (row.seen) {
      EXPECT_EQ(tool->record()->inputs.get(), std::vector<boost::json::value>{json(*row.seen)}) << row.label;
      EXPECT_EQ(text_of(done.output), "done") << row.label;
    } else {
      EXPECT_EQ(tool->record()->started.load(), 0) << row.label;
      EXPECT_TRUE(done.output.is_error) << row.label;
      EXPECT_TRUE(done.output.is_invalid_input_rejection_with_display("", "counter")) << text_of(done.output);
    }
    EXPECT_EQ(logs.lines_with_message("coerced tool input field types from schema to fix model type mismatch").size(),
              row.coercion_logged ? 1u : 0u)
        << row.label;
  }
}

// The chosen timeout shows as the time the call waited before its promotion (on the virtual
// clock) and in the start log; the tool sees "timeout_seconds" only when its schema has it.
TEST_F(ToolRunTest, TimeoutSourcesInOrderAndTheUnownedField) {
  const auto owning = json(R"({"type":"object","properties":{"timeout_seconds":{"type":"integer"}}})");
  const auto plain = json(R"({"type":"object","properties":{}})");
  struct Row {
    std::string_view label;
    std::optional<std::string> override_text;
    std::string_view input;
    std::optional<std::uint64_t> tool_default;
    bool owns_field;
    std::uint64_t timeout;
  };
  const Row rows[] = {
      {"override beats input and default", "5", R"({"timeout_seconds":30})", 20, false, 5},
      {"override 0 is ignored", "0", R"({"timeout_seconds":30})", 20, false, 30},
      {"override text is ignored", "soon", R"({"timeout_seconds":30})", 20, false, 30},
      {"input beats default", std::nullopt, R"({"timeout_seconds":30})", 20, true, 30},
      {"input 0 is ignored", std::nullopt, R"({"timeout_seconds":0})", 20, false, 20},
      {"fractional input is ignored", std::nullopt, R"({"timeout_seconds":2.5})", std::nullopt, false, 60},
      {"no source gives 60", std::nullopt, "{}", std::nullopt, false, 60},
  };
  services_.jobs = std::make_shared<testing::FakePromotionRegistry>(16);
  for (const Row& row : rows) {
    base::log::Capture logs;
    if (row.override_text) {
      environment_->set(std::string(kToolTimeoutVar), *row.override_text);
    } else {
      *environment_ = config::MapEnvironment();
    }
    auto tool = add_test_tool(TestToolOptions{.name = "slow",
                                              .schema = row.owns_field ? owning : plain,
                                              .default_timeout = row.tool_default,
                                              .run_for = 1000s});
    const rt::Instant start = virtual_now();
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, "slow", "c1", json(row.input)));
    EXPECT_EQ(virtual_now() - start, std::chrono::seconds(row.timeout)) << row.label;
    EXPECT_TRUE(text_of(completed_of(outcome).output).starts_with("tool promoted to background job ")) << row.label;
    const auto started = logs.lines_with_message("tool call started");
    ASSERT_EQ(started.size(), 1u) << row.label;
    EXPECT_NE(started[0].find("\"timeout_seconds\":" + std::to_string(row.timeout)), std::string::npos) << started[0];
    const boost::json::value seen = tool->record()->inputs.get().at(0);
    EXPECT_EQ(seen.as_object().contains("timeout_seconds"), row.owns_field && json(row.input).as_object().contains("timeout_seconds"))
        << row.label;
  }
}

TEST_F(ToolRunTest, ToolsWithoutADeadlineRunToTheirEnd) {
  const TestToolOptions rows[] = {
      {.name = "own_deadline", .manages_own_deadline = true, .run_for = 5000s},
      {.name = "foreground", .foreground_control = true, .run_for = 5000s},
      {.name = "to_completion", .mode = core::ToolCancellationMode::Plugin, .run_for = 5000s},
  };
  services_.jobs = std::make_shared<testing::FakePromotionRegistry>(16);
  for (const TestToolOptions& row : rows) {
    auto tool = add_test_tool(row);
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, row.name, "c1", json(R"({"timeout_seconds":1})")));
    EXPECT_EQ(text_of(completed_of(outcome).output), "done") << row.name;
    EXPECT_EQ(tool->record()->finished.load(), 1) << row.name;
  }
  EXPECT_TRUE(services_.jobs->snapshots().empty());
}

TEST_F(ToolRunTest, ASelfManagedJobToolIsAbortedAtItsDeadline) {
  auto tool = add_test_tool({.name = "flowish", .default_timeout = 3, .self_managed_job = true, .run_for = 100s});
  ToolRunOutcome outcome = on_virtual_clock(call(runner_, "flowish", "c1", json("{}")));
  const ToolRunCompleted& done = completed_of(outcome);
  EXPECT_EQ(text_of(done.output), kSelfManagedJobTimeoutText);
  EXPECT_FALSE(done.output.is_error);
  EXPECT_TRUE(done.tool_started);
  on_virtual_clock(pause(1ms));
  EXPECT_EQ(tool->record()->dropped.load(), 1);
  EXPECT_EQ(tool->record()->finished.load(), 0);
}

TEST_F(ToolRunTest, CompletionOutcomesAreLoggedAndPassedOn) {
  struct Row {
    std::string_view label;
    TestToolOptions tool;
    std::string text;
    bool is_error;
    std::string_view log;
    std::string_view detail;   // expected inside the failure log
  };
  const Row rows[] = {
      {"success", {.name = "ok"}, "done", false, "tool call completed successfully", ""},
      {"orderly failure", {.name = "bad", .output = core::ToolOutput::error("no such file")}, "no such file", true,
       "tool call failed", "\"error_detail\":\"no such file\""},
      {"panic", {.name = "boom", .panic = true}, std::string(kToolPanickedText), true, "tool call failed",
       "\"error_detail\":\"task panicked: tool blew up\""},
  };
  for (const Row& row : rows) {
    base::log::Capture logs;
    add_test_tool(row.tool);
    ToolRunOutcome outcome = on_virtual_clock(call(runner_, row.tool.name, "c1", json("{}")));
    const ToolRunCompleted& done = completed_of(outcome);
    EXPECT_EQ(text_of(done.output), row.text) << row.label;
    EXPECT_EQ(done.output.is_error, row.is_error) << row.label;
    EXPECT_TRUE(done.tool_started) << row.label;
    const auto lines = logs.lines_with_message(row.log);
    ASSERT_EQ(lines.size(), 1u) << row.label;
    EXPECT_NE(lines[0].find(row.detail), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"duration_ms\":"), std::string::npos) << lines[0];
  }
}

TEST_F(ToolRunTest, TheExecuteToolSpanRecordsHowTheCallEnded) {
  using Value = turn_runner::TurnSpanRecord::Value;
  enum class Signal { None, Cancel, Shutdown };
  struct Row {
    std::string_view label;
    TestToolOptions tool;
    Signal signal;
    std::vector<std::pair<std::string_view, std::optional<Value>>> fields;
  };
  const Row rows[] = {
      {"success", {.name = "probe"}, Signal::None, {{"otel.status_code", std::nullopt}, {"error.type", std::nullopt}}},
      {"tool error", {.name = "probe", .output = core::ToolOutput::error("bad")}, Signal::None,
       {{"otel.status_code", Value(std::string("error"))}, {"error.type", Value(std::string("tool_error"))}}},
      {"panic", {.name = "probe", .panic = true}, Signal::None,
       {{"otel.status_code", Value(std::string("error"))}, {"error.type", Value(std::string("panic"))}}},
      {"cancellation", {.name = "probe", .run_for = 30s}, Signal::Cancel,
       {{"ostrawind.operation.cancelled", Value(true)}, {"ostrawind.operation.shutdown", std::nullopt}}},
      {"shutdown", {.name = "probe", .run_for = 30s}, Signal::Shutdown,
       {{"ostrawind.operation.shutdown", Value(true)}, {"ostrawind.operation.cancelled", std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    auto exporter = std::make_shared<testing::RecordingSpanExporter>();
    runner_->entry.span_exporter = exporter;
    add_test_tool(row.tool);
    add_use("c1", "probe");
    rt::Task<void> helper = row.signal == Signal::Cancel     ? raise_after(1s, cancel_)
                            : row.signal == Signal::Shutdown ? shut_down_after(1s, shutdown_)
                                                             : pause(1s);
    on_virtual_clock(alongside(std::move(helper), call(runner_, "probe", "c1", json("{}"))));
    on_virtual_clock(pause(1ms));
    const auto spans = exporter->spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "execute_tool");
    EXPECT_EQ(testing::span_field(spans[0], "otel.name"), Value(std::string("execute_tool probe")));
    EXPECT_EQ(testing::span_field(spans[0], "gen_ai.tool.call.id"), Value(std::string("c1")));
    EXPECT_EQ(testing::span_field(spans[0], "ostrawind.prompt.id"), Value(prompt_.to_string()));
    for (const auto& [field, value] : row.fields) EXPECT_EQ(testing::span_field(spans[0], field), value) << field;
  }
}

TEST_F(ToolRunTest, EveryCallGetsAFreshCompletionDetailSlot) {
  auto tool = add_test_tool({.name = "probe"});
  on_virtual_clock(call(runner_, "probe", "c1", json("{}")));
  auto first = tool->record()->detail.get();
  on_virtual_clock(call(runner_, "probe", "c2", json("{}")));
  auto second = tool->record()->detail.get();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
}

TEST_F(ToolRunTest, BackgroundRequestsPromoteOnlyBackgroundableCallsMadeAfterTheyStart) {
  services_.jobs = std::make_shared<testing::FakePromotionRegistry>(16);
  struct Row {
    std::string_view label;
    bool backgroundable;
    bool request_before_call;   // a request left from an earlier call
    bool promoted;
  };
  const Row rows[] = {
      {"a request while it runs", true, false, true},
      {"a tool that cannot go to the background", false, false, false},
      {"a request made before the call", true, true, false},
  };
  for (const Row& row : rows) {
    app_->session.active_backgroundable_tool.set(std::nullopt);
    add_test_tool({.name = "worker", .backgroundable = row.backgroundable, .run_for = 10s});
    if (row.request_before_call) request_background();
    ToolRunOutcome outcome = on_virtual_clock(
        alongside(row.request_before_call ? pause(1s) : raise_after(1s, background_), call(runner_, "worker", "c1", json("{}"))));
    const std::string& text = text_of(completed_of(outcome).output);
    EXPECT_EQ(text.starts_with("tool promoted to background job "), row.promoted) << row.label << ": " << text;
    EXPECT_EQ(app_->session.active_backgroundable_tool.get(),
              row.backgroundable ? std::optional<std::string>("worker") : std::nullopt)
        << row.label;
  }
}

TEST_F(ToolRunTest, AGrantIsCommittedOnlyForInputThatPassedValidation) {
  const auto schema = json(R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  add_test_tool({.name = "writer", .schema = schema});
  const std::filesystem::path outside = "/var/tmp/ostrawind-grant-probe";
  auto granted = [&] {
    return allowed_paths::snapshot_allowed_paths(app_->safety.allowed_paths)
        .allows(allowed_paths::AllowedPathAccess::Write, outside / "f");
  };
  const allowed_paths::AllowedPathEntry entry{allowed_paths::AllowedPathKind::Directory,
                                              allowed_paths::AllowedPathAccess::Write, outside};
  grant_ = allowed_paths::AllowedPathGrantSet::one(entry);
  on_virtual_clock(call(runner_, "writer", "c1", json("{}")));
  EXPECT_FALSE(granted());
  grant_ = allowed_paths::AllowedPathGrantSet::one(entry);
  on_virtual_clock(call(runner_, "writer", "c2", json(R"({"path":"/var/tmp/ostrawind-grant-probe/f"})")));
  EXPECT_TRUE(granted());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_run
