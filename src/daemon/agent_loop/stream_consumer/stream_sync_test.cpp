#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"

#include <gtest/gtest.h>

#include "core/state/secret_scrub.hpp"

namespace ow::daemon::agent_loop {
namespace {

using P = core::BlockDeltaPayload;
using K = core::ContentBlockKind;

TEST(SyncStreamDelta, ScrubsTextsRedactsTheRestAndBoundsTheSize) {
  core::CredentialInventory inventory;
  ASSERT_EQ(inventory.add_secret("hunter2-hunter2"), core::AddSecretOutcome::added);
  std::string wide(4094, 'x');
  wide += "\u00e9\u00e9";   // byte 4096 falls inside the second character
  struct Row {
    const char* name;
    P delta;
    std::string published;
  };
  const std::vector<Row> rows = {
      {"text with a secret", P{P::Text{"pw hunter2-hunter2!"}}, "pw [ostrawind-redacted]!"},
      {"tool arguments", P{P::ToolUseInput{R"({"k":"hunter2-hunter2"})"}}, R"({"k":"[ostrawind-redacted]"})"},
      {"thinking", P{P::Thinking{"plain"}}, "plain"},
      {"copilot reasoning text", P{P::CopilotReasoningText{"plain"}}, "plain"},
      {"signature", P{P::SignatureDelta{"hunter2-hunter2"}}, "[redacted]"},
      {"redacted thinking", P{P::RedactedThinking{"blob"}}, "[redacted]"},
      {"opaque reasoning", P{P::OpenAiReasoningOpaque{"rs", "blob"}}, "[redacted]"},
      {"reasoning summary", P{P::OpenAiReasoningSummary{"sum"}}, "[redacted]"},
      {"copilot evidence", P{P::CopilotReasoningEvidence{core::CopilotReasoningPayloadV1::tagged("p", rl::Json(1))}},
       "[redacted]"},
      {"exactly 4096 bytes", P{P::Text{std::string(4096, 'y')}}, std::string(4096, 'y')},
      {"4097 bytes", P{P::Text{std::string(4097, 'y')}}, std::string(4096, 'y') + "\u2026"},
      {"a character across the cut", P{P::Text{wide}}, std::string(4094, 'x') + "\u00e9\u2026"},
  };
  for (const Row& row : rows) EXPECT_EQ(sync_stream_delta(row.delta, inventory), row.published) << row.name;
}

TEST(DeltaByteSize, MeasuresTheDiagnosticRendering) {
  struct Row {
    P delta;
    std::uint64_t size;
  };
  const std::vector<Row> rows = {
      {P{P::Text{"abc"}}, 20},                          // Text { text: "abc" }
      {P{P::Text{"a\"b"}}, 21},                         // the quote is escaped
      {P{P::ToolUseInput{"{}"}}, 35},                   // ToolUseInput { partial_json: "{}" }
      {P{P::OpenAiReasoningOpaque{"rs", "d"}}, 51},     // OpenAiReasoningOpaque { id: Some("rs"), data: "d" }
      {P{P::OpenAiReasoningOpaque{"", "d"}}, 45},       // ... id: None ...
  };
  for (const Row& row : rows) EXPECT_EQ(delta_byte_size(row.delta), row.size) << rl::to_json(row.delta);
}

TEST(StreamAccumulators, Queries) {
  StreamAccumulators acc;
  EXPECT_FALSE(acc.only_provider_private_content()) << "no block started";
  EXPECT_FALSE(acc.observed_visible_output_or_usage());
  acc.started_blocks[0] = K{K::Thinking{}};
  EXPECT_TRUE(acc.only_provider_private_content());
  EXPECT_FALSE(acc.observed_visible_output_or_usage());
  acc.usage.cache_read_input_tokens = 5;
  EXPECT_TRUE(acc.observed_visible_output_or_usage()) << "a cache-read count alone is usage";
  acc.usage.cache_read_input_tokens = 0;
  EXPECT_FALSE(acc.observed_visible_output_or_usage());
  acc.started_blocks[1] = K{K::Text{}};
  EXPECT_FALSE(acc.only_provider_private_content());
  EXPECT_TRUE(acc.observed_visible_output_or_usage());

  acc.capture_response_id("a");
  acc.capture_response_id(std::nullopt);
  EXPECT_EQ(acc.response_id, "a");
  acc.capture_response_id("b");
  EXPECT_EQ(acc.response_id, "b");

  core::ThinkingRunTracker tracker;
  EXPECT_FALSE(finish_thinking_runs_and_attach(tracker, rt::Instant{}));
}

TEST(RecordReasoningBlock, CountsTheStreakAndItsKinds) {
  StreamAccumulators acc;
  for (const K& kind : {K{K::Thinking{}}, K{K::RedactedThinking{}}, K{K::OpenAiReasoningOpaque{}}, K{K::CopilotReasoning{}}})
    record_reasoning_block(acc, kind);
  EXPECT_EQ(acc.consecutive_reasoning_blocks, 4u);
  EXPECT_EQ(acc.thinking_blocks, 1u);
  EXPECT_EQ(acc.redacted_blocks, 1u);
  EXPECT_EQ(acc.opaque_blocks, 2u);
  record_reasoning_block(acc, K{K::ToolUse{"t", "glob", std::nullopt}});
  EXPECT_EQ(acc.consecutive_reasoning_blocks + acc.thinking_blocks + acc.redacted_blocks + acc.opaque_blocks, 0u);
  acc.consecutive_reasoning_blocks = std::numeric_limits<std::uint32_t>::max();
  record_reasoning_block(acc, K{K::Thinking{}});
  EXPECT_EQ(acc.consecutive_reasoning_blocks, std::numeric_limits<std::uint32_t>::max());
}

TEST(SubagentFailoverFields, WithAndWithoutAPreviousSnapshot) {
  auto group = core::ModelGroupName::make("g");
  ASSERT_TRUE(group);
  auto next = core::SelectionRoutingSnapshotV1::make_at_position(core::SelectionTargetV1{core::SelectionTargetV1::Group{*group}},
                                                                 {"m0", "m1"}, 1, 1);
  auto previous = core::SelectionRoutingSnapshotV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{*group}},
                                                         {"m0", "m1"}, 1);
  ASSERT_TRUE(next && previous);
  EXPECT_EQ(subagent_failover_fields(*next, nullptr), (SubagentFailoverFields{"g", "", "m1"}));
  EXPECT_EQ(subagent_failover_fields(*next, &*previous), (SubagentFailoverFields{"g", "m0", "m1"}));
  auto concrete = core::SelectionRoutingSnapshotV1::make(
      core::SelectionTargetV1{core::SelectionTargetV1::Concrete{"m0"}}, {"m0"}, 1);
  ASSERT_TRUE(concrete);
  EXPECT_EQ(subagent_failover_fields(*concrete, nullptr).group, "");
}

}  // namespace
}  // namespace ow::daemon::agent_loop
