#include <gtest/gtest.h>

#include "daemon/agent_loop/stream_attempt/attempt_outcome.hpp"
#include "daemon/agent_loop/stream_attempt/testing/attempt_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"
#include "providers/outcome.hpp"

namespace ow::daemon::agent_loop {
namespace {

using namespace providers::testing;
using testing::AttemptTest;
using testing::count_lines;
using testing::Feed;
using testing::text_block;
using C = LoopControl;

enum class Control { proceed_to_finalize, restart, finished };

Control control_of(const PhaseResult& result) {
  if (!result) return Control::finished;
  if (std::holds_alternative<C::Continue>(result->value)) return Control::proceed_to_finalize;
  if (std::holds_alternative<C::Restart>(result->value)) return Control::restart;
  return Control::finished;
}

std::string model_error_text(const std::vector<core::DaemonEvent>& seen) {
  for (const auto& e : seen)
    if (const auto* m = e.get_if<core::DaemonEvent::ModelError>()) return m->error.display();
  return "";
}

core::ProviderError timeout(std::string message) {
  return core::ProviderError{core::ProviderError::Transport{std::move(message), core::TransportKind::timeout, std::nullopt}};
}

TEST_F(AttemptTest, IdleEndings) {
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> items;
    std::uint32_t stalls_before;
    bool vetoed;
    Control control;
    std::uint32_t stalls_after;
    std::string model_error;   // empty: none
  };
  const std::vector<Row> rows = {
      {"one delta is a response", {start_text(0), text_delta(0, "x")}, 0, false, Control::proceed_to_finalize, 1, ""},
      {"nothing is retried after a back-off", {}, 0, false, Control::restart, 1, ""},
      {"the fifth stall is still retried", {}, 4, false, Control::restart, 5, ""},
      {"the sixth stall gives up", {}, 5, false, Control::finished, 6,
       timeout("provider stream idle timeout after 6 consecutive stalls").display()},
      {"a veto of retries before the first chunk gives up", {}, 0, true, Control::finished, 1,
       timeout("provider stream idle timeout with zero content; retry vetoed by timing policy "
               "(retry_before_first_chunk=false)")
           .display()},
      {"a refusal makes it a response", {core::TurnChunk{core::TurnChunk::Refusal{std::nullopt}}}, 0, false,
       Control::proceed_to_finalize, 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    frame_.retry.consecutive_idle_timeouts = row.stalls_before;
    frame_.retry.iteration = 2;
    StreamConsumerTiming timing = testing::patient_timing();
    timing.first_chunk_idle_timeout = LoopDuration::from_millis(200);
    timing.inter_chunk_idle_timeout = LoopDuration::from_millis(200);
    timing.retry_veto.vetoes_stream_start_retries = row.vetoed;
    Feed feed = Feed::make();
    feed.push(row.items);
    StartedProviderStream s = started(std::move(feed.stream), timing);
    const PhaseResult result = attempt(runner_, &s);
    drain_events();
    EXPECT_EQ(control_of(result), row.control);
    EXPECT_EQ(frame_.retry.consecutive_idle_timeouts, row.stalls_after);
    EXPECT_EQ(model_error_text(seen_), row.model_error);
    if (row.control == Control::finished) {
      ASSERT_TRUE(result);
      EXPECT_EQ(std::get<C::Return>(result->value).result, turn_succeeded(false));
    }
    if (row.control == Control::restart) {
      EXPECT_EQ(frame_.retry.iteration, 1u) << "the retried attempt gives its iteration back";
      ASSERT_EQ(count_seen<core::DaemonEvent::RetryWait>(), 1u);
      for (const auto& e : seen_)
        if (const auto* w = e.get_if<core::DaemonEvent::RetryWait>()) {
          EXPECT_EQ(w->error_type, "stream_idle_timeout");
          EXPECT_EQ(w->error_summary, "stream_idle_timeout: provider stream idle timeout");
          EXPECT_EQ(w->max_retries, 6u);
          EXPECT_EQ(w->attempt, row.stalls_after);
        }
      EXPECT_EQ(spans_->last("error.type"), turn_runner::TurnSpanRecord::Value(std::string("timeout")));
    }
  }
}

TEST_F(AttemptTest, ANormalEndResetsTheLaddersAndCountsEmptyStreams) {
  base::log::Capture logs;
  frame_.retry.transient_retries = 3;
  frame_.retry.rate_limit_retries = 2;
  frame_.retry.consecutive_idle_timeouts = 4;
  frame_.retry.rate_limit_window_started_at = rt::current_clock().now();
  Feed text = Feed::make();
  text.push({start_text(0), text_delta(0, "fine"), block_stop(0)});
  text.close();
  StartedProviderStream s = started(std::move(text.stream));
  EXPECT_EQ(control_of(attempt(runner_, &s)), Control::proceed_to_finalize);
  EXPECT_EQ(frame_.retry.transient_retries, 0u);
  EXPECT_EQ(frame_.retry.rate_limit_retries, 0u);
  EXPECT_EQ(frame_.retry.consecutive_idle_timeouts, 0u);
  EXPECT_FALSE(frame_.retry.rate_limit_window_started_at);
  EXPECT_EQ(count_lines(logs, "provider stream completed", "\"chunk_count\":3"), 1u);

  struct Row {
    const char* name;
    std::optional<std::uint32_t> threshold;   // daemon.empty_stream_failover_threshold
    std::vector<std::string> models;          // one empty stream per entry, on that model
    std::uint32_t streak;
  };
  const std::vector<Row> rows = {
      {"two of the default three", std::nullopt, {"a", "a"}, 2},
      {"the third starts over", std::nullopt, {"a", "a", "a"}, 0},
      {"another model starts its own streak", std::nullopt, {"a", "a", "b"}, 1},
      {"a threshold of 0 never counts", 0u, {"a", "a", "a", "a"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    base::log::Capture row_logs;
    auto config = std::make_shared<config::EffectiveConfig>();
    config->config.daemon.emplace();
    config->config.daemon->empty_stream_failover_threshold = row.threshold;
    runner_->session.config = config;
    for (const std::string& model : row.models) {
      runner_->model.model.name = model;
      Feed empty = Feed::make();
      empty.close();
      StartedProviderStream e = started(std::move(empty.stream));
      EXPECT_EQ(control_of(attempt(runner_, &e)), Control::proceed_to_finalize);
      acc_ = StreamAccumulators{};
    }
    EXPECT_EQ(frame_.retry.empty_stream_streak, row.streak);
    if (row.threshold == 0u) {
      EXPECT_FALSE(frame_.retry.empty_stream_model);
    }
    EXPECT_EQ(count_lines(row_logs, "provider stream completed with zero chunks \u2014 possible silent abort or empty response"),
              row.models.size());
  }
}

TEST_F(AttemptTest, AReasoningLoopTakesTheLastRungAtOnce) {
  struct Row {
    const char* name;
    bool subagent;
  };
  for (const Row& row : {Row{"main session", false}, Row{"sub-agent", true}}) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    std::shared_ptr<turn_runner::TurnRunner> runner = runner_;
    if (row.subagent) {
      runner = subagent_runner("sa");
      wire(*runner);
    }
    Feed feed = Feed::make();
    for (std::uint32_t i = 0; i < kSubagentReasoningLoopThreshold; ++i) feed.push(start_thinking(i));
    StartedProviderStream s = started(std::move(feed.stream));
    const PhaseResult result = attempt(runner, &s);
    drain_events();
    EXPECT_EQ(frame_.retry.reasoning_loop_detections, 1u);
    if (row.subagent) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), "harness exhausted: reasoning loop exhausted after 1 interrupts at 50 consecutive blocks");
      EXPECT_EQ(count_seen<core::DaemonEvent::HarnessError>(), 1u);
      continue;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<C::Return>(result->value).result, turn_succeeded(false));
    const auto written = written_by_row();
    bool gave_up = false;
    for (const auto& m : written)
      if (const auto* a = std::get_if<core::Message::Assistant>(&m.value))
        gave_up |= a->harness_generated &&
                   a->blocks == std::vector<core::ContentBlock>{
                                    text_block(turn_runner_impl::text_policy::reasoning_loop_give_up_text())};
    EXPECT_TRUE(gave_up) << "the give-up notification is in the log";
    EXPECT_EQ(count_seen<core::DaemonEvent::MessageComplete>(), 1u);
    EXPECT_EQ(spans_->last("error.type"), turn_runner::TurnSpanRecord::Value(std::string("provider_error")));
  }
}

