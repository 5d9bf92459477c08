#include "cli/tui/surface/tool_group_card.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/testing/test_backend.hpp"

namespace ow::cli::tui::tool_group_card_test {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using tk::NamedColor;
using tui_theme::ThemeToken;

const tui_theme::Theme& group_theme() {
  static const tui_theme::Theme theme = snapshot_theme({
      {ThemeToken::body, NamedColor::White},
      {ThemeToken::muted, NamedColor::DarkGray},
      {ThemeToken::error, NamedColor::Red},
      {ThemeToken::success, NamedColor::Green},
      {ThemeToken::tool_detail_bar, NamedColor::Blue},
      {ThemeToken::expansion_indicator, NamedColor::Cyan},
  });
  return theme;
}

std::string row_text(const tk::Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = 0; x < b.area().width; ++x) out += b.cell({x, y})->symbol.view();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct Drawn {
  tk::Buffer buffer;
  std::vector<std::string> rows;
};

// The card `make_card` gives the conversation's first tool slot, painted through a TestBackend.
Drawn draw(const Conversation& c, bool expanded, std::uint16_t width = 50) {
  const ConversationView view = c.view();
  std::optional<CardSlot> slot;
  for (const CardSlot& s : card_keys(view, {})) {
    if (s.kind == CardKind::Tool && !slot) slot = s;
  }
  EXPECT_TRUE(slot);
  const std::unique_ptr<Card> card = make_card(slot.value_or(CardSlot{}), &view);
  EXPECT_NE(dynamic_cast<const ToolGroupCard*>(card.get()), nullptr);
  CardRenderContext context;
  context.theme = &group_theme();
  context.view = &view;
  context.expanded = expanded ? 1 : 0;
  const tui_text::CachedBody body = card->wrap(width, group_theme(), 0, context);
  context.cached_lines = body.rows.data();
  context.cached_line_count = body.rows.size();
  const std::uint16_t rows = card->body_height(width, 0, context);
  Drawn d{tk::Buffer(tk::Rect{0, 0, width, static_cast<std::uint16_t>(1 + rows)}), {}};
  card->render_head({0, 0, width, 1}, d.buffer, context);
  card->render_body({0, 1, width, rows}, d.buffer, context);
  tk::testing::TestBackend backend(width, d.buffer.area().height);
  EXPECT_TRUE(backend.draw(tk::Buffer(d.buffer.area()).diff(d.buffer)));
  d.buffer = backend.buffer();
  for (std::uint16_t y = 0; y < d.buffer.area().height; ++y) d.rows.push_back(row_text(d.buffer, y));
  return d;
}

std::string numbered(std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) out += fmt::format("{} | line {}\n", i, i);
  return out;
}

std::string read_input(std::string_view path, std::string_view extra = {}) {
  return fmt::format(R"({{"path":"{}"{}}})", path, extra);
}

