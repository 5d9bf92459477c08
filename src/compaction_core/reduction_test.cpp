// The reducers of a summarising request's history: reasoning stripped, tool output stubbed or
// cut to a head and a tail, compaction markers dropped, the oldest entries cut to a budget.
#include <gtest/gtest.h>

#include <limits>

#include "compaction_core/policy.hpp"
#include "compaction_core/prune.hpp"
#include "compaction_core/test_messages.hpp"
#include "compaction_core/token_estimate.hpp"

namespace ow::compaction_core {
namespace {

using namespace test;
constexpr auto kVariant = config::ModelVariant::openai;

std::string text_of(const core::Message& m) {
  if (const auto* u = std::get_if<M::User>(&m.value)) return "user:" + u->content;
  if (const auto* a = std::get_if<M::Assistant>(&m.value)) {
    std::string out = "assistant:";
    for (const core::ContentBlock& b : a->blocks)
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out += t->text;
    return out;
  }
  if (const auto* r = std::get_if<M::ToolResult>(&m.value)) {
    std::string out = "result:";
    for (const core::ToolResult& one : r->results)
      if (const auto* t = std::get_if<std::string>(&one.content.value)) out += *t;
    return out;
  }
  return "other";
}

std::vector<std::string> texts(const std::vector<core::Message>& messages) {
  std::vector<std::string> out;
  for (const core::Message& m : messages) out.push_back(text_of(m));
  return out;
}

M thinking_only() {
  return answer(std::vector<core::ContentBlock>{core::ContentBlock{core::ContentBlock::Thinking{"hmm", "sig"}}});
}

TEST(HistoryReduction, ReasoningIsStrippedAndAnEmptiedAnswerKeepsAMarker) {
  M mixed = answer(std::vector<core::ContentBlock>{text_block("kept"), core::ContentBlock{core::ContentBlock::RedactedThinking{"x"}},
                                                   call_block("c1", "shell_exec")});
  std::get<M::Assistant>(mixed.value).harness_generated = true;
  std::get<M::Assistant>(mixed.value).thinking_run_durations.emplace();
  const std::vector<core::Message> out = strip_opaque_reasoning_for_compaction({thinking_only(), mixed, user("u")});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(text_of(out[0]), "assistant:[reasoning omitted for compaction]");
  const auto& second = std::get<M::Assistant>(out[1].value);
  ASSERT_EQ(second.blocks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<core::ContentBlock::ToolUse>(second.blocks[1].value));
  EXPECT_FALSE(second.harness_generated);
  EXPECT_FALSE(second.thinking_run_durations);
  EXPECT_EQ(text_of(out[2]), "user:u");
}

TEST(HistoryReduction, StubsAndPrunesBoundToolOutput) {
  struct Row {
    const char* name;
    std::uint64_t head, tail;
    std::size_t image_bytes;
    bool image_stubbed;
  };
  for (const Row& row : {Row{"fits in head + tail", 50, 60, 100, false}, Row{"past head + tail", 40, 50, 100, true},
                         Row{"exactly head + tail", 50, 50, 100, false}}) {
    SCOPED_TRACE(row.name);
    std::vector<core::Message> in{results({text_result("t1", "abc"), image_result("i1", std::vector<std::uint8_t>(row.image_bytes, 7))})};
    const std::vector<core::Message> stubbed = stub_tool_results_for_escalation(in, row.head, row.tail);
    const auto& r = std::get<M::ToolResult>(stubbed[0].value).results;
    EXPECT_EQ(std::get<std::string>(r[0].content.value), "[tool result omitted]") << "however short the text";
    if (row.image_stubbed) {
      EXPECT_EQ(std::get<std::string>(r[1].content.value), "[tool result image omitted: 100 bytes for tool call i1]");
    } else {
      EXPECT_TRUE(std::holds_alternative<core::ToolResultContent::Image>(r[1].content.value));
    }
    EXPECT_EQ(r[1].tool_use_id, "i1");
  }
}

TEST(HistoryReduction, PruneCutsTextOnCharacterBoundaries) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::string twenty(20, 'a');
  const std::string twenty_one = "0123456789X0123456789";
  // "é" is two bytes: at bytes 9-10 it straddles the head cut, at 10-11 the tail cut.
  const std::string straddles_head = "012345678\xC3\xA9" "0123456789";
  const std::string straddles_tail = "0123456789\xC3\xA9" "Y23456789";
  for (const Row& row : {Row{twenty, twenty}, Row{twenty_one, "0123456789\n[...truncated...]\n0123456789"},
                         Row{straddles_head + "ZZ", "012345678\n[...truncated...]\n" + std::string("0123456789ZZ").substr(2)},
                         Row{straddles_tail, "0123456789\n[...truncated...]\nY23456789"}}) {
    const std::vector<core::Message> out = prune({result("t", row.text)}, 10, 10);
    EXPECT_EQ(text_of(out[0]), "result:" + row.expected) << row.text;
  }
}

TEST(HistoryReduction, PruneDropsFencepostsAndLiveDisplays) {
  core::ToolResult shown = text_result("t", "ok");
  shown.live_display.emplace();
  M cleared{M::ContextCleared{}};
  const std::vector<core::Message> out = prune({fencepost("old"), user("u"), results({shown}), cleared}, 512, 3072);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(text_of(out[0]), "user:u");
  EXPECT_FALSE(std::get<M::ToolResult>(out[1].value).results[0].live_display);
  EXPECT_TRUE(std::holds_alternative<M::ContextCleared>(out[2].value));
}

TEST(HistoryReduction, TruncationKeepsTheNewestEntriesAndNeverOpensOnOrphanedOutput) {
  const std::vector<core::Message> history{user("first"), answer("one"), user("second"), answer("two"), result("c", "out"),
                                           result("d", "more")};
  std::uint64_t total = 0;
  for (const core::Message& m : history) total += estimate_message_tokens(m, kVariant);
  const std::uint64_t last_two = estimate_message_tokens(history[4], kVariant) + estimate_message_tokens(history[5], kVariant);
  struct Row {
    const char* name;
    std::vector<core::Message> history;
    std::uint64_t budget;
    std::vector<std::string> kept;
  };
  for (const Row& row : {
           Row{"fits: unchanged", history, total, texts(history)},
           Row{"budget 0, trailing results reach back to the answer", history, 0,
               {"assistant:two", "result:out", "result:more"}},
           Row{"budget 0, a trailing prompt alone", {user("a"), answer("b"), user("c")}, 0, {"user:c"}},
           Row{"the two results fit, the answer before them is taken too", history, last_two,
               {"assistant:two", "result:out", "result:more"}},
           Row{"only results: back to the first entry", {result("a", "x"), result("b", "y")}, 0, {"result:x", "result:y"}},
           Row{"empty", {}, 0, {}},
       }) {
    EXPECT_EQ(texts(truncate_to_token_budget(row.history, row.budget, kVariant)), row.kept) << row.name;
  }
}

// The native trim touches only the trailing run of all-text tool results, newest first, and
// stops as soon as the whole request measures at or below the target.
TEST(HistoryReduction, NativeTrimCutsTrailingTextOutputsUntilTheRequestFits) {
  const std::string big(4000, 'x');
  const std::string trimmed = "result:" + std::string(kNativeToolOutputTrimmedMarker);
  auto estimate = [](const std::vector<core::Message>& entries) {
    return *estimate_native_request_tokens("prompt", entries, kVariant);
  };
  const std::vector<core::Message> two_trailing = {user("go"), result("a", big), result("b", big)};
  const std::uint64_t full = estimate(two_trailing);
  std::vector<core::Message> later_trimmed = two_trailing;
  std::get<M::ToolResult>(later_trimmed[2].value).results[0].content.value = std::string(kNativeToolOutputTrimmedMarker);
  const std::uint64_t after_one = estimate(later_trimmed);

  struct Row {
    const char* name;
    std::vector<core::Message> entries;
    std::uint64_t target;
    std::vector<std::string> expected;
    std::uint64_t trimmed;
  };
  const std::vector<Row> rows = {
      {"fits already", two_trailing, full, texts(two_trailing), 0},
      {"the later entry first, then stop", two_trailing, after_one, {"user:go", "result:" + big, trimmed}, 1},
      {"both when needed", two_trailing, 0, {"user:go", trimmed, trimmed}, 2},
      {"an answer at the end stops it", {user("go"), result("a", big), answer("done")}, 0,
       {"user:go", "result:" + big, "assistant:done"}, 0},
      {"an image result stops it at that entry",
       {result("a", big), results({text_result("b", big), image_result("c", {1, 2, 3})}), result("d", big)}, 0,
       {"result:" + big, "result:" + big, trimmed}, 1},
      {"empty text is skipped", {user("go"), result("a", "")}, 0, {"user:go", "result:"}, 0},
  };
  for (const Row& row : rows) {
    const std::uint64_t current = estimate(row.entries);
    NativeTrim out = trim_native_tool_results_to_target("prompt", row.entries, kVariant, current, row.target);
    EXPECT_EQ(texts(out.entries), row.expected) << row.name;
    EXPECT_EQ(out.trimmed, row.trimmed) << row.name;
    EXPECT_EQ(out.estimate, estimate(out.entries)) << row.name;
    if (row.trimmed > 0 && row.target > 0) {
      EXPECT_LE(out.estimate, row.target) << row.name;
    }
  }
}

}  // namespace
}  // namespace ow::compaction_core