TEST_F(AttemptTest, ASalvagedStreamContinuesTheConversation) {
  const auto interrupted = failure(core::ProviderError{
      core::ProviderError::Transport{"reset by peer", core::TransportKind::stream_interrupted, std::nullopt}});
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> items;
    std::uint32_t stalls_before;
    Control control;
    bool continuation;
  };
  const std::vector<Row> rows = {
      {"text only: the model is asked to go on", {start_text(0), text_delta(0, "half"), interrupted}, 0, Control::restart,
       true},
      {"a tool use: its cancelled result goes on",
       {start_tool(0, "toolu_1", "glob"), input_delta(0, R"({"pattern":"*"})"), block_stop(0), interrupted}, 0,
       Control::restart, false},
      {"the sixth salvage gives up", {start_text(0), text_delta(0, "half"), interrupted}, 5, Control::finished, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    frame_.retry.consecutive_idle_timeouts = row.stalls_before;
    Feed feed = Feed::make();
    feed.push(row.items);
    feed.close();
    StartedProviderStream s = started(std::move(feed.stream));
    const PhaseResult result = attempt(runner_, &s);
    drain_events();
    EXPECT_EQ(control_of(result), row.control);
    bool continued = false;
    for (const auto& m : written_by_row())
      if (const auto* u = std::get_if<core::Message::User>(&m.value))
        continued |= u->content == turn_runner_impl::text_policy::stream_lifetime_continuation_text();
    EXPECT_EQ(continued, row.continuation);
    if (row.control == Control::finished) {
      // Named by what cut the streams, the last cause included.
      EXPECT_EQ(model_error_text(seen_),
                "transport error (StreamInterrupted): provider stream interrupted after 6 consecutive salvage "
                "recoveries; the last: transport error (StreamInterrupted): reset by peer");
    }
  }
}

