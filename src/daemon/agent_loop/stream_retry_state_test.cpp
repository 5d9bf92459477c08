#include "daemon/agent_loop/stream_retry_state.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::agent_loop::stream_retry_state_test {
namespace {

core::ContentBlock text(std::string t) { return core::ContentBlock{core::ContentBlock::Text{std::move(t), {}}}; }
core::ContentBlock thinking(std::string t) { return core::ContentBlock{core::ContentBlock::Thinking{std::move(t), ""}}; }

TEST(StreamRetryState, StartsWithItsInitialValues) {
  const auto state = StreamRetryState::make();
  EXPECT_EQ(state.stream_compaction_rearm_budget, 2u);
  EXPECT_EQ(state.pre_send_rearm_budget, 2u);
  EXPECT_EQ(state.iteration, 0u);
  EXPECT_FALSE(state.stream_compaction_tried);
}

TEST(StreamRetryState, IterationNeverGoesBelowZero) {
  StreamRetryState state;
  state.give_back_iteration();
  EXPECT_EQ(state.iteration, 0u);
  state.begin_iteration();
  state.begin_iteration();
  state.give_back_iteration();
  EXPECT_EQ(state.iteration, 1u);
  state.iteration = std::numeric_limits<std::uint64_t>::max();
  state.begin_iteration();
  EXPECT_EQ(state.iteration, std::numeric_limits<std::uint64_t>::max());
}

TEST(StreamRetryState, TrailingIdenticalFingerprints) {
  StreamRetryState state;
  EXPECT_EQ(state.containment_output_trailing_identical(), 0u);
  state.recent_containment_fingerprints = {"A", "B", "B"};
  EXPECT_EQ(state.containment_output_trailing_identical(), 2u);
  state.recent_containment_fingerprints = {"B", "A"};
  EXPECT_EQ(state.containment_output_trailing_identical(), 1u);
}

TEST(StreamRetryState, ContainmentWindows) {
  StreamRetryState state;
  state.containment_rounds = 2;
  const std::vector<core::ContentBlock> same{text("Working on it")};
  EXPECT_FALSE(state.note_containment_assistant_message(same));
  EXPECT_EQ(state.containment_rounds, 0u) << "no repeat resets the containment level";
  state.containment_rounds = 1;
  EXPECT_FALSE(state.note_containment_assistant_message(same));
  EXPECT_EQ(state.containment_rounds, 0u);
  state.containment_rounds = 1;
  EXPECT_TRUE(state.note_containment_assistant_message(same)) << "third identical reply";
  EXPECT_EQ(state.containment_rounds, 1u);
  EXPECT_TRUE(state.recent_reply_signatures.empty()) << "text-only replies have no signature";

  // Five distinct fingerprints fill the window; replies without one age it.
  StreamRetryState aging;
  for (int i = 0; i < 5; ++i) aging.note_containment_assistant_message({text("reply " + std::to_string(i))});
  aging.recent_reply_signatures = {"s"};
  ASSERT_EQ(aging.recent_containment_fingerprints.size(), 5u);
  aging.note_containment_assistant_message({});
  aging.note_containment_assistant_message({});
  EXPECT_EQ(aging.recent_containment_fingerprints.size(), 3u);
  EXPECT_EQ(aging.recent_containment_fingerprints.front(), "reply 2\n");
  EXPECT_EQ(aging.recent_reply_signatures, std::deque<std::string>{"s"});

  StreamRetryState signatures;
  for (int i = 0; i < 4; ++i) signatures.note_containment_assistant_message({thinking("loop " + std::to_string(i))});
  EXPECT_EQ(signatures.recent_reply_signatures.size(), 3u);
}

TEST(StreamRetryState, Resets) {
  StreamRetryState state;
  state.stream_compaction_tried = true;
  EXPECT_FALSE(state.try_rearm_stream_compaction(false));
  EXPECT_TRUE(state.try_rearm_stream_compaction(true));
  EXPECT_FALSE(state.stream_compaction_tried);
  state.stream_compaction_tried = true;
  EXPECT_TRUE(state.try_rearm_stream_compaction(true));
  state.stream_compaction_tried = true;
  EXPECT_FALSE(state.try_rearm_stream_compaction(true)) << "budget spent";

  state.reasoning_loop_detections = 4;
  state.tool_markup_bounces = 2;
  state.containment_rounds = 3;
  state.recent_reply_signatures = {"a"};
  state.iteration = 9;
  state.attempt = 9;
  state.transient_retries = 5;
  state.auth_recovery_tried = true;
  state.rate_limit_window_started_at = rt::Instant{std::chrono::seconds(7)};
  state.rate_limit_retries = 3;

  StreamRetryState advanced = state;
  advanced.reset_for_rate_limit_advance();
  EXPECT_EQ(advanced.rate_limit_window_started_at, state.rate_limit_window_started_at);
  EXPECT_EQ(advanced.transient_retries, 5u);
  EXPECT_EQ(advanced.rate_limit_retries, 3u);
  EXPECT_EQ(advanced.iteration, 0u);

  state.reset_retaining_recovery_ladders();
  EXPECT_EQ(state.stream_compaction_rearm_budget, 0u);
  EXPECT_EQ(state.pre_send_rearm_budget, 0u);
  EXPECT_EQ(state.reasoning_loop_detections, 4u);
  EXPECT_EQ(state.tool_markup_bounces, 2u);
  EXPECT_EQ(state.containment_rounds, 3u);
  EXPECT_EQ(state.recent_reply_signatures, std::deque<std::string>{"a"});
  EXPECT_EQ(state.iteration, 0u);
  EXPECT_EQ(state.attempt, 0u);
  EXPECT_EQ(state.transient_retries, 0u);
  EXPECT_FALSE(state.auth_recovery_tried);
  EXPECT_FALSE(state.rate_limit_window_started_at);
}

TEST(StreamRetryState, MeaningfulReplyResetsTheReasoningLadder) {
  StreamRetryState state;
  state.reasoning_nudges = 2;
  state.subagent_interrupt_rounds = 1;
  state.reasoning_final_retry_spent = true;
  state.note_finalized_assistant_blocks({thinking("hmm"), text("  \n")});
  EXPECT_EQ(state.reasoning_nudges, 2u);
  state.note_finalized_assistant_blocks({text("done")});
  EXPECT_EQ(state.reasoning_nudges, 0u);
  EXPECT_EQ(state.subagent_interrupt_rounds, 0u);
  EXPECT_FALSE(state.reasoning_final_retry_spent);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::stream_retry_state_test
