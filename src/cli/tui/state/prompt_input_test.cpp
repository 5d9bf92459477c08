#include "cli/tui/state/prompt_input.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/tui/state/references.hpp"
#include "cli/tui/state/text_edit_keys.hpp"
#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui {
namespace {

using ow::tui::Buffer;
using ow::tui::CursorMove;
using ow::tui::Rect;
using ow::tui::TextPosition;

const tui_theme::Theme& theme() {
  static const auto t = tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return t;
}

std::filesystem::path snap(const std::string& name) {
  return std::filesystem::path(OW_SOURCE_DIR) / "src/cli/tui/state/testdata" / (name + ".snap");
}

PromptInput with_text(const std::string& text) {
  PromptInput p;
  p.replace_with(text);
  return p;
}

// Draws into a fresh buffer of the area's size.
Buffer draw(PromptInput& p, Rect area, PromptRenderMode mode = PromptRenderMode::Normal,
            const std::vector<ReferenceSpan>& spans = {}) {
  Buffer buffer(area);
  p.render_prompt_input(area, buffer, theme(), true, spans, mode);
  return buffer;
}

std::string row_text(const Buffer& b, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = b.area().x; x < b.area().right(); ++x) out += b.at(x, y).symbol.view();
  return out;
}

TEST(PromptInput, EmptyPrompt) {
  PromptInput p;
  EXPECT_EQ(p.visual_row_count(10), 1);
  EXPECT_EQ(p.preferred_height(10, 5), 1);
  EXPECT_EQ(p.preferred_height(10, 0), 0);
  EXPECT_EQ(p.full_copy_text(), std::nullopt);
  EXPECT_TRUE(p.is_empty());
  p.insert_str("\n");
  p.move_cursor_extending(CursorMove::Back, false);
  p.text_area_mut().delete_next_char();
  EXPECT_EQ(p.text(), "");
  p.move_cursor_extending(CursorMove::Jump(0, 0), false);
  EXPECT_TRUE(p.is_empty());
}

TEST(PromptInput, WrapAndVisualCursor) {
  struct Row {
    std::string text;
    std::uint16_t width;
    TextPosition cursor;
    std::uint16_t rows;
    std::pair<std::size_t, std::size_t> visual;
  };
  const Row rows[] = {
      {"abcde", 5, {0, 5}, 1, {0, 5}},          // exactly w cells: one row
      {"abcdef", 5, {0, 5}, 2, {0, 5}},         // the end of a row shows there, not on the next
      {"abcdef", 5, {0, 6}, 2, {1, 1}},
      {"\u754c", 1, {0, 1}, 1, {0, 2}},         // wider than the box: alone, overflowing
      {"a\u754cb", 2, {0, 2}, 3, {1, 2}},       // "a" | "界" | "b"
      {"x\n", 5, {1, 0}, 2, {1, 0}},
      {"ab\ncdefgh", 3, {1, 4}, 3, {2, 1}},      // row_starts: 0, 1
      {"abc", 0, {0, 3}, 3, {2, 1}},            // width 0 wraps as 1
  };
  for (const auto& r : rows) {
    PromptInput p = with_text(r.text);
    p.move_cursor_extending(CursorMove::Jump(static_cast<std::uint16_t>(r.cursor.row),
                                             static_cast<std::uint16_t>(r.cursor.col)),
                            false);
    EXPECT_EQ(p.visual_row_count(r.width), r.rows) << r.text << " @" << r.width;
    EXPECT_EQ(p.visual_cursor(r.width), r.visual) << r.text << " @" << r.width;
  }
}

TEST(PromptInput, PreferredHeightGivesAColumnToTheScrollbar) {
  const PromptInput p = with_text(std::string(400, 'a'));  // 10 rows at 40, 11 at 39
  EXPECT_EQ(p.preferred_height(40, 10), 10);
  EXPECT_EQ(p.preferred_height(40, 6), 6);
  EXPECT_EQ(p.preferred_height(40, 9), 9);
  EXPECT_TRUE(p.needs_scrollbar(40, 9));
  EXPECT_EQ(p.text_width_for(40, 9), 39);
  EXPECT_EQ(p.text_width_for(40, 10), 40);
  EXPECT_FALSE(p.needs_scrollbar(40, 0));
}

