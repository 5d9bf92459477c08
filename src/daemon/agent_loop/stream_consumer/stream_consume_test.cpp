#include "daemon/agent_loop/stream_consumer/stream_consume.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "daemon/agent_loop/stream_consumer/testing/stream_consumer_testing.hpp"
#include "daemon/agent_loop/stream_consumer/stream_start.hpp"
#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop {
namespace {

using namespace providers::testing;
using testing::ConsumerTest;
using testing::count_lines;
using testing::Feed;
using testing::text_block;
using O = StreamConsumeOutcome;
using K = core::ContentBlockKind;
using P = core::BlockDeltaPayload;

// Three closed text blocks and one thinking block still open.
std::vector<providers::TurnStreamItem> three_texts_and_open_thinking() {
  return {start_text(0), text_delta(0, "a"), block_stop(0), start_text(1), text_delta(1, "b"), block_stop(1),
          start_text(2), text_delta(2, "c"), block_stop(2), start_thinking(3), thinking_delta(3, "hmm")};
}

TEST_F(ConsumerTest, EveryEndingKeepsWhatItShouldAndClosesWhatClientsSawOpen) {
  enum class Trigger { idle, forced_stall, lifetime, shutdown, cancel, end, refusal_then_end };
  struct Row {
    const char* name;
    Trigger trigger;
    std::size_t outcome;                     // index in StreamConsumeOutcome's variant
    std::size_t started_kept;                // started blocks left in the accumulators
    std::vector<core::ContentBlock> logged;  // the newest assistant message on disk; empty: none written
    const char* telemetry;                   // the one telemetry outcome, or null for none
  };
  const core::ContentBlock thinking{core::ContentBlock::Thinking{"hmm", ""}};
  const std::vector<Row> rows = {
      {"idle deadline", Trigger::idle, 0, 4, {}, "idle_timeout"},
      {"forced stall", Trigger::forced_stall, 0, 4, {}, "forced_stall"},
      {"lifetime deadline", Trigger::lifetime, 0, 3, {}, "lifetime_limit"},
      {"daemon shutdown", Trigger::shutdown, 4, 0, {text_block("a"), text_block("b"), text_block("c"), thinking}, nullptr},
      {"cancellation", Trigger::cancel, 2, 0, {text_block("a"), text_block("b"), text_block("c")}, nullptr},
      {"end with an open block", Trigger::end, 5, 4, {}, nullptr},
      {"end with an open block after a refusal", Trigger::refusal_then_end, 0, 4, {}, "refusal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    runner_->attempt.forced_stall = std::make_shared<rt::Notify>();
    StreamConsumerTiming timing = testing::patient_timing();
    if (row.trigger == Trigger::idle) timing.inter_chunk_idle_timeout = LoopDuration::from_secs(1);
    if (row.trigger == Trigger::lifetime) timing.max_lifetime = LoopDuration::from_secs(2);
    Feed feed = Feed::make();
    feed.push(three_texts_and_open_thinking());
    if (row.trigger == Trigger::refusal_then_end) feed.push(core::TurnChunk{core::TurnChunk::Refusal{"cyber"}});
    auto handle = consume(runner_, std::move(feed.stream), timing);
    until_delta(4);
    switch (row.trigger) {
      case Trigger::forced_stall: runner_->attempt.forced_stall->notify_one(); break;
      case Trigger::shutdown: shut_down(); break;
      case Trigger::cancel: cancel(); break;
      case Trigger::end:
      case Trigger::refusal_then_end: feed.close(); break;
      default: break;
    }
    const O outcome = finish(handle);
    drain_events();
    EXPECT_EQ(outcome.value.index(), row.outcome);
    EXPECT_EQ(acc_.started_blocks.size(), row.started_kept);
    if (row.logged.empty()) {
      EXPECT_FALSE(last_assistant_on_disk());
    } else {
      EXPECT_EQ(last_assistant_on_disk(), row.logged);
    }
    const auto telemetry = logs.lines_with_message("provider stream telemetry");
    if (row.telemetry) {
      ASSERT_EQ(telemetry.size(), 1u);
      EXPECT_NE(telemetry[0].find(std::string("\"outcome\":\"") + row.telemetry + "\""), std::string::npos) << telemetry[0];
    } else {
      EXPECT_TRUE(telemetry.empty()) << telemetry[0];
    }
    expect_every_start_stopped();
    EXPECT_EQ(starts_and_stops()[3].second, 1) << "the open block gets exactly one stop";
    if (row.trigger == Trigger::idle || row.trigger == Trigger::forced_stall) {
      EXPECT_TRUE(acc_.idle_stalled);
      EXPECT_EQ(retry_.consecutive_idle_timeouts, 1u);
      const std::string reason = row.trigger == Trigger::idle ? "idle_timeout" : "forced_stall";
      EXPECT_EQ(count_lines(logs, "provider stream ended by " + reason + "; collating partial content and continuing",
                            "\"event\":\"" + reason + "\""),
                1u);
    }
    if (row.trigger == Trigger::lifetime) {
      EXPECT_TRUE(acc_.lifetime_truncated);
      EXPECT_FALSE(acc_.started_blocks.contains(3));
      EXPECT_EQ(count_lines(logs, "provider stream truncated at lifetime deadline; preserving content"), 1u);
    }
    if (row.trigger == Trigger::shutdown) {
      EXPECT_EQ(count_seen<core::DaemonEvent::ModelError>(), 1u);
      EXPECT_EQ(count_lines(logs, "provider error", "daemon shutting down"), 1u);
    }
    if (row.trigger == Trigger::end) {
      const auto& failed = std::get<O::ProviderError>(outcome.value).attempt;
      EXPECT_EQ(failed.error.display(), core::ProviderError{core::ProviderError::ProtocolMalformed{
                                            "provider closed stream with unterminated blocks"}}
                                            .display());
      EXPECT_EQ(failed.recovery, TerminalRecovery::RetriesExhausted);
      EXPECT_EQ(failed.partial, (std::vector<core::ContentBlock>{text_block("a"), text_block("b"), text_block("c")}));
    }
    if (row.trigger == Trigger::refusal_then_end) {
      EXPECT_TRUE(acc_.refusal_seen);
      EXPECT_EQ(acc_.refusal_reason, "cyber");
    }
  }
}

TEST_F(ConsumerTest, ShutdownPersistsAnOpenToolUseWithItsCancelledResultAndAnEmptyAnswerToo) {
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> items;
    std::size_t tool_results;
  };
  const std::vector<Row> rows = {
      {"open tool use of two fragments",
       {start_tool(0, "toolu_1", "glob"), input_delta(0, R"({"pattern":)"), input_delta(0, R"("*.rs"})")}, 1},
      {"no content at all", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    Feed feed = Feed::make();
    feed.push(row.items);
    auto handle = consume(runner_, std::move(feed.stream));
    if (!row.items.empty()) until_delta(2);
    shut_down();
    EXPECT_TRUE(std::holds_alternative<O::Shutdown>(finish(handle).value));
    const auto log = written_by_row();
    std::size_t results = 0;
    std::optional<core::Message::Assistant> assistant;
    for (const auto& m : log) {
      if (const auto* a = std::get_if<core::Message::Assistant>(&m.value)) assistant = *a;
      if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value)) {
        results += r->results.size();
        EXPECT_EQ(std::get<std::string>(r->results.at(0).content.value), "tool execution cancelled by user");
      }
    }
    ASSERT_TRUE(assistant) << "an assistant message is written even with no blocks";
    EXPECT_EQ(assistant->blocks.size(), row.items.empty() ? 0u : 1u);
    if (!row.items.empty()) {
      const auto& use = std::get<core::ContentBlock::ToolUse>(assistant->blocks[0].value);
      EXPECT_EQ(use.id, "toolu_1");
      EXPECT_EQ(boost::json::serialize(use.input), R"({"pattern":"*.rs"})");
    }
    EXPECT_EQ(results, row.tool_results);
  }
}