TEST(ToolGroupCard, GoldenScreens) {
  struct Case {
    const char* snap;
    std::function<void(Conversation&)> build;
    bool expanded;
  };
  const std::vector<Case> cases{
      {"group_reads_collapsed",
       [](Conversation& c) {
         c.call("g", "grep", R"({"pattern":"main"})");
         c.call("a", "file_read", read_input("a.cpp"));
         c.call("b", "file_read", read_input("b.cpp"));
         c.call("h", "file_read_hashline", read_input("c.cpp"));
         c.call("d", "file_read", read_input("d.cpp"));
         c.result("g", "a.cpp:3: int main()");
         c.result("a", numbered(1, 12));
         c.result("b", numbered(10, 42));
         c.result("h", "1#ZPMQ | one\n2#VRWS | two\n3#NKTX | three\n");
         c.result("d", "no such file", true);
       },
       false},
      {"group_reads_expanded",
       [](Conversation& c) {
         c.call("a", "file_read", read_input("a.cpp"));
         c.call("g", "grep", R"({"pattern":"x"})");
         c.result("a", numbered(1, 2));
         c.result("g", "a.cpp:1: x");
       },
       true},
      {"group_waiting",
       [](Conversation& c) {
         c.call("a", "file_read", read_input("a.cpp"));
         c.call("b", "glob", R"({"pattern":"*.cpp"})");
         c.result("a", numbered(1, 3));
       },
       false},
      {"group_bookkeeping_expanded",
       [](Conversation& c) {
         c.call("t1", "todo_update", R"({"id":"1"})");
         c.call("t2", "todo_update", R"({"id":"2"})");
         c.call("t3", "todo_update", R"({"id":"3"})");
         c.call("t4", "todo_update", R"({"id":"4"})");
         c.result("t1", "todo 1 done");
         c.result("t2", "todo 2 done");
         c.result("t3", "todo 3 done");
         c.result("t4", "no todo 4", true);
       },
       true},
      {"group_mcp_two_servers",
       [](Conversation& c) {
         c.call("m1", "mcp__docs__search", R"({"q":"a"})");
         c.call("m2", "mcp__docs__fetch", R"({"id":"1"})");
         c.call("m3", "mcp__code__search", R"({"q":"b"})");
         c.call("m4", "mcp__docs__search", R"({"q":"c"})");
         c.result("m1", "found a");
         c.result("m2", "page 1");
         c.result("m3", "found b");
         c.result("m4", "found c");
       },
       false},
  };
  for (const Case& k : cases) {
    Conversation c;
    k.build(c);
    const Drawn d = draw(c, k.expanded);
    EXPECT_TRUE(tk::testing::matches_snapshot(d.buffer, snapshot(k.snap))) << k.snap;
  }
}

