// Plain texts for the clipboard: durations, tool output, conversation copies, instruction
// labels, the selection's ranges and joins, and each card kind's backing text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/sip_hasher.hpp"
#include "cli/tui/surface/copy_texts.hpp"
#include "cli/tui/surface/derive.hpp"
#include "cli/tui/surface/duration_text.hpp"
#include "cli/tui/surface/instruction_labels.hpp"
#include "cli/tui/surface/selection.hpp"
#include "cli/tui/surface/surface_testing.hpp"
#include "cli/tui/surface/tool_output_text.hpp"

namespace ow::cli::tui {
namespace {

namespace tk = ::ow::tui;
using namespace surface_testing;
using core::DiffPreviewLine;
using core::ToolResultContent;

TEST(FormatDurationSeconds, TwoDecimalsOfTheDoubleTiesToEven) {
  struct Row {
    std::uint64_t seconds;
    std::uint32_t nanos;
    std::string_view text;
  };
  const Row rows[] = {
      {0, 0, "0.00s"},           {1, 500'000'000, "1.50s"},  {61, 0, "61.00s"},       {120, 0, "120.00s"},
      {0, 999'000'000, "1.00s"}, {0, 125'000'000, "0.12s"}, {0, 375'000'000, "0.38s"}, {3600, 10'000'000, "3600.01s"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_duration_seconds(r.seconds, r.nanos), r.text) << r.seconds << "+" << r.nanos;
}

ToolOutputPreview content(ToolResultContent c) { return ToolOutputPreview{std::move(c)}; }
ToolOutputPreview diff(core::DiffPreviewContent d) { return ToolOutputPreview{ToolOutputPreview::DiffPreview{std::move(d)}}; }

TEST(ToolOutputCopyText, EachKind) {
  core::DiffPreviewContent full;
  full.summary = "1 line changed";
  full.old_path = "a.txt";
  full.new_path = "b.txt";
  full.lines = {DiffPreviewLine::hunk({1, 2, 1, 2}), DiffPreviewLine::context("same"), DiffPreviewLine::removed("old"),
                DiffPreviewLine::added("new")};
  full.omitted_line_count = 3;
  core::DiffPreviewContent bare;
  bare.new_path = "n.txt";
  bare.lines = {DiffPreviewLine::added("x")};

  struct Row {
    ToolOutputPreview preview;
    std::string text;
  };
  const Row rows[] = {
      {content(ToolResultContent::text("as\nis")), "as\nis"},
      {content(ToolResultContent::blocks({text("hi")})), "[\n  {\n    \"type\": \"text\",\n    \"text\": \"hi\"\n  }\n]"},
      {content(ToolResultContent::image({"image/png", {}, "a chart"})), "a chart"},
      {diff(full), "1 line changed\n\n--- a.txt\n+++ b.txt\n@@ -1,2 +1,2 @@\n same\n-old\n+new\n...(+3 additional lines)"},
      {diff(bare), "+++ n.txt\n+x"},
  };
  for (const Row& r : rows) EXPECT_EQ(tool_output_copy_text(r.preview), r.text);
}

std::uint64_t hash_of(const ToolOutputPreview* preview) {
  base::SipHasher13 h;
  hash_tool_output_preview(preview, h);
  return h.finish();
}

TEST(ToolOutputHash, BlocksCountButNotTheirText) {
  const ToolOutputPreview one = content(ToolResultContent::blocks({text("a")}));
  const ToolOutputPreview other_text = content(ToolResultContent::blocks({text("b")}));
  const ToolOutputPreview two = content(ToolResultContent::blocks({text("a"), text("a")}));
  EXPECT_EQ(hash_of(&one), hash_of(&other_text));
  EXPECT_NE(hash_of(&one), hash_of(&two));
  EXPECT_NE(hash_of(nullptr), hash_of(&one));

  const ToolOutputPreview a = content(ToolResultContent::text("x"));
  const ToolOutputPreview b = content(ToolResultContent::text("y"));
  EXPECT_NE(hash_of(&a), hash_of(&b));
  core::DiffPreviewContent d;
  d.new_path = "f";
  d.lines = {DiffPreviewLine::hunk({1, 1, 1, 1})};
  const ToolOutputPreview d1 = diff(d);
  d.lines = {DiffPreviewLine::hunk({1, 1, 1, 2})};
  const ToolOutputPreview d2 = diff(d);
  EXPECT_NE(hash_of(&d1), hash_of(&d2)) << "a hunk's numbers are part of it";
}

TEST(CopyTexts, CountsBlocksAndContent) {
  EXPECT_EQ(conversation_count_label(0), "conversation is empty");
  EXPECT_EQ(conversation_count_label(1), "1 conversation item");
  EXPECT_EQ(conversation_count_label(12), "12 conversation items");

  EXPECT_EQ(content_block_copy_lines({}), std::vector<std::string>{"(no blocks)"});
  const std::vector<core::ContentBlock> blocks = {text("one\ntwo"), text(""), tool_use("c1", "grep"), thinking("secret"),
                                                  {core::ContentBlock::RedactedThinking{"opaque"}}};
  EXPECT_EQ(content_block_copy_lines(blocks),
            (std::vector<std::string>{"[1] text", "one", "two", "[2] text", "(empty)", "[3] tool use: grep", "[4] thinking",
                                      "[5] thinking (redacted)"}))
      << "a thought's text is not copied";

  EXPECT_EQ(message_content_copy_text(ToolResultContent::text("t")), "t");
  EXPECT_EQ(message_content_copy_text(ToolResultContent::blocks({text("b")})), "[1] text\nb");
  EXPECT_EQ(message_content_copy_text(ToolResultContent::image({"image/png", {}, "alt"})), "alt");
  EXPECT_EQ(message_content_copy_text(ToolResultContent::image({"image/png", {}, ""})), "image result (image/png)");
}

TEST(CopyTexts, HistoryPairsResultsWithTheirCalls) {
  Conversation c;
  c.add(entry::UserPrompt{"list"});
  c.message({text("looking"), tool_use("c1")});
  c.call("c1", "shell_exec", R"({"command":" ls "})");
  c.result("c1", "a\nb");
  c.result("orphan", "lost", true);
  c.call("c2", "grep");
  c.add(entry::AssistantError{"boom"});
  c.add(entry::SystemEvent{NoteKind::notice, "note"});
  EXPECT_EQ(history_copy_text(c.state.cards),
            "list\n\n"
            "[1] text\nlooking\n[2] tool use: shell_exec\n\n"
            "ok shell_exec ls\nls\n\na\nb\n\n"
            "error tool\nlost\n\n"
            "pending grep\n\n"
            "error: boom\n\n"
            "system: note");
}

TEST(InstructionFileLabel, RelativeByWholeComponents) {
  ConversationView view;
  view.base_directory = "/work/proj";
  CardRenderContext context;
  context.view = &view;
  struct Row {
    std::string_view path, label;
  };
  const Row rows[] = {
      {"/work/proj/AGENTS.md", "AGENTS.md"},
      {"/work/proj/sub/dir/RULES.md", "sub/dir/RULES.md"},
      {"/work/proj", ""},                            // the base itself
      {"/work/proj/", ""},
      {"/work/project-two/AGENTS.md", "/work/project-two/AGENTS.md"},  // a sibling sharing a prefix
      {"/home/u/.config/AGENTS.md", "/home/u/.config/AGENTS.md"},
  };
  for (const Row& r : rows) EXPECT_EQ(instruction_file_label(context, r.path), r.label) << r.path;
  const std::string control = instruction_file_label(context, "/work/proj/a\x1b[31mb.md");
  EXPECT_EQ(control.find('\x1b'), std::string::npos) << "a control character never reaches the card: " << control;
}

// One wrapped row: its text, the source line it came from, where in it it starts, and the
// width of its decoration prefix.
tui_text::WrappedRow row(std::string text, std::size_t source, std::size_t start = 0, std::size_t decoration = 0) {
  tui_text::WrappedRow r;
  r.spans.push_back(tk::Span{std::move(text), {}});
  r.source_line = source;
  r.start_char = start;
  r.aux = decoration;
  return r;
}

std::string copy(std::span<const tui_text::WrappedRow> lines, SelectionPoint a, SelectionPoint b) {
  return selection_text(selection_ranges(a.line, a.column, b.line, b.column, lines), lines);
}

TEST(Selection, RangesAndTheCopiedText) {
  // Paragraph one wrapped over two rows, an empty line, paragraph two.
  const std::vector<tui_text::WrappedRow> lines = {row("alpha beta", 0), row("  gamma", 0, 11), row("", 1),
                                                   row("délta epsilon", 2)};
  struct Row {
    SelectionPoint a, b;
    std::string text;
    std::string_view why;
  };
  const Row rows[] = {
      {{0, 3}, {0, 3}, "", "equal points select nothing"},
      {{0, 6}, {0, 10}, "beta", "one line"},
      {{0, 10}, {0, 6}, "beta", "the points in either order"},
      {{0, 0}, {1, 7}, "alpha beta gamma", "a soft wrap joins with one space"},
      {{1, 4}, {3, 5}, "mma\n\ndélta", "the blank line in between is kept; characters, not bytes"},
      {{0, 6}, {2, 0}, "beta gamma", "ending at column 0 leaves that line out"},
      {{0, 40}, {3, 5}, "  gamma\n\ndélta", "a start past its line's end starts on the next line"},
  };
  for (const Row& r : rows) EXPECT_EQ(copy(lines, r.a, r.b), r.text) << r.why;

  EXPECT_EQ(selection_ranges(0, 6, 2, 0, lines), (std::vector<SelectionRange>{{0, 6, 10}, {1, 0, 7}}));
  EXPECT_EQ(selection_ranges(0, 6, 3, 1, lines), (std::vector<SelectionRange>{{0, 6, 10}, {1, 0, 7}, {2, 0, 0}, {3, 0, 1}}));

  // A tool card's rows carry their bar as a two-character prefix: it is never copied.
  const std::vector<tui_text::WrappedRow> barred = {row("▏ first", 0, 0, 2), row("▏ second", 1, 0, 2)};
  EXPECT_EQ(copy(barred, {0, 0}, {1, 8}), "first\nsecond");
  EXPECT_EQ(copy(barred, {0, 0}, {0, 1}), "") << "only the bar selected";
}

TEST(Selection, CharacterIndexAtDisplayWidth) {
  const tui_text::WrappedRow wide = row("a日b", 0);
  EXPECT_EQ(char_index_at_width(wide, 0), 0u);
  EXPECT_EQ(char_index_at_width(wide, 1), 1u);
  EXPECT_EQ(char_index_at_width(wide, 2), 1u) << "inside the wide character";
  EXPECT_EQ(char_index_at_width(wide, 3), 2u);
  EXPECT_EQ(char_index_at_width(wide, 9), 3u);
  EXPECT_EQ(char_range_columns(wide, 1, 2), (std::pair<std::size_t, std::size_t>{1, 3}));
}

TEST(BackingText, ByCardKind) {
  Conversation c;
  c.state.project_cwd = "/p";
  c.add(entry::UserPrompt{"hello"});                                                       // 0
  c.add(entry::AgentInstructions{{"/p/AGENTS.md", "/etc/rules.md"}});                      // 1
  c.message({thinking("ponder"), text("para one"), text("\n\npara two"), tool_use("s1")});  // 2
  c.call("s1", "shell_exec", R"({"command":"ls"})");                                       // 3
  c.result("s1", "a.txt\nb.txt");                                                          // 4
  c.call("r1", "file_read");                                                               // 5
  c.result("r1", "one");                                                                   // 6
  c.call("r2", "file_read");                                                               // 7
  c.result("r2", "two", true);                                                             // 8
  c.add(entry::AssistantError{"provider down"});                                          // 9
  c.add(entry::SystemEvent{NoteKind::notice, "Model switched"});                           // 10
  c.add(entry::ContextClear{"/p/plan.md", "summary"});                                     // 11
  c.add(entry::SubagentSpawn{"h1", "explore", "tiny", ""});                                 // 12
  c.add(entry::SymlinkWarning{"/p/link.yaml", "is a symlink"});                             // 13
  c.add(entry::CompactionMarker{"k", "compacted", false, "completed", ""});                 // 14
  c.add(entry::SystemReminder{"todo", reminder_reason("r"), "k", "do the thing"});                           // 15
  c.add(entry::GoalStatus{"g", "Active", "ship it"});                                       // 16

  std::vector<std::string> texts;
  const ConversationView view = c.view();
  for (const CardKey& key : navigation_card_keys(view, {.show_thinking = true, .show_all_reminders = true})) {
    const std::optional<BackingText> b = card_backing_text(view, key, {.show_thinking = true, .show_all_reminders = true});
    texts.push_back(b ? fmt::format("{}|{}", b->lines, b->text) : "-");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "1|hello",
                       "2|AGENTS.md\n/etc/rules.md",
                       "1|ponder",
                       "3|para one\n\npara two",
                       "5|ok shell_exec ls\nls\n\na.txt\nb.txt",
                       "5|ok file_read\none\n\nerror file_read\ntwo",
                       "1|provider down",
                       "1|Model switched",
                       "4|Context cleared.\nPlan file: /p/plan.md\n\nsummary",
                       "3|handle: h1\ntype: explore\nmodel: tiny",
                       "2|/p/link.yaml\nSet daemon.follow_symlinks_for_configs to follow symlinks.",
                       "1|compacted",
                       "1|do the thing",
                       "-",
                   }));
  EXPECT_FALSE(card_backing_text(view, CardKey::entry(99, to_byte(CardKind::UserPrompt)), {})) << "an entry gone";
  EXPECT_FALSE(card_backing_text(view, CardKey::none(), {}));
}

TEST(BackingText, OnlyTheFocusedCardWhileNavigating) {
  Conversation c;
  c.add(entry::UserPrompt{"hello"});
  c.state.navigation_selected = CardKey::entry(0, to_byte(CardKind::UserPrompt));
  EXPECT_FALSE(focused_card_backing_text(c.state, {}));
  c.state.navigation_active = true;
  EXPECT_EQ(focused_card_backing_text(c.state, {}), (BackingText{"hello", 1}));
}

}  // namespace
}  // namespace ow::cli::tui