TEST_F(AttemptTest, TheChatSpanRecordsThePathTaken) {
  using V = turn_runner::TurnSpanRecord::Value;
  {
    Feed feed = Feed::make();
    feed.push({start_text(0), text_delta(0, "so far")});
    StartedProviderStream s = started(std::move(feed.stream));
    auto handle = runtime_.spawn(consume_provider_attempt(runner_, &frame_, &s, &acc_));
    until_delta(1);
    cancel();
    auto result = block_on(handle.join());
    ASSERT_TRUE(result && *result && std::holds_alternative<C::Return>((*result)->value));
    EXPECT_TRUE(std::get<C::Return>((*result)->value).result->cancelled);
    EXPECT_EQ(spans_->last("ostrawind.operation.cancelled"), V(true));
    EXPECT_FALSE(spans_->last("otel.status_code"));
    EXPECT_EQ(last_assistant_on_disk(), std::vector<core::ContentBlock>{text_block("so far")});
  }
  next_attempt_row();
  Feed feed = Feed::make();
  feed.push({core::TurnChunk{core::TurnChunk::Usage{10, 2, std::nullopt, 7, std::nullopt}}, start_text(0),
             text_delta(0, "done"), block_stop(0)});
  feed.close();
  StartedProviderStream s = started(std::move(feed.stream));
  EXPECT_EQ(control_of(attempt(runner_, &s)), Control::proceed_to_finalize);
  EXPECT_EQ(spans_->last("gen_ai.usage.input_tokens"), V(std::uint64_t{10}));
  EXPECT_EQ(spans_->last("gen_ai.usage.cache_read.input_tokens"), V(std::uint64_t{7}));
  EXPECT_EQ(spans_->last("gen_ai.usage.cache_creation.input_tokens"), V(std::uint64_t{0}));
  EXPECT_FALSE(spans_->last("otel.status_code")) << "a completed attempt records no status";
  EXPECT_EQ(spans_->last("otel.name"), V(std::string("chat ") + runner_->model.model.name));
}

TEST_F(AttemptTest, InferenceOutcomesAreKeptOnlyForCompletedStreams) {
  const core::ResolvedSelectionV1 selection{"m-1", std::nullopt, {}, std::nullopt};
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> items;
    bool idle;
    bool with_selection;
    std::size_t recorded;    // "recording accepted attempt inference outcome"
    std::size_t diagnostic;  // the non-durable diagnostic
    const char* status;
  };
  auto reported = providers::outcome::terminal_outcome(
      selection, core::InferenceCompletionStatus{core::InferenceCompletionStatusKnown::Completed}, "service_tier", "flex");
  ASSERT_TRUE(reported);
  const std::vector<Row> rows = {
      {"completed without an outcome or a selection", {start_text(0), block_stop(0)}, false, false, 0, 0, nullptr},
      {"an idle ending with a selection", {start_text(0), text_delta(0, "x")}, true, true, 1, 0, "incomplete"},
      {"a retried attempt's reported outcome",
       {core::TurnChunk{core::TurnChunk::InferenceOutcome{*reported}},
        failure(core::ProviderError{core::ProviderError::Transport{"x", core::TransportKind::other, std::nullopt}})},
       false, true, 0, 1, "completed"},
  };
  env_->set("OSTRAWIND_TEST_RETRY_SLEEP_SCALE", "1000000");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_attempt_row();
    base::log::Capture logs;
    StreamConsumerTiming timing = testing::patient_timing();
    if (row.idle) timing.inter_chunk_idle_timeout = LoopDuration::from_millis(200);
    Feed feed = Feed::make();
    feed.push(row.items);
    if (!row.idle) feed.close();
    StartedProviderStream s = started(std::move(feed.stream), timing);
    if (row.with_selection) s.resolved_selection = selection;
    (void)attempt(runner_, &s);
    const auto recorded = logs.lines_with_message("recording accepted attempt inference outcome");
    const auto diagnostic = logs.lines_with_message("provider attempt inference outcome (non-durable diagnostic)");
    EXPECT_EQ(recorded.size(), row.recorded);
    EXPECT_EQ(diagnostic.size(), row.diagnostic);
    if (row.status) {
      const std::string& line = row.recorded ? recorded.at(0) : diagnostic.at(0);
      EXPECT_NE(line.find(std::string("\"status\":\"") + row.status + "\""), std::string::npos) << line;
    }
  }
  base::log::Capture logs;
  const core::ProviderError error{core::ProviderError::Other{"boom", "it broke"}};
  log_failed_attempt_outcome(*runner_, std::nullopt, error);
  EXPECT_TRUE(logs.lines().empty());
  log_failed_attempt_outcome(*runner_, selection, error);
  EXPECT_EQ(count_lines(logs, "provider attempt inference outcome (non-durable diagnostic)", "\"status\":\"failed\""), 1u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