TEST(PromptInput, WrapCacheKeepsTwoWidths) {
  PromptInput p = with_text("some text");
  p.prewarm_layout(40);
  EXPECT_EQ(p.cached_layout_widths(), (std::array<std::optional<std::uint16_t>, 2>{40, 39}));
  p.visual_row_count(39);  // a hit changes nothing
  EXPECT_EQ(p.cached_layout_widths(), (std::array<std::optional<std::uint16_t>, 2>{40, 39}));
  p.visual_row_count(20);  // a third width drops the older
  EXPECT_EQ(p.cached_layout_widths(), (std::array<std::optional<std::uint16_t>, 2>{39, 20}));
  p.insert_str("!");
  EXPECT_EQ(p.cached_layout_widths(), (std::array<std::optional<std::uint16_t>, 2>{}));
  p.visual_row_count(40);  // a text change empties both slots on the next fill
  EXPECT_EQ(p.cached_layout_widths(), (std::array<std::optional<std::uint16_t>, 2>{40, std::nullopt}));
}

TEST(PromptInput, InsertionsRaiseTheRevisionOnlyOnChange) {
  PromptInput p;
  p.set_picker_scratch(true);
  EXPECT_FALSE(p.insert_str(""));
  EXPECT_TRUE(p.picker_scratch());
  EXPECT_EQ(p.revision(), 0u);
  EXPECT_TRUE(p.insert_str("a"));
  EXPECT_FALSE(p.picker_scratch());
  EXPECT_EQ(p.revision(), 1u);
  // An empty paste changes nothing and leaves no sidecar behind.
  EXPECT_FALSE(p.insert_paste("", 0));
  EXPECT_TRUE(p.paste_sidecars().sidecars().empty());
  p.replace_with("x");
  EXPECT_EQ(p.revision(), 2u);
  EXPECT_EQ(p.cursor(), (TextPosition{0, 1}));
  EXPECT_FALSE(p.text_area_mut().undo());  // a replacement leaves no undo history
}

TEST(PromptInput, PasteAtTheThresholdComesBackByteForByte) {
  const std::string paste = "line one\r\n\tcol\u00e9\r\n\u754c end";
  PromptInput p;
  ASSERT_TRUE(p.insert_paste(paste, paste.size()));
  EXPECT_EQ(p.text(), paste_marker(1));
  EXPECT_EQ(p.display_text(), "[Pasted #1 \u00b7 3 lines]");
  EXPECT_EQ(p.expanded_text(), paste);
  EXPECT_EQ(p.full_copy_text(), paste);

  PromptInput below;
  ASSERT_TRUE(below.insert_paste(paste, paste.size() + 1));
  EXPECT_TRUE(below.paste_sidecars().sidecars().empty());
  EXPECT_EQ(below.expanded_text(), "line one\r\n\tcol\u00e9\r\n\u754c end");
}

TEST(PromptInput, FiveMebibytePasteIsOnePlaceholderRow) {
  std::string paste;
  paste.reserve(5u << 20);
  while (paste.size() < (5u << 20)) paste += "0123456789abcde\n";
  paste.resize(5u << 20);
  PromptInput p;
  ASSERT_TRUE(p.insert_paste(paste, 10000));
  EXPECT_EQ(p.visual_row_count(80), 1);
  EXPECT_EQ(p.preferred_height(80, 8), 1);
  const auto expanded = p.expanded_text();
  EXPECT_EQ(expanded.size(), 5242880u);
  EXPECT_EQ(expanded, paste);
}