TEST_F(ConsumerTest, AReasoningLoopCancelsTheStreamAtItsThreshold) {
  struct Row {
    const char* name;
    bool subagent;
    std::uint32_t threshold;
  };
  for (const Row& row : {Row{"main session", false, 40}, Row{"sub-agent", true, 50}}) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    std::shared_ptr<turn_runner::TurnRunner> runner = runner_;
    if (row.subagent) {
      runner = subagent_runner("sa");
      wire(*runner);
    }
    Feed feed = Feed::make();
    std::uint32_t index = 0;
    // One short of the threshold, then visible text resets the streak.
    for (std::uint32_t i = 0; i + 1 < row.threshold; ++i) {
      feed.push(start_thinking(index));
      feed.push(block_stop(index++));
    }
    feed.push(start_text(index));
    feed.push(text_delta(index, "seen"));
    feed.push(block_stop(index++));
    for (std::uint32_t i = 0; i < row.threshold + 5; ++i) feed.push(start_thinking(index++));
    auto handle = consume(runner, std::move(feed.stream));
    const O outcome = finish(handle);
    ASSERT_TRUE(std::holds_alternative<O::ReasoningLoop>(outcome.value)) << outcome.value.index();
    const auto loop = std::get<O::ReasoningLoop>(outcome.value);
    EXPECT_EQ(loop.consecutive_blocks, row.threshold);
    EXPECT_EQ(loop.opaque_blocks, 0u);
    EXPECT_EQ(acc_.block_start_count, 2 * std::uint64_t{row.threshold});
    EXPECT_EQ(count_lines(logs, "reasoning loop detected: cancelling stream", "\"turn_detections\":1"), 1u);
    EXPECT_TRUE(logs.lines_with_message("provider stream telemetry").empty());
    // The partial answer keeps the text and none of the reasoning.
    std::optional<std::vector<core::ContentBlock>> kept;
    for (const auto& m : runner->emitter.conversation->get())
      if (const auto* a = std::get_if<core::Message::Assistant>(&m.value)) kept = a->blocks;
    EXPECT_EQ(kept, std::vector<core::ContentBlock>{text_block("seen")});
    drain_events();
    if (row.subagent) {
      EXPECT_EQ(count_seen<core::DaemonEvent::ContentBlockStart>(), 0u) << "sub-agents mirror no blocks";
    } else {
      expect_every_start_stopped();
    }
  }
}

