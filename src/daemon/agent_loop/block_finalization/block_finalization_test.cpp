#include "daemon/agent_loop/block_finalization/block_finalization.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/log/log.hpp"
#include "core/state/secret_scrub.hpp"

namespace ow::daemon::agent_loop {
namespace {

using B = core::ContentBlock;
using K = core::ContentBlockKind;
using P = core::BlockDeltaPayload;

K tool_kind(std::string id, std::string name = "glob") { return K{K::ToolUse{std::move(id), std::move(name), std::nullopt}}; }
P args(std::string text) { return P{P::ToolUseInput{std::move(text)}}; }
P text(std::string t) { return P{P::Text{std::move(t)}}; }

std::string input_of(const B& block) { return boost::json::serialize(std::get<B::ToolUse>(block.value).input); }

TEST(FinalizeBlocks, ToolArgumentsInEveryMode) {
  struct Row {
    const char* name;
    std::vector<P> deltas;
    // strict: the input text, or "fail"; escalation: the input text and whether it was recorded;
    // cancel: kept or dropped
    std::string strict;
    bool escalated;
    bool cancel_kept;
  };
  const std::vector<Row> rows = {
      {"object split inside a key and a value", {args(R"({"pat)"), args(R"(tern": "src/)"), args(R"(**", "a": 1})")},
       R"({"pattern":"src/**","a":1})", false, true},
      {"key order of the text", {args(R"({"z":1,"a":2})")}, R"({"z":1,"a":2})", false, true},
      {"no argument delta at all", {}, "{}", false, false},
      {"only deltas of another type", {text("stray")}, "{}", false, false},
      {"a JSON array", {args("[1,2]")}, "{}", false, true},
      {"a JSON string", {args(R"("x")")}, "{}", false, true},
      {"stops in the middle of an object", {args(R"({"pattern": )")}, "fail", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockKinds kinds{{2, tool_kind("t1")}};
    BlockDeltas deltas{{2, row.deltas}};

    auto strict = finalize_blocks(kinds, deltas);
    if (row.strict == "fail") {
      ASSERT_FALSE(strict);
      EXPECT_EQ(strict.error().tool_use_id, "t1");
      EXPECT_EQ(strict.error().block_index, 2u);
      EXPECT_EQ(strict.error().partial_json, R"({"pattern": )");
      EXPECT_EQ(strict.error().json_byte_len, 12u);
    } else {
      ASSERT_TRUE(strict);
      ASSERT_EQ(strict->size(), 1u);
      EXPECT_EQ(input_of(strict->at(0).second), row.strict);
    }

    auto escalation = finalize_blocks_for_escalation(kinds, deltas);
    ASSERT_EQ(escalation.blocks.size(), 1u);
    if (row.strict == "fail") {
      EXPECT_EQ(input_of(escalation.blocks[0].second), "{}");
    } else {
      EXPECT_EQ(input_of(escalation.blocks[0].second), row.strict);
    }
    EXPECT_EQ(escalation.escalated.size(), row.escalated ? 1u : 0u);

    auto salvage = finalize_blocks_for_cancel(kinds, deltas, {});
    EXPECT_EQ(salvage.blocks.size(), row.cancel_kept ? 1u : 0u);
    EXPECT_EQ(salvage.dropped_tool_use_ids, row.cancel_kept ? std::vector<std::string>{} : std::vector<std::string>{"t1"});
  }
}

TEST(FinalizeBlocks, EmptyArgumentsLogTheFragmentCount) {
  base::log::Capture logs;
  auto done = finalize_blocks({{0, tool_kind("t1")}}, {{0, {text("a"), text("b")}}});
  ASSERT_TRUE(done);
  const auto lines = logs.lines_with_message(
      "OW-212: tool_use finalized with empty partial_json \u2014 no argument fragments were received from the provider "
      "stream");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("delta_count":2)"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("target":"block_finalization.empty_tool_input")"), std::string::npos);
}

TEST(FinalizeBlocks, BlockAssemblyByKind) {
  const std::vector<P> thinking = {P{P::Thinking{"a"}}, P{P::SignatureDelta{"s1"}}, P{P::Thinking{"b"}},
                                   P{P::SignatureDelta{"s2"}}};
  const std::vector<P> opaque = {P{P::OpenAiReasoningOpaque{"rs_1", "d1"}}, P{P::OpenAiReasoningSummary{"sum"}},
                                 P{P::OpenAiReasoningOpaque{"rs_2", "d2"}}};
  auto done = finalize_blocks({{0, K{K::Thinking{}}}, {1, K{K::OpenAiReasoningOpaque{}}}},
                              {{0, thinking}, {1, opaque}, {5, {text("no "), text("kind")}}});
  ASSERT_TRUE(done);
  const auto blocks = in_block_order(std::move(*done));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], (B{B::Thinking{"ab", "s2"}}));
  EXPECT_EQ(blocks[1], (B{B::OpenAiReasoningOpaque{"rs_1", "d1d2", "sum"}}));
  EXPECT_EQ(blocks[2], (B{B::Text{"no kind", std::nullopt}}));
}

TEST(FinalizeBlocksForCancel, KeepsWhatIsUsable) {
  base::log::Capture logs;
  BlockKinds kinds{{0, K{K::Text{}}}, {1, tool_kind("open")}, {2, K{K::Thinking{}}}, {3, K{K::Text{}}}};
  BlockDeltas deltas{{0, {text("kept")}}, {1, {args(R"({"a":1})")}}, {2, {P{P::Thinking{"x"}}}}, {3, {}}};
  auto salvage = finalize_blocks_for_cancel(kinds, deltas, {1});
  ASSERT_EQ(salvage.blocks.size(), 1u);
  EXPECT_EQ(salvage.blocks[0], (B{B::Text{"kept", std::nullopt}}));
  EXPECT_EQ(salvage.dropped_tool_use_ids, std::vector<std::string>{"open"});
  const auto lines = logs.lines_with_message("dropped provider-private reasoning blocks from cancelled partial assistant");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("dropped_reasoning_count":1)"), std::string::npos);
}

TEST(ArgumentPreview, CutsAtCharactersNotBytes) {
  EXPECT_EQ(argument_preview(std::string(300, 'x')), std::string(256, 'x'));
  EXPECT_EQ(argument_preview("0123456789"), "0123456789");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\u00e9";
  const std::string preview = argument_preview(wide);
  EXPECT_EQ(preview.size(), 512u);
  EXPECT_EQ(preview, wide.substr(0, 512));
}

TEST(FinalizeBlocks, TheLoggedPreviewIsScrubbed) {
  core::CredentialInventory inventory;
  ASSERT_EQ(inventory.add_secret("hunter2-very-secret"), core::AddSecretOutcome::added);
  base::log::Capture logs;
  BlockKinds kinds{{0, tool_kind("t1")}};
  BlockDeltas deltas{{0, {args(R"({"password": "hunter2-very-secret)")}}};
  auto strict = finalize_blocks(kinds, deltas, &inventory);
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().partial_json.find("hunter2-very-secret"), std::string::npos);
  auto escalation = finalize_blocks_for_escalation(kinds, deltas, &inventory);
  ASSERT_EQ(escalation.escalated.size(), 1u);
  for (const char* message : {"accumulated InputJsonDelta is not valid JSON",
                              "coercing malformed tool JSON to empty object for model escalation"}) {
    const auto lines = logs.lines_with_message(message);
    ASSERT_EQ(lines.size(), 1u) << message;
    EXPECT_EQ(lines[0].find("hunter2-very-secret"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(core::kRedactionMarker), std::string::npos) << lines[0];
  }
}

TEST(BlockHelpers, EscalationTextToolUsesAndEmptyText) {
  EXPECT_EQ(malformed_tool_escalation_message({"t", "grep", R"({"a":)"}),
            R"(tool call arguments were not valid JSON after 3 retries / 4 total attempts (tool: grep, preview: {"a":))");
  EXPECT_EQ(malformed_tool_escalation_message({"t", "grep", ""}),
            "tool call arguments were not valid JSON after 3 retries / 4 total attempts (tool: grep, preview: )");

  const std::vector<B> blocks = {B{B::Text{"", std::nullopt}},
                                 B{B::ToolUse{"t1", "glob", rl::Json(boost::json::object{{"a", 1}}), std::nullopt}},
                                 B{B::Text{" ", std::nullopt}}};
  const auto calls = tool_use_blocks_from_content(blocks);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "t1");
  EXPECT_EQ(calls[0].name, "glob");
  const auto kept = drop_empty_text_blocks(blocks);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], blocks[1]);
  EXPECT_EQ(kept[1], blocks[2]);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