TEST(PromptInput, SelectedCopyWidensToWholeMarkers) {
  PromptInput p;
  p.insert_str("ab");
  p.insert_paste("PASTED\nTEXT", 0);
  p.insert_str("cd\nef");
  // From inside the marker (column 5) to after "c".
  p.move_cursor_extending(CursorMove::Jump(0, 5), false);
  p.move_cursor_extending(CursorMove::Jump(0, 14), true);
  EXPECT_EQ(p.selected_copy_text(), "PASTED\nTEXTc");
  // Over two lines, ending inside nothing.
  p.move_cursor_extending(CursorMove::Jump(0, 1), false);
  p.move_cursor_extending(CursorMove::Jump(1, 1), true);
  EXPECT_EQ(p.selected_copy_text(), "bPASTED\nTEXTcd\ne");
  // From "b" to the middle of the marker: the end widens to its end.
  p.move_cursor_extending(CursorMove::Jump(0, 1), false);
  p.move_cursor_extending(CursorMove::Jump(0, 4), true);
  EXPECT_EQ(p.selected_copy_text(), "bPASTED\nTEXT");
  p.move_cursor_extending(CursorMove::Jump(0, 4), true);  // extending again keeps the anchor
  EXPECT_EQ(p.selection_range()->first, (TextPosition{0, 1}));
  EXPECT_TRUE(p.take_selection());
  EXPECT_EQ(p.selected_copy_text(), std::nullopt);
  EXPECT_FALSE(p.take_selection());
}

TEST(PromptInput, ReplaceTokenRangeRefusals) {
  struct Row {
    std::size_t row, start, end;
    std::string candidate, insertion;
    bool accepted;
    std::string text_after;
  };
  const std::string m = paste_marker(1);
  const Row rows[] = {
      {0, 0, 4, "@src/main", "@src/main.rs", true, "@src/main.rs " + m},
      {0, 0, 4, "@src", "@src/x", false, ""},           // the token already is the candidate
      {0, 3, 6, "x", "y", false, ""},                   // overlaps the marker at [5, 16)
      {0, 5, 5, "q", "z", true, "@src z" + m},          // touching its start is no overlap
      {0, 5, 5, "", "z", false, ""},                    // an empty range already is ""
      {0, 0, 1, "@", m, false, ""},                     // a marker in the insertion
      {1, 0, 0, "", "a", false, ""},                    // no such line
      {0, 4, 3, "", "a", false, ""},                    // end before start
      {0, 0, 40, "", "a", false, ""},                   // past the line end
  };
  for (const auto& r : rows) {
    PromptInput p;
    p.insert_str("@src ");
    p.insert_paste("big", 0);
    const auto before = p.revision();
    p.set_picker_scratch(true);
    EXPECT_EQ(p.replace_token_range(r.row, r.start, r.end, r.candidate, r.insertion), r.accepted) << r.insertion;
    if (r.accepted) {
      EXPECT_EQ(p.text(), r.text_after);
      EXPECT_EQ(p.cursor(), (TextPosition{r.row, r.start + ow::tui::count_chars(r.insertion)}));
      EXPECT_EQ(p.revision(), before + 1);
      EXPECT_FALSE(p.picker_scratch());
    } else {
      EXPECT_EQ(p.text(), "@src " + m);
      EXPECT_EQ(p.revision(), before);
      EXPECT_TRUE(p.picker_scratch());
    }
  }
}

TEST(PromptInput, MoveCursorVisualFollowsRowsAndReportsEdges) {
  PromptInput p = with_text("abcdefgh");
  // Before any draw there is no width: the move goes straight to the text area.
  EXPECT_EQ(p.move_cursor_visual(CursorMove::Up), VisualMoveResult::Moved);
  draw(p, Rect{0, 0, 4, 3});  // rows "abcd" "efgh"
  p.move_cursor_extending(CursorMove::Jump(0, 6), false);
  EXPECT_EQ(p.move_cursor_visual(CursorMove::Up), VisualMoveResult::Moved);
  EXPECT_EQ(p.cursor().col, 2u);
  EXPECT_EQ(p.move_cursor_visual(CursorMove::Up), VisualMoveResult::Unchanged);
  EXPECT_TRUE(p.move_cursor_to_end());
  EXPECT_FALSE(p.move_cursor_to_end());
}