TEST_F(ConsumerTest, ChunkRules) {
  base::log::Capture logs;
  core::CredentialInventory inventory;
  ASSERT_EQ(inventory.add_secret("sk-live-0123456789abcdef"), core::AddSecretOutcome::added);
  app_->set_credential_inventory(inventory);
  const std::string long_text(5000, 'x');
  Feed feed = Feed::make();
  feed.push({core::TurnChunk{core::TurnChunk::Usage{3, 1, std::nullopt, std::nullopt, "resp_a"}},
             block_start(0, K{K::OpenAiReasoningOpaque{}}), delta(0, P{P::OpenAiReasoningOpaque{"rs_1", "blob"}}),
             block_stop(0), start_text(1), text_delta(1, "key sk-live-0123456789abcdef here"), text_delta(1, long_text),
             delta(1, P{P::CopilotReasoningEvidence{core::CopilotReasoningPayloadV1::tagged("p", rl::Json(1))}}),
             text_delta(7, "never started"), block_stop(1),
             core::TurnChunk{core::TurnChunk::Usage{0, 2, std::nullopt, std::nullopt, std::nullopt}}});
  // Ninety more deltas make 101 counted chunks: one progress line.
  feed.push(start_text(2));
  for (int i = 0; i < 88; ++i) feed.push(text_delta(2, "."));
  feed.push(block_stop(2));
  feed.close();
  auto handle = consume(runner_, std::move(feed.stream));
  EXPECT_TRUE(std::holds_alternative<O::Completed>(finish(handle).value));
  drain_events();

  EXPECT_EQ(acc_.chunk_count, 101u);
  EXPECT_EQ(logs.lines_with_message("mid-stream progress").size(), 1u);
  EXPECT_EQ(acc_.response_id, "resp_a") << "an absent id keeps the one before";
  EXPECT_EQ(acc_.usage.input_tokens, 3u);
  EXPECT_EQ(acc_.usage.output_tokens, 3u);
  EXPECT_EQ(runner_->attempt.last_usage->get(), acc_.usage);
  EXPECT_FALSE(acc_.deltas_by_block.contains(7)) << "a delta of a block that never started is not kept";
  bool text_counted = false;
  for (const auto& entry : acc_.delta_by_kind)
    if (std::holds_alternative<K::Text>(entry.kind.value)) text_counted = entry.count == 92;
  EXPECT_TRUE(text_counted) << render_kind_counts(acc_.delta_by_kind);
  // Consecutive pieces of one text are kept joined; the Copilot evidence is kept for finalization.
  EXPECT_EQ(acc_.deltas_by_block.at(1).size(), 2u);

  std::size_t deltas_mirrored = 0;
  for (const auto& e : seen_)
    if (const auto* d = e.get_if<core::DaemonEvent::ContentBlockDelta>()) {
      ++deltas_mirrored;
      EXPECT_FALSE(std::holds_alternative<P::CopilotReasoningEvidence>(d->delta.value));
    }
  EXPECT_EQ(deltas_mirrored, 1u + 2u + 1u + 88u) << "every delta but the evidence";

  std::vector<std::string> kinds;
  std::vector<std::string> texts;
  std::size_t completed = 0;
  for (const auto& r : authority_->records()) {
    if (const auto* s = std::get_if<core::SyncRecordKindV1::StreamBlockStarted>(&r.v)) kinds.push_back(s->kind);
    if (const auto* d = std::get_if<core::SyncRecordKindV1::StreamBlockDelta>(&r.v);
        d && d->block_id == stream_key(runner_->identity.prompt_id, 1))
      texts.push_back(d->delta);
    completed += std::holds_alternative<core::SyncRecordKindV1::StreamBlockCompleted>(r.v) ? 1 : 0;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"openai_reasoning_opaque", "text", "text"}));
  ASSERT_EQ(texts.size(), 2u) << "no sync record for the evidence";
  EXPECT_EQ(texts[0], "key [ostrawind-redacted] here");
  EXPECT_EQ(texts[1], std::string(4096, 'x') + "\u2026");
  EXPECT_EQ(completed, 3u);
  EXPECT_EQ(count_lines(logs, "provider stream telemetry", "\"outcome\":\"completed\""), 1u);
}

