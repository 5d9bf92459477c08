// One turn as the model sees it after a compaction: the target of each call (secrets and URL
// credentials gone, one line, 200 characters), its status from the turn's own results, the
// transcript lines and the cap, and the character cut of older prompts.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "compaction_core/tail.hpp"

namespace ow::compaction_core {
namespace {

using Item = core::ProjectedItem;
using Status = core::ProjectedToolStatus;

TEST(ToolCallTarget, PicksShapesAndCaps) {
  struct Row {
    std::string input;
    std::string target;
  };
  const std::string a200(200, 'a');
  const Row rows[] = {
      {R"([1,2])", ""},
      {R"("path")", ""},
      {"null", ""},
      {R"({"other":"x"})", ""},
      {R"({"path":3,"url":"https://h/p"})", "https://h/p"},
      {R"({"path":"src/a.cpp","command":"TOKEN=abc ls"})", "src/a.cpp"},
      {R"({"name":"n","pattern":"p"})", "p"},
      // Redaction: any case, longer names, quotes, the value's end.
      {R"({"command":"GITHUB_token=abc123 git push"})", "GITHUB_token=[REDACTED] git push"},
      {R"({"command":"SECRET=\"two words\" tail"})", "SECRET=[REDACTED] tail"},
      {R"({"command":"PASSWORD ='x y' z"})", "PASSWORD =[REDACTED] z"},
      {R"({"command":"API_KEY=k1\tnext"})", "API_KEY=[REDACTED]\tnext"},
      {R"({"command":"echo TOKEN="})", "echo TOKEN="},
      {R"({"command":"KEY=\"open ended"})", "KEY=[REDACTED]"},
      {R"({"command":"a KEY=1 b KEY=2"})", "a KEY=[REDACTED] b KEY=[REDACTED]"},
      // URLs: user information, query and fragment go; an "@" in the path stays.
      {R"({"url":"https://user:pw@example.com:8080/path/x?q=1#frag"})", "https://example.com:8080/path/x"},
      {R"({"url":"example.com/a?b#c"})", "example.com/a"},
      {R"({"url":"https://example.com/@someone"})", "https://example.com/@someone"},
      {R"({"url":"https://example.com?x=a@b"})", "https://example.com"},
      // One line, 200 characters.
      {R"({"query":"one\ntwo\r\nthree"})", "one two  three"},
      {R"({"title":")" + a200 + R"("})", a200},
      {R"({"title":")" + a200 + R"(b"})", a200},
  };
  for (const Row& row : rows) EXPECT_EQ(tool_call_target(boost::json::parse(row.input)), row.target) << row.input;

  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\xc3\xa9";
  const std::string target = tool_call_target(boost::json::parse(R"({"summary":")" + accents + R"("})"));
  EXPECT_EQ(target, accents.substr(0, 400)) << "counted in characters, not bytes";
}

TEST(ProjectTurn, StatusesComeFromTheTurnsOwnResults) {
  TailTurn turn;
  turn.user_text = "fix it";
  turn.source_ordinal = 7;
  turn.items = {
      TailItem{TailItem::Text{"looking"}},
      TailItem{TailItem::ToolCall{"a", "file_read", boost::json::parse(R"({"path":"x"})")}},
      TailItem{TailItem::ToolCall{"b", "shell_exec", boost::json::parse("[]")}},
      TailItem{TailItem::ToolCall{"c", "glob", boost::json::parse("{}")}},
      TailItem{TailItem::ToolResult{"a", false}},
      TailItem{TailItem::ToolResult{"b", false}},
      TailItem{TailItem::ToolResult{"b", true}},   // a later result wins
      TailItem{TailItem::HarnessNote{"notification", "job done"}},
  };
  const core::ProjectedTurn projected = project_turn(turn, 3);
  EXPECT_EQ(projected.source_epoch, 3u);
  EXPECT_EQ(projected.source_ordinal, 7u);
  EXPECT_EQ(projected.user_text, "fix it");
  const std::vector<Item> expected = {
      Item{Item::Text{"looking"}},
      Item{Item::ToolCall{"file_read", "x", Status::ok}},
      Item{Item::ToolCall{"shell_exec", "", Status::failed}},
      Item{Item::ToolCall{"glob", "", Status::incomplete}},
      Item{Item::HarnessNote{"notification", "job done"}},
  };
  EXPECT_EQ(projected.items, expected);
  EXPECT_EQ(render_projected_turn(projected),
            "user: fix it\n"
            "assistant: looking\n"
            "    - file_read on x (ok)\n"
            "    - shell_exec (failed)\n"
            "    - glob (incomplete)\n"
            "notification: job done\n");
}

TEST(ProjectTurn, OnlyResultsRenderAsNothing) {
  TailTurn turn;
  turn.items = {TailItem{TailItem::ToolResult{"z", true}}};
  const core::ProjectedTurn projected = project_turn(turn, 0);
  EXPECT_TRUE(projected.items.empty());
  EXPECT_EQ(render_projected_turn(projected), "");
}

TEST(RenderProjectedTurn, EscapesEverythingButTheFixedWords) {
  core::ProjectedTurn turn;
  turn.user_text = "a<b & 'c'";
  turn.items = {Item{Item::Text{"\"q\""}}, Item{Item::ToolCall{"t<1>", "p&q", Status::ok}},
                Item{Item::HarnessNote{"l>", "n<"}}};
  EXPECT_EQ(render_projected_turn(turn),
            "user: a&lt;b &amp; &apos;c&apos;\n"
            "assistant: &quot;q&quot;\n"
            "    - t&lt;1&gt; on p&amp;q (ok)\n"
            "l&gt;: n&lt;\n");
}

TEST(RenderProjectedTurn, CapsAtTheLimitWithoutSplittingAnEntity) {
  // "user: " + text + "\n" of exactly the limit stays whole; one byte more is cut.
  core::ProjectedTurn exact;
  exact.user_text = std::string(kRenderedTurnByteLimit - 7, 'x');
  EXPECT_EQ(render_projected_turn(exact).size(), kRenderedTurnByteLimit);
  EXPECT_FALSE(render_projected_turn(exact).ends_with(kTurnTruncationMarker));

  core::ProjectedTurn over = exact;
  over.user_text += 'x';
  const std::string cut = render_projected_turn(over);
  EXPECT_EQ(cut.size(), kRenderedTurnByteLimit);
  EXPECT_TRUE(cut.ends_with(kTurnTruncationMarker));
  EXPECT_EQ(kTurnTruncationMarker.size(), 63u);

  // Ampersands escape to five bytes each; wherever the cut falls, it ends before an entity.
  for (std::size_t shift = 0; shift < 5; ++shift) {
    core::ProjectedTurn entities;
    entities.user_text = std::string(shift, 'y') + std::string(20000, '&');
    const std::string text = render_projected_turn(entities);
    ASSERT_TRUE(text.ends_with(kTurnTruncationMarker));
    const std::string kept = text.substr(0, text.size() - kTurnTruncationMarker.size());
    EXPECT_LE(text.size(), kRenderedTurnByteLimit);
    EXPECT_TRUE(kept.ends_with("&amp;")) << shift;
  }
}

TEST(TruncateChars, CountsCharactersAndEndsWithTheMarker) {
  const std::string thousand(1000, 'a');
  EXPECT_EQ(truncate_chars(thousand, 1000), thousand);
  const std::string cut = truncate_chars(thousand + "b", 1000);
  EXPECT_EQ(cut, std::string(987, 'a') + "\u2026 [truncated]");

  std::string accents;
  for (int i = 0; i < 1001; ++i) accents += "\xc3\xa9";
  const std::string accent_cut = truncate_chars(accents, 1000);
  EXPECT_EQ(accent_cut, accents.substr(0, 987 * 2) + "\u2026 [truncated]");
  EXPECT_TRUE(base::is_valid_utf8(accent_cut));
  EXPECT_EQ(truncate_chars(accents, 5), "\u2026 [truncated]") << "below 13 only the marker is left";
}

}  // namespace
}  // namespace ow::compaction_core