TEST(PromptInput, TextPositionAtPointMatchesTheColumnMap) {
  PromptInput p;
  p.insert_str("a");
  p.insert_paste("xx", 0);  // placeholder "[Pasted #1 · 1 lines]", 21 cells
  p.insert_str("\u754cb\nrow1\nrow2\nrow3");
  // Width 10: line 0 "a[Pasted #1 · 1 lines]界b" (25 cells) wraps in 3 rows, then rows 1..3.
  EXPECT_FALSE(p.text_position_at_point(0, 0));  // nothing drawn yet
  p.move_cursor_extending(CursorMove::Jump(3, 4), false);
  draw(p, Rect{2, 1, 11, 3});  // 6 rows > 3: the text column is 10 wide, scrolled by 3
  ASSERT_EQ(p.last_text_rect(), (Rect{2, 1, 10, 3}));
  struct Row {
    std::uint16_t x, y;
    TextPosition expected;
  };
  const Row rows[] = {
      {2, 1, {1, 0}},    // the first shown row is visual row 3: "row1"
      {5, 2, {2, 3}},
      {40, 3, {3, 4}},   // right of the text: the end of the line
      {0, 0, {1, 0}},    // left of and above the rectangle clamp to its corner
      {2, 9, {3, 4}},    // below the last row: the end of the last line
  };
  for (const auto& r : rows) EXPECT_EQ(p.text_position_at_point(r.x, r.y), r.expected) << r.x << "," << r.y;

  // Unscrolled, over the placeholder and the wide character.
  p.move_cursor_extending(CursorMove::Jump(0, 0), false);
  draw(p, Rect{2, 1, 11, 3});
  const auto [display, map] = p.paste_sidecars().display_line_with_columns(p.lines()[0]);
  const Row unscrolled[] = {
      {2, 1, {0, map[0]}},         // before "a"
      {3, 1, {0, map[1]}},         // before the placeholder
      {4, 1, {0, map[2]}},         // inside it: just after the marker
      {5, 3, {0, map[23]}},        // row 2 starts at cell 20; cell 23 is inside the wide char
      {7, 3, {0, map[25]}},        // the row's end: after "b"
      {3, 3, {0, map[21]}},        // row 2 column 1
  };
  for (const auto& r : unscrolled) EXPECT_EQ(p.text_position_at_point(r.x, r.y), r.expected) << r.x << "," << r.y;
  EXPECT_EQ(map[2], 12u);
  EXPECT_EQ(map[23], 12u);
  EXPECT_EQ(map[25], 14u);
  EXPECT_TRUE(p.move_cursor_to_point(4, 1));
  EXPECT_EQ(p.cursor(), (TextPosition{0, 12}));
  EXPECT_TRUE(p.anchor_selection_at_point(2, 1));
  EXPECT_TRUE(p.extend_selection_to_point(4, 2));
  EXPECT_FALSE(p.extend_selection_to_point(4, 2));
}

TEST(PromptInput, ScrollbarPressesOnTheTrackEnds) {
  std::string text;
  for (int i = 0; i < 12; ++i) text += (i ? "\n" : "") + std::string("line") + std::to_string(i);
  struct Row {
    std::uint16_t pointer;
    std::size_t line;
    std::size_t col;
  };
  const Row rows[] = {
      {4, 0, 5},    // first track cell: Top keeps the column where the line allows
      {3, 0, 5},    // above the track: the same
      {8, 11, 5},   // last track cell: Bottom
      {6, 5, 5},    // (12 - 1) * 2 / 4 = 5, the end of that line
  };
  for (const auto& r : rows) {
    PromptInput p = with_text(text);
    p.move_cursor_extending(CursorMove::Jump(3, 5), false);
    EXPECT_TRUE(p.move_cursor_to_scroll_fraction(r.pointer, 4, 5));
    EXPECT_EQ(p.cursor(), (TextPosition{r.line, r.col})) << r.pointer;
  }
}