TEST_F(ConsumerTest, ServedModelChunksAreNotCountedSoOnlyTheIdleDeadlineEndsSuchAStream) {
  StreamConsumerTiming timing = testing::patient_timing();
  timing.first_chunk_idle_timeout = LoopDuration::from_millis(200);
  timing.inter_chunk_idle_timeout = LoopDuration::from_millis(200);
  timing.max_lifetime = LoopDuration::from_millis(1);
  Feed feed = Feed::make();
  for (int i = 0; i < 3; ++i) feed.push(core::TurnChunk{core::TurnChunk::ServedModel{core::ServedModelSnapshot{}}});
  auto handle = consume(runner_, std::move(feed.stream), timing);
  EXPECT_TRUE(std::holds_alternative<O::Completed>(finish(handle).value));
  EXPECT_EQ(acc_.chunk_count, 0u);
  EXPECT_TRUE(acc_.idle_stalled);
  EXPECT_FALSE(acc_.lifetime_truncated) << "the lifetime branch arms only after a counted chunk";
}

TEST_F(ConsumerTest, ACancellationWinsOverAReadyChunk) {
  Feed feed = Feed::make();
  feed.push({start_text(0), text_delta(0, "never read")});
  cancel();
  auto handle = consume(runner_, std::move(feed.stream));
  EXPECT_TRUE(std::holds_alternative<O::Cancelled>(finish(handle).value));
  EXPECT_EQ(acc_.chunk_count, 0u);
}

