#include "daemon/agent_loop/tool_run/tool_settlement.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/agent_loop/helpers.hpp"
#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"

namespace ow::daemon::agent_loop::tool_run {
namespace {

using namespace std::chrono_literals;
using core::ToolCancellationMode;
using testing::TestToolOptions;
using testing::text_of;
using testing::ToolRunTest;

const std::string kAnnotated = std::string(kCancellationRaceAnnotation) + "\n";

TEST(CancellationRaceAnnotationTest, IsTheFixedText) {
  // 97 characters, one of them the three-byte em dash.
  EXPECT_EQ(kCancellationRaceAnnotation.size(), 99u);
  EXPECT_NE(kCancellationRaceAnnotation.find("\xe2\x80\x94"), std::string_view::npos);
}

enum class Ending { Cancelled, Shutdown };

// Every row of the settlement state table: the call is the second of a batch of three; the
// first has its own result, the third never started.
TEST_F(ToolRunTest, SettlementStateTable) {
  struct Row {
    std::string_view label;
    ToolCancellationMode mode;
    rt::Duration run_for;
    bool panic;
    std::optional<rt::Duration> cancel_at;
    std::optional<rt::Duration> shutdown_at;
    bool raced;                 // the call keeps its own output, annotated
    bool aborted;               // the tool was stopped before it returned
    Ending ending;
    rt::Duration settled_at;    // virtual time from the call's start
  };
  const Row rows[] = {
      {"abort: cancellation", ToolCancellationMode::Standard, 30s, false, 1s, std::nullopt, false, true,
       Ending::Cancelled, 1s},
      {"grace: ends within 5 s", ToolCancellationMode::Propagating, 3s, false, 1s, std::nullopt, true, false,
       Ending::Cancelled, 3s},
      {"grace: panics within 5 s", ToolCancellationMode::Propagating, 3s, true, 1s, std::nullopt, false, false,
       Ending::Cancelled, 3s},
      {"grace: still running after 5 s", ToolCancellationMode::Propagating, 30s, false, 1s, std::nullopt, false, true,
       Ending::Cancelled, 6s},
      {"grace: shutdown during the grace", ToolCancellationMode::Propagating, 30s, false, 1s, 2s, false, true,
       Ending::Shutdown, 2s},
      {"abort: shutdown", ToolCancellationMode::Standard, 30s, false, std::nullopt, 1s, false, true, Ending::Shutdown,
       1s},
      {"grace: shutdown", ToolCancellationMode::Propagating, 30s, false, std::nullopt, 1s, false, true,
       Ending::Shutdown, 1s},
      {"run to completion: cancellation", ToolCancellationMode::Plugin, 10s, false, 1s, std::nullopt, true, false,
       Ending::Cancelled, 10s},
      {"run to completion: cancellation, panic", ToolCancellationMode::Plugin, 10s, true, 1s, std::nullopt, false,
       false, Ending::Cancelled, 10s},
      {"run to completion: cancellation, then shutdown", ToolCancellationMode::Plugin, 10s, false, 1s, 2s, true, false,
       Ending::Shutdown, 10s},
      {"run to completion: shutdown", ToolCancellationMode::Plugin, 10s, false, std::nullopt, 1s, true, false,
       Ending::Shutdown, 10s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fresh_turn();
    base::log::Capture logs;
    add_test_tool({.name = "quick"});
    auto tool = add_test_tool({.name = "slow", .mode = row.mode, .run_for = row.run_for, .panic = row.panic,
                               .output = core::ToolOutput::success("real output")});
    add_test_tool({.name = "never"});
    const rt::Instant start = virtual_now();
    rt::Task<void> signals = [](std::optional<rt::Duration> cancel_at, std::optional<rt::Duration> shutdown_at,
                                std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel,
                                std::shared_ptr<rt::watch::Sender<bool>> shutdown) -> rt::Task<void> {
      rt::Duration now{0};
      if (cancel_at) {
        co_await rt::sleep(*cancel_at);
        now = *cancel_at;
        cancel->send_modify([](std::uint64_t& v) { ++v; });
      }
      if (shutdown_at) {
        co_await rt::sleep(*shutdown_at - now);
        shutdown->send_replace(true);
      }
    }(row.cancel_at, row.shutdown_at, cancel_, shutdown_);
    std::optional<TurnResult> settled =
        on_virtual_clock(alongside(std::move(signals), batch({{"c1", "quick"}, {"c2", "slow"}, {"c3", "never"}})));
    const rt::Duration took = virtual_now() - start;
    on_virtual_clock(pause(1ms));   // lets an aborted tool unwind

    ASSERT_TRUE(settled.has_value());
    ASSERT_TRUE(settled->has_value()) << settled->error().display();
    EXPECT_EQ((*settled)->cancelled, row.ending == Ending::Cancelled);
    EXPECT_EQ(took, row.settled_at);
    EXPECT_EQ(tool->record()->dropped.load(), row.aborted ? 1 : 0);

    ASSERT_EQ(results_.size(), 3u);
    EXPECT_EQ(results_[0].tool_use_id, "c1");
    EXPECT_EQ(text_of(results_[0]), "done");
    EXPECT_EQ(results_[1].tool_use_id, "c2");
    if (row.raced) {
      EXPECT_EQ(text_of(results_[1]), kAnnotated + "real output");
      EXPECT_EQ(results_[1].is_error, false);
    } else {
      EXPECT_EQ(text_of(results_[1]), kToolCancelledByUser);
      EXPECT_EQ(results_[1].is_error, true);
    }
    EXPECT_EQ(results_[2].tool_use_id, "c3");
    EXPECT_EQ(text_of(results_[2]), kToolCancelledByUser);
    EXPECT_EQ(flushed_results(), results_);

    const auto events = drain_events();
    EXPECT_EQ(count_events<core::DaemonEvent::TurnCancelled>(events), row.ending == Ending::Cancelled ? 1u : 0u);
    EXPECT_EQ(count_events<rl::Box<core::DaemonEvent::ModelError>>(events), row.ending == Ending::Shutdown ? 1u : 0u);
    const bool grace_panic = row.panic && row.mode == ToolCancellationMode::Propagating;
    EXPECT_EQ(logs.lines_with_message(
                      "tool panicked during the turn-cancel propagation grace; recording synthetic cancelled result")
                  .size(),
              grace_panic ? 1u : 0u);
  }
}

TEST_F(ToolRunTest, AShutdownSettlementSendsDaemonShuttingDownAfterTheFlush) {
  add_test_tool({.name = "slow", .run_for = 30s});
  add_use("c1", "slow");
  add_use("c2", "slow");
  ToolRunOutcome outcome =
      on_virtual_clock(alongside(shut_down_after(1s, shutdown_), call(runner_, "slow", "c1", boost::json::object{})));
  ASSERT_TRUE(std::holds_alternative<ToolRunTurnSettled>(outcome.value));
  EXPECT_EQ(flushed_results().size(), 2u);
  const auto events = drain_events();
  std::optional<core::DaemonEvent::ModelError> error;
  for (const auto& e : events) {
    if (const auto* m = std::get_if<rl::Box<core::DaemonEvent::ModelError>>(&e.v)) error = **m;
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, daemon_shutting_down_error());
  EXPECT_EQ(error->prompt_id, prompt_);
  // The main session's outcome is recorded as errored.
  bool errored = false;
  for (const auto& m : memory()) {
    if (const auto* o = std::get_if<core::Message::TurnOutcomeV1>(&m.value)) {
      errored = o->outcome == core::TurnOutcome(core::TurnOutcomeKnown::errored);
    }
  }
  EXPECT_TRUE(errored);
}

// A cancellation already raised when the wait starts is polled before the tool's end: an
// AbortImmediately call loses its output, a GraceThenAbort call gets it back from its grace.
TEST_F(ToolRunTest, CancellationAndCompletionReadyTogether) {
  struct Row {
    ToolCancellationMode mode;
    bool raced;
  };
  for (const Row row : {Row{ToolCancellationMode::Standard, false}, Row{ToolCancellationMode::Propagating, true}}) {
    fresh_turn();
    auto gate = std::make_shared<rt::Notify>();
    add_test_tool({.name = "instant", .mode = row.mode, .gate = gate});
    add_use("c1", "instant");
    // Both become ready in one step of the helper: the tool is let go and has returned before
    // the cancellation is raised, and the run is woken only after both.
    rt::Task<void> both = [](std::shared_ptr<rt::Notify> gate, std::shared_ptr<testing::TestTool> tool,
                             std::shared_ptr<rt::watch::Sender<std::uint64_t>> cancel) -> rt::Task<void> {
      co_await rt::sleep(1s);
      gate->notify_one();
      while (tool->record()->finished.load() == 0) co_await rt::yield_now();
      cancel->send_modify([](std::uint64_t& v) { ++v; });
    }(gate, std::static_pointer_cast<testing::TestTool>(tools_.at("instant")), cancel_);
    ToolRunOutcome outcome = on_virtual_clock(alongside(std::move(both), call(runner_, "instant", "c1", boost::json::object{})));
    ASSERT_TRUE(std::holds_alternative<ToolRunTurnSettled>(outcome.value));
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(text_of(results_[0]), row.raced ? kAnnotated + "done" : std::string(kToolCancelledByUser));
  }
}

TEST_F(ToolRunTest, RacedCompletionsKeepTheirOutput) {
  core::ToolOutput failing = core::ToolOutput::error("exit_code=1");
  core::ToolOutput blocks;
  blocks.content = core::ToolResultContent::blocks({core::ContentBlock{core::ContentBlock::Text{"block text", std::nullopt}}});
  core::ToolOutput with_delta = core::ToolOutput::success("moved");
  with_delta.deltas.push_back(core::StateDelta{core::StateDelta::Pushd{"/tmp"}});
  const std::string big(150000, 'x');

  struct Row {
    std::string_view label;
    core::ToolOutput output;
    bool applier_fails;
    std::string_view warning;
  };
  const Row rows[] = {
      {"an error keeps its flag", failing, false, ""},
      {"non-text content is unchanged", blocks, false,
       "raced non-text tool completion recorded without the cancellation-race annotation"},
      {"deltas are applied", with_delta, false, ""},
      {"a failed delta application keeps the result", with_delta, true,
       "applying raced-completion tool deltas failed on cancel settle"},
      {"a long text is spilled before the annotation", core::ToolOutput::success(big), false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    base::log::Capture logs;
    results_.clear();
    auto applier = std::make_shared<testing::RecordingDeltaApplier>(row.applier_fails);
    services_.deltas = applier;
    on_virtual_clock(record_raced_completion(runner_, row.output, "c9", "probe", &results_, &services_));
    ASSERT_EQ(results_.size(), 1u);
    const core::ToolResult& result = results_[0];
    EXPECT_EQ(result.tool_use_id, "c9");
    EXPECT_EQ(result.is_error, row.output.is_error);
    EXPECT_TRUE(result.live_display.has_value());
    if (row.output.content.value.index() == core::ToolResultContent::kText) {
      const std::string& text = text_of(result);
      ASSERT_TRUE(text.starts_with(kAnnotated)) << text.substr(0, 200);
      const std::string& original = std::get<0>(row.output.content.value);
      if (original.size() < 1000) {
        EXPECT_EQ(text, kAnnotated + original);
      } else {
        EXPECT_LE(text.size(), helpers::kDurableToolResultCap);
        EXPECT_NE(text.find("tool-results"), std::string::npos);
      }
    } else {
      EXPECT_EQ(result.content, row.output.content);
    }
    EXPECT_EQ(applier->applied(), row.output.deltas);
    if (!row.warning.empty()) {
      EXPECT_EQ(logs.lines_with_message(row.warning).size(), 1u);
    }
  }
}

TEST_F(ToolRunTest, ABatchCancelledDuringItsSecondCallEndsWithOneResultPerToolUse) {
  add_test_tool({.name = "quick"});
  add_test_tool({.name = "slow", .run_for = 30s});
  std::optional<TurnResult> settled = on_virtual_clock(
      alongside(raise_after(1s, cancel_), batch({{"a", "quick"}, {"b", "slow"}, {"c", "quick"}})));
  ASSERT_TRUE(settled && settled->has_value());
  const std::vector<core::ToolResult> flushed = flushed_results();
  ASSERT_EQ(flushed.size(), 3u);
  EXPECT_EQ(flushed[0].tool_use_id, "a");
  EXPECT_EQ(text_of(flushed[0]), "done");
  EXPECT_EQ(flushed[1].tool_use_id, "b");
  EXPECT_EQ(text_of(flushed[1]), kToolCancelledByUser);
  EXPECT_EQ(flushed[2].tool_use_id, "c");
  EXPECT_EQ(text_of(flushed[2]), kToolCancelledByUser);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_run