TEST(PromptInput, ScrollbarThumbHeight) {
  struct Row {
    std::size_t track, total, thumb;
  };
  const Row rows[] = {{5, 12, 2}, {5, 0, 1}, {5, 100, 1}, {5, 5, 5}, {4, 3, 4}, {1, 1, 1}};
  for (const auto& r : rows) EXPECT_EQ(scrollbar_thumb_height(r.track, r.total), r.thumb) << r.track << "/" << r.total;
}

// ---- golden screens ----------------------------------------------------------------------------

std::string twelve_rows() {
  std::string text;
  for (int i = 0; i < 12; ++i) text += (i ? "\n" : "") + std::string("row") + std::to_string(i);
  return text;
}

TEST(PromptInputScreen, ScrolledBoxShowsTheCursorRow) {
  struct Row {
    std::uint16_t cursor_row;
    std::string first_shown, last_shown, snapshot;
    std::size_t thumb_top;
  };
  // Thumb: 5 * 5 / 12 = 2 rows; top = min(3, min(7, scroll) * 3 / 7).
  const Row rows[] = {
      {11, "row7", "row11", "prompt_scroll_bottom", 3},
      {2, "row0", "row4", "prompt_scroll_top", 0},
  };
  for (const auto& r : rows) {
    PromptInput p = with_text(twelve_rows());
    p.move_cursor_extending(CursorMove::Jump(r.cursor_row, 0), false);
    const Buffer b = draw(p, Rect{0, 0, 8, 5});
    EXPECT_TRUE(row_text(b, 0).starts_with(r.first_shown));
    EXPECT_TRUE(row_text(b, 4).starts_with(r.last_shown));
    for (std::uint16_t y = 0; y < 5; ++y) {
      const bool thumb = y >= r.thumb_top && y < r.thumb_top + 2;
      EXPECT_EQ(b.at(7, y).symbol.view(), thumb ? "\u2588" : "\u2502") << r.snapshot << " row " << y;
    }
    EXPECT_TRUE(ow::tui::testing::matches_snapshot(b, snap(r.snapshot)));
  }
}

TEST(PromptInputScreen, SoftWrapWithADoubleWidthCharacter) {
  for (std::uint16_t width : {1, 2, 40}) {
    PromptInput p = with_text("ab\u754cc");
    const std::uint16_t height = width == 40 ? 1 : 4;
    // The plain form keeps a column back, so the text column is `width`.
    Buffer b(Rect{0, 0, static_cast<std::uint16_t>(width + 1), height});
    p.render_prompt_input_plain(b.area(), b, theme(), true, {});
    EXPECT_TRUE(ow::tui::testing::matches_snapshot(b, snap("prompt_wrap_" + std::to_string(width))));
  }
}

TEST(PromptInputScreen, Modes) {
  const std::pair<PromptRenderMode, std::string> rows[] = {
      {PromptRenderMode::LocalCommand, "prompt_mode_local"},
      {PromptRenderMode::SharedCommand, "prompt_mode_shared"},
      {PromptRenderMode::Slash, "prompt_mode_slash"},
  };
  for (const auto& [mode, name] : rows) {
    PromptInput p = with_text(mode == PromptRenderMode::Slash ? "/help me" : "ls -la");
    const Buffer b = draw(p, Rect{0, 0, 12, 2}, mode);
    EXPECT_TRUE(ow::tui::testing::matches_snapshot(b, snap(name)));
  }
  PromptInput local = with_text("ls");
  const Buffer b = draw(local, Rect{0, 0, 12, 2}, PromptRenderMode::LocalCommand);
  EXPECT_EQ(row_text(b, 0), "! ls        ");
  EXPECT_EQ(local.last_text_rect(), (Rect{2, 0, 10, 2}));
  PromptInput slash = with_text("/x");
  const Buffer s = draw(slash, Rect{0, 0, 6, 1}, PromptRenderMode::Slash);
  EXPECT_EQ(s.at(0, 0).fg, *theme().resolve(tui_theme::ThemeToken::slash_mode_foreground).fg);
}