// A stream error item, by what arrived before it.
TEST_F(ConsumerTest, MidStreamErrors) {
  using core::TransportKind;
  env_->set("OSTRAWIND_TEST_RETRY_SLEEP_SCALE", "1000000");
  const auto transport = [](TransportKind kind) {
    return core::ProviderError{core::ProviderError::Transport{"broke", kind, std::nullopt}};
  };
  const core::ProviderError rate_limited{core::ProviderError::RateLimited{std::nullopt}};
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> before;
    core::ProviderError error;
    std::uint32_t max_retries;
    std::size_t outcome;
    const char* telemetry;   // null: none
  };
  const std::vector<Row> rows = {
      {"timeout after a delta", {start_text(0), text_delta(0, "so far")}, transport(TransportKind::timeout), 20, 0, "idle_timeout"},
      {"timeout before any content", {providers::testing::usage(5, 0)}, transport(TransportKind::timeout), 20, 1, nullptr},
      {"interrupted after text", {start_text(0), text_delta(0, "so far")}, transport(TransportKind::stream_interrupted), 20, 0,
       "salvaged"},
      {"interrupted after reasoning only", {start_thinking(0), thinking_delta(0, "x")},
       transport(TransportKind::stream_interrupted), 20, 0, "salvaged"},
      {"transient after reasoning only", {start_thinking(0), thinking_delta(0, "x")}, transport(TransportKind::other), 20, 1,
       nullptr},
      {"rate limit after visible text", {start_text(0), text_delta(0, "so far")}, rate_limited, 20, 5, "failed"},
      {"transient after visible text", {start_text(0), text_delta(0, "so far")}, transport(TransportKind::other), 20, 5,
       "failed"},
      {"no retries configured", {}, transport(TransportKind::other), 0, 5, "failed"},
      {"refusal first", {core::TurnChunk{core::TurnChunk::Refusal{std::nullopt}}}, transport(TransportKind::other), 20, 0,
       "refusal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    retry_config_.max_retries = row.max_retries;
    retry_.iteration = 3;
    Feed feed = Feed::make();
    feed.push(row.before);
    feed.push(failure(row.error));
    feed.close();
    auto handle = consume(runner_, std::move(feed.stream));
    const O outcome = finish(handle);
    drain_events();
    EXPECT_EQ(outcome.value.index(), row.outcome);
    const auto telemetry = logs.lines_with_message("provider stream telemetry");
    if (row.telemetry) {
      ASSERT_EQ(telemetry.size(), 1u);
      EXPECT_NE(telemetry[0].find(std::string("\"outcome\":\"") + row.telemetry + "\""), std::string::npos);
    } else {
      EXPECT_TRUE(telemetry.empty());
    }
    expect_every_start_stopped();
    if (row.outcome == 1) {
      EXPECT_EQ(retry_.iteration, 2u) << "a retried attempt gives its iteration back";
      EXPECT_EQ(retry_.transient_retries, 1u);
      EXPECT_EQ(count_seen<core::DaemonEvent::RetryWait>(), 1u);
      EXPECT_FALSE(runner_->attempt.last_usage->get()) << "the live usage starts over";
    }
    if (std::string_view(row.name) == "timeout after a delta") {
      EXPECT_TRUE(acc_.idle_stalled);
      EXPECT_EQ(retry_.consecutive_idle_timeouts, 1u);
    }
    if (std::string_view(row.name) == "interrupted after text") {
      EXPECT_TRUE(acc_.salvaged);
      EXPECT_FALSE(acc_.salvaged_had_tool_use);
      EXPECT_EQ(last_assistant_on_disk(), std::vector<core::ContentBlock>{text_block("so far")});
    }
    if (std::string_view(row.name) == "interrupted after reasoning only") {
      EXPECT_TRUE(acc_.salvaged);
      EXPECT_FALSE(last_assistant_on_disk()) << "reasoning alone is not worth an assistant message";
    }
    if (std::string_view(row.name) == "transient after reasoning only") {
      EXPECT_EQ(starts_and_stops()[0].second, 2) << "the blocks are closed again before the retry";
    }
    if (row.outcome == 5) {
      const TerminalAttempt& failed = std::get<O::ProviderError>(outcome.value).attempt;
      const bool limited = std::holds_alternative<core::ProviderError::RateLimited>(row.error.v);
      EXPECT_EQ(failed.recovery, limited ? TerminalRecovery::NotEligible : TerminalRecovery::RetriesExhausted);
      if (row.before.empty()) {
        EXPECT_FALSE(failed.partial);
      } else {
        EXPECT_EQ(failed.partial, std::vector<core::ContentBlock>{text_block("so far")});
      }
    }
  }
}