// The walk over the entries: where a group's members end.
TEST(ToolGroupCard, MembersEndWhereTheGroupDoes) {
  struct Case {
    const char* name;
    std::function<void(Conversation&)> build;
    std::uint8_t category;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases{
      {"a tool-only assistant message does not end the group",
       [](Conversation& c) {
         c.call("a", "grep");
         c.message({tool_use("x", "grep")});
         c.call("b", "glob");
       },
       1, {"grep", "glob"}},
      {"an assistant message with text ends it",
       [](Conversation& c) {
         c.call("a", "grep");
         c.message({text("looking"), tool_use("x", "grep")});
         c.call("b", "glob");
       },
       1, {"grep"}},
      {"a call of another category ends it",
       [](Conversation& c) {
         c.call("a", "grep");
         c.result("a", "r");
         c.call("b", "shell_exec");
         c.call("c", "glob");
       },
       1, {"grep"}},
      {"another server ends an MCP group even when the first comes back",
       [](Conversation& c) {
         c.call("a", "mcp__one__x");
         c.call("b", "mcp__one__y");
         c.call("c", "mcp__two__x");
         c.call("d", "mcp__one__x");
       },
       2, {"mcp__one__x", "mcp__one__y"}},
      {"resource calls without a server group apart from those with one",
       [](Conversation& c) {
         c.call("a", "mcp_list_resources", R"({})");
         c.call("b", "mcp_read_resource", R"({"uri":"u"})");
         c.call("c", "mcp_read_resource", R"({"server_name":"one","uri":"u"})");
       },
       3, {"mcp_list_resources", "mcp_read_resource"}},
      {"a start that is not a call has no members",
       [](Conversation& c) {
         c.add(entry::UserPrompt{"hi"});
         c.call("a", "grep");
       },
       1, {}},
  };
  for (const Case& k : cases) {
    Conversation c;
    k.build(c);
    const ConversationView view = c.view();
    std::vector<std::string> names;
    for (const ToolGroupRow& row : tool_group_rows(view.entries, 0, view.entries.size() - 1, k.category)) {
      names.emplace_back(row.tool_name());
    }
    EXPECT_EQ(names, k.names) << k.name;
  }
}

TEST(ToolGroupCard, HeadNamesCountsAndLifecycle) {
  Conversation c;
  c.call("a", "grep");
  c.call("b", "file_read", read_input("a"));
  c.call("c", "grep");
  c.call("d", "file_read", read_input("b"));
  c.result("a", "x");
  c.result("b", "y", true);
  const ConversationView view = c.view();
  const std::vector<ToolGroupRow> rows = tool_group_rows(view.entries, 0, 3, 1);
  EXPECT_EQ(tool_group_name_list(rows), "(file_read 2x, grep 2x)");
  // One failed and one still waiting: failed wins, and the label is the finished one in error.
  EXPECT_EQ(tool_group_lifecycle(rows), CardLifecycle::Failed);
  const Drawn d = draw(c, false);
  EXPECT_EQ(d.rows[0], "Called tools (file_read 2x, grep 2x) ▸");
  EXPECT_EQ(d.buffer.cell({0, 0})->fg, tk::Color(NamedColor::Red));
  EXPECT_EQ(tool_group_lifecycle({}), CardLifecycle::Succeeded);
}

TEST(ToolGroupCard, FileReadRangeNotes) {
  struct Case {
    const char* name;
    std::string tool = "file_read";
    std::string input = R"({"path":"a"})";
    std::string result;
    std::optional<std::string> note;
  };
  const std::string middle =
      "[File has 900 lines. Showing lines 1-50 and 851-900 (800 lines omitted in middle). Use start/end anchors or "
      "offset and limit to read specific ranges.]";
  const std::vector<Case> cases{
      {"numbered lines", "file_read", R"({"path":"a"})", numbered(10, 42), "(10-42)"},
      {"a truncated read", "file_read", R"({"path":"a"})", "[File truncated: 2000 of 5000 lines]\n" + numbered(1, 3),
       "(1-3; truncated)"},
      {"a run of omitted lines", "file_read", R"({"path":"a"})", numbered(1, 2) + "[...40 lines omitted...]\n" + numbered(43, 44),
       "(1-44; truncated)"},
      {"the middle omitted, numbered", "file_read", R"({"path":"a"})", middle + "\n" + numbered(1, 2), "(1-2; truncated)"},
      {"the middle omitted, no numbers", "file_read", R"({"path":"a"})", middle, "(1-900; truncated)"},
      {"a too large file mapped", "file_read", R"({"path":"a"})", "File: a (12000 lines)\nclass A", "(1-12000; too large, mapped)"},
      {"a header with an offset", "file_read", R"({"path":"a","offset":5})", "File: a (12000 lines)\nclass A", std::nullopt},
      {"map mode", "file_read", R"({"path":"a","mode":"map"})", "File: a (300 lines)\nclass A", "(mapped)"},
      {"an empty file", "file_read", R"({"path":"a"})", "File exists but is empty (0 bytes).", std::nullopt},
      {"an empty file in hashline form", "file_read_hashline", R"({"path":"a"})",
       "File exists but is empty (0 bytes).\n1#XSKM | \n", std::nullopt},
      {"hashline numbers", "file_read_hashline", R"({"path":"a"})", "7#ZPMQ | a\n8#VRWS | b\n", "(7-8)"},
      {"a hash of letters outside the alphabet", "file_read_hashline", R"({"path":"a"})", "7#ABCD | a\n", std::nullopt},
      {"an outline fallback",
       "file_read_hashline", R"({"path":"a"})",
       "[Structural outline unavailable. Showing truncated hashline content (900 lines total, 700 omitted). Use "
       "start/end anchors or offset and limit to read chunks.]\n1#ZPMQ | a\n",
       "(1-1; truncated)"},
      {"not a read", "grep", R"({"pattern":"a"})", numbered(1, 3), std::nullopt},
  };
  for (const Case& k : cases) {
    Conversation c;
    c.call("a", k.tool, k.input);
    c.result("a", k.result);
    const ConversationView view = c.view();
    const std::vector<ToolGroupRow> rows = tool_group_rows(view.entries, 0, 1, 1);
    ASSERT_EQ(rows.size(), 1u) << k.name;
    EXPECT_EQ(file_read_range_suffix(rows[0]), k.note) << k.name;
  }
}

TEST(ToolGroupCard, ALoneReadIsAGroupOfOne) {
  Conversation c;
  c.call("g", "grep", R"({"pattern":"main"})");
  c.result("g", "a.cpp:3: int main()");
  const Drawn d = draw(c, false);
  EXPECT_EQ(d.rows, (std::vector<std::string>{"Called tools (grep) ▸", "┃ ok grep `main`"}));
}

}  // namespace
}  // namespace ow::cli::tui::tool_group_card_test