TEST(PromptInputScreen, SelectionOverAPlaceholder) {
  PromptInput p;
  p.insert_str("go ");
  p.insert_paste("a\nb", 0);
  p.insert_str(" now");
  p.move_cursor_extending(CursorMove::Jump(0, 1), false);
  p.move_cursor_extending(CursorMove::Jump(0, 15), true);  // "o " and the whole marker
  const Buffer b = draw(p, Rect{0, 0, 30, 1});
  EXPECT_EQ(row_text(b, 0), "go [Pasted #1 \u00b7 2 lines] now  ");
  EXPECT_TRUE(ow::tui::testing::matches_snapshot(b, snap("prompt_selection_placeholder")));
}

TEST(PromptInputScreen, ReferenceSpans) {
  const std::string line = "\u00e9 @skill:x @src/a.rs @gone.rs @m:gpt-5(high)";
  PromptInput p = with_text(line);
  const auto spans = prompt_reference_spans(p.lines(), {"src/a.rs"}, {"x"}, {}, {"gpt-5"}, {});
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0], (ReferenceSpan{0, 2, 10, true}));  // characters: "é" counts one column
  EXPECT_EQ(spans[1], (ReferenceSpan{0, 11, 20, true}));
  EXPECT_EQ(spans[2], (ReferenceSpan{0, 21, 29, false}));
  EXPECT_EQ(spans[3], (ReferenceSpan{0, 30, 44, true}));
  const Buffer b = draw(p, Rect{0, 0, 46, 1}, PromptRenderMode::Normal, spans);
  const auto resolved = theme().to_style(tui_theme::ThemeToken::prompt_reference_resolved);
  const auto unresolved = theme().to_style(tui_theme::ThemeToken::prompt_reference_unresolved);
  EXPECT_EQ(b.at(2, 0).fg, *resolved.fg);
  EXPECT_EQ(b.at(21, 0).fg, *unresolved.fg);
  EXPECT_NE(b.at(10, 0).fg, *resolved.fg);
  EXPECT_TRUE(ow::tui::testing::matches_snapshot(b, snap("prompt_reference_spans")));
}

// ---- the text-edit key map ---------------------------------------------------------------------

ow::tui::Input key(ow::tui::InputKey k, bool ctrl = false, bool alt = false, bool shift = false) {
  return ow::tui::Input{k, ctrl, alt, shift};
}
ow::tui::Input chr(char c, bool ctrl = false, bool alt = false) { return key(ow::tui::InputKey::character(c), ctrl, alt); }