TEST_F(ConsumerTest, AForcedToolChoiceRefusedMidStreamBeforeAnyOutputTakesTheReminderPath) {
  const core::ProviderError http_400{core::ProviderError::Other{"http_400", "tool_choice is not supported"}};
  struct Row {
    const char* name;
    std::vector<providers::TurnStreamItem> before;
    bool backstop;
  };
  const std::vector<Row> rows = {
      {"nothing before the error", {}, true},
      {"a text delta before the error", {start_text(0), text_delta(0, "so far")}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    next_row();
    base::log::Capture logs;
    retry_config_.max_retries = 0;
    retry_.iteration = 3;
    retry_.attempt_forces_tool = true;
    Feed feed = Feed::make();
    feed.push(row.before);
    feed.push(failure(http_400));
    feed.close();
    auto handle = consume(runner_, std::move(feed.stream));
    const O outcome = finish(handle);
    drain_events();
    EXPECT_EQ(outcome.value.index(), row.backstop ? 1u : 5u);
    EXPECT_EQ(retry_.forced_tool_choice_backstop_used, row.backstop);
    EXPECT_EQ(retry_.iteration, row.backstop ? 2u : 3u);
    EXPECT_EQ(logs.lines_with_message(std::string(kMidStreamBackstopText)).size(), row.backstop ? 1u : 0u);
  }
}

TEST_F(ConsumerTest, ABackoffWaitEndsOnCancellationAndClearsItsProjection) {
  runner_->health.backoff_projection = std::make_shared<rt::Locked<provider_health::ActiveBackoffProjection>>();
  Feed feed = Feed::make();
  feed.push(failure(core::ProviderError{core::ProviderError::RateLimited{60}}));
  auto handle = consume(runner_, std::move(feed.stream));
  events_until([](const core::DaemonEvent& e) { return e.get_if<core::DaemonEvent::RetryWait>() != nullptr; });
  runner_->health.backoff_projection->with([](const provider_health::ActiveBackoffProjection& p) {
    EXPECT_TRUE(p.main) << "clients see the wait while it lasts";
  });
  cancel();
  const O outcome = finish(handle);
  ASSERT_TRUE(std::holds_alternative<O::Finished>(outcome.value));
  const TurnResult& result = std::get<O::Finished>(outcome.value).result;
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  drain_events();
  EXPECT_EQ(count_seen<core::DaemonEvent::TurnCancelled>(), 1u);
  const auto* wait = seen_.front().get_if<core::DaemonEvent::RetryWait>();
  ASSERT_TRUE(wait);
  EXPECT_EQ(wait->error_type, "rate_limited");
  EXPECT_GE(wait->delay_ms, 65000u);
  EXPECT_EQ(wait->attempt, 1u);
  runner_->health.backoff_projection->with([](const provider_health::ActiveBackoffProjection& p) {
    EXPECT_FALSE(p.main) << "the projection is gone with the wait";
  });
}

}  // namespace
}  // namespace ow::daemon::agent_loop