TEST(TextEditKeys, ResultCodes) {
  using K = ow::tui::InputKeyKind;
  struct Row {
    const char* name;
    std::string text;
    TextPosition cursor;
    ow::tui::Input input;
    std::uint8_t code;
    std::string text_after;
    TextPosition cursor_after;
  };
  const Row rows[] = {
      {"ctrl+w at start", "ab cd", {0, 0}, chr('w', true), kTextEditNothing, "ab cd", {0, 0}},
      {"ctrl+w", "ab cd", {0, 5}, chr('w', true), kTextEditChanged, "ab ", {0, 3}},
      {"alt+backspace", "ab cd", {0, 5}, key(K::Backspace, false, true), kTextEditChanged, "ab ", {0, 3}},
      {"ctrl+alt+backspace", "ab cd", {0, 5}, key(K::Backspace, true, true), kTextEditNothing, "ab cd", {0, 5}},
      {"ctrl+k", "ab cd", {0, 2}, chr('k', true), kTextEditChanged, "ab", {0, 2}},
      {"ctrl+u", "ab cd", {0, 2}, chr('u', true), kTextEditChanged, " cd", {0, 0}},
      {"alt+d", "ab cd", {0, 0}, chr('d', false, true), kTextEditChanged, " cd", {0, 0}},
      {"up on the first row", "ab\ncd", {0, 1}, key(K::Up), kTextEditEdge, "ab\ncd", {0, 1}},
      {"down on the last row", "ab\ncd", {1, 1}, key(K::Down), kTextEditEdge, "ab\ncd", {1, 1}},
      {"shift+up on the first row", "ab\ncd", {0, 1}, key(K::Up, false, false, true), kTextEditMoved, "ab\ncd", {0, 1}},
      {"up", "ab\ncd", {1, 1}, key(K::Up), kTextEditMoved, "ab\ncd", {0, 1}},
      {"ctrl+alt+b", "ab cd\nef", {1, 1}, chr('b', true, true), kTextEditMoved, "ab cd\nef", {0, 1}},
      {"alt+b", "ab cd", {0, 5}, chr('b', false, true), kTextEditMoved, "ab cd", {0, 3}},
      {"ctrl+a", "ab cd", {0, 4}, chr('a', true), kTextEditMoved, "ab cd", {0, 0}},
      {"ctrl+e", "ab cd", {0, 1}, chr('E', true), kTextEditMoved, "ab cd", {0, 5}},
      {"ctrl+left", "ab cd", {0, 5}, key(K::Left, true), kTextEditMoved, "ab cd", {0, 3}},
      {"ctrl+alt+left", "ab cd", {0, 5}, key(K::Left, true, true), kTextEditNothing, "ab cd", {0, 5}},
      {"alt+up goes to the widget", "ab\ncd", {1, 1}, key(K::Up, false, true), kTextEditNothing, "ab\ncd", {1, 1}},
      {"ctrl+home is the widget's", "ab\ncd", {1, 1}, key(K::Home, true), kTextEditNothing, "ab\ncd", {1, 1}},
      {"ctrl+alt+end", "ab\ncd", {0, 0}, key(K::End, true, true), kTextEditMoved, "ab\ncd", {1, 0}},
      {"typing", "ab", {0, 2}, chr('x'), kTextEditChanged, "abx", {0, 3}},
      {"ctrl+x is not listed", "ab", {0, 2}, chr('x', true), kTextEditNothing, "ab", {0, 2}},
  };
  for (const auto& r : rows) {
    PromptInput p = with_text(r.text);
    p.move_cursor_extending(CursorMove::Jump(static_cast<std::uint16_t>(r.cursor.row),
                                             static_cast<std::uint16_t>(r.cursor.col)),
                            false);
    p.set_picker_scratch(true);
    const auto before = p.revision();
    EXPECT_EQ(apply_text_edit_key(p, r.input), r.code) << r.name;
    EXPECT_EQ(p.text(), r.text_after) << r.name;
    EXPECT_EQ(p.cursor(), r.cursor_after) << r.name;
    EXPECT_EQ(p.revision(), before + (r.code == kTextEditChanged ? 1 : 0)) << r.name;
    EXPECT_EQ(p.picker_scratch(), r.code != kTextEditChanged) << r.name;
  }
}

TEST(TextEditKeys, ShiftUpAnchorsASelection) {
  PromptInput p = with_text("ab\ncd");
  EXPECT_EQ(apply_text_edit_key(p, key(ow::tui::InputKeyKind::Up, false, false, true)), kTextEditMoved);
  EXPECT_TRUE(p.selection_range());
}

TEST(TextEditKeys, UpAndDownFollowWrappedRowsOnceDrawn) {
  PromptInput p = with_text("abcdefgh");
  draw(p, Rect{0, 0, 4, 2});
  EXPECT_EQ(apply_text_edit_key(p, key(ow::tui::InputKeyKind::Up)), kTextEditMoved);
  EXPECT_EQ(p.cursor(), (TextPosition{0, 4}));
  EXPECT_EQ(apply_text_edit_key(p, key(ow::tui::InputKeyKind::Up)), kTextEditEdge);
}

}  // namespace
}  // namespace ow::cli::tui
