#include "tui_kit/widgets/text_area.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ow::tui {

void PrintTo(const TextPosition& p, std::ostream* os) { *os << "(" << p.row << ", " << p.col << ")"; }

namespace {

using Lines = std::vector<std::string>;

TextArea make(Lines lines, TextPosition cursor = {}, std::optional<TextPosition> anchor = std::nullopt) {
  TextArea area(std::move(lines));
  if (anchor) {
    area.move_cursor(CursorMove::Jump(static_cast<std::uint16_t>(anchor->row), static_cast<std::uint16_t>(anchor->col)));
    area.start_selection();
  }
  area.move_cursor(CursorMove::Jump(static_cast<std::uint16_t>(cursor.row), static_cast<std::uint16_t>(cursor.col)));
  EXPECT_EQ(area.cursor(), cursor) << "the fixture's cursor is outside its text";
  return area;
}

TEST(TextArea, StartsWithOneLineAndKeepsLinesValid) {
  EXPECT_EQ(TextArea().lines(), Lines{""});
  EXPECT_EQ(TextArea(Lines{}).lines(), Lines{""});
  EXPECT_EQ(TextArea(Lines{"a\nb", "c\xff"}).lines(), (Lines{"a", "b", "c\uFFFD"}));
}

struct MoveRow {
  const char* name;
  Lines lines;
  TextPosition from;
  CursorMove move;
  TextPosition to;
};

TEST(TextArea, Moves) {
  const Lines words{"foo.bar  baz"};
  const Lines paragraphs{"a", "b", "", " \t", "c", "d"};
  const MoveRow rows[] = {
      {"forward", {"ab"}, {0, 0}, CursorMove::Forward, {0, 1}},
      {"forward over a line end", {"ab", "c"}, {0, 2}, CursorMove::Forward, {1, 0}},
      {"forward at the end of the text", {"ab"}, {0, 2}, CursorMove::Forward, {0, 2}},
      {"back over a line start", {"ab", "c"}, {1, 0}, CursorMove::Back, {0, 2}},
      {"back at the start", {"ab"}, {0, 0}, CursorMove::Back, {0, 0}},
      {"down clamps the column", {"abcdef", "ab"}, {0, 5}, CursorMove::Down, {1, 2}},
      {"up keeps the column", {"abcdef", "ab"}, {1, 2}, CursorMove::Up, {0, 2}},
      {"up on the first line", {"abc", "d"}, {0, 2}, CursorMove::Up, {0, 2}},
      {"down on the last line", {"abc", "d"}, {1, 1}, CursorMove::Down, {1, 1}},
      {"head", {"héllo"}, {0, 3}, CursorMove::Head, {0, 0}},
      {"end counts characters", {"héllo"}, {0, 1}, CursorMove::End, {0, 5}},
      {"top keeps the column", {"abcdef", "x", "abcdef"}, {2, 4}, CursorMove::Top, {0, 4}},
      {"top clamps the column", {"ab", "x", "abcdef"}, {2, 4}, CursorMove::Top, {0, 2}},
      {"bottom keeps the column", {"abcdef", "x", "abcdef"}, {0, 3}, CursorMove::Bottom, {2, 3}},
      {"bottom clamps the column", {"abcdef", "x"}, {0, 3}, CursorMove::Bottom, {1, 1}},
      {"word forward stops at punctuation", words, {0, 0}, CursorMove::WordForward, {0, 3}},
      {"word forward leaves punctuation", words, {0, 3}, CursorMove::WordForward, {0, 4}},
      {"word forward over spaces", words, {0, 4}, CursorMove::WordForward, {0, 9}},
      {"word forward at the last word", words, {0, 9}, CursorMove::WordForward, {0, 12}},
      {"word forward onto the next line", {"foo ", "  bar"}, {0, 1}, CursorMove::WordForward, {1, 2}},
      {"word forward over cjk", {"中文 字"}, {0, 0}, CursorMove::WordForward, {0, 3}},
      {"cjk and latin letters are one word", {"中文ab_1 x"}, {0, 0}, CursorMove::WordForward, {0, 7}},
      {"word end", words, {0, 0}, CursorMove::WordEnd, {0, 3}},
      {"word end of punctuation", words, {0, 3}, CursorMove::WordEnd, {0, 4}},
      {"word end from inside a word", words, {0, 5}, CursorMove::WordEnd, {0, 7}},
      {"word end over spaces", words, {0, 7}, CursorMove::WordEnd, {0, 12}},
      {"word end onto the next line", {"foo ", " bar"}, {0, 3}, CursorMove::WordEnd, {1, 4}},
      {"word back", words, {0, 12}, CursorMove::WordBack, {0, 9}},
      {"word back over spaces", words, {0, 9}, CursorMove::WordBack, {0, 4}},
      {"word back onto punctuation", words, {0, 4}, CursorMove::WordBack, {0, 3}},
      {"word back to the start", words, {0, 3}, CursorMove::WordBack, {0, 0}},
      {"word back onto the line above", {"foo bar", "  x"}, {1, 2}, CursorMove::WordBack, {0, 4}},
      {"word back over cjk", {"ab 中文"}, {0, 5}, CursorMove::WordBack, {0, 3}},
      {"word back at the start", words, {0, 0}, CursorMove::WordBack, {0, 0}},
      {"paragraph forward over blank lines", paragraphs, {0, 1}, CursorMove::ParagraphForward, {4, 0}},
      {"paragraph forward from a blank line", paragraphs, {2, 0}, CursorMove::ParagraphForward, {4, 0}},
      {"paragraph forward in the last one", paragraphs, {4, 0}, CursorMove::ParagraphForward, {5, 1}},
      {"paragraph back to its own start", paragraphs, {5, 1}, CursorMove::ParagraphBack, {4, 0}},
      {"paragraph back over blank lines", paragraphs, {4, 0}, CursorMove::ParagraphBack, {0, 0}},
      {"paragraph back from a blank line", paragraphs, {3, 1}, CursorMove::ParagraphBack, {0, 0}},
      {"paragraph back from inside its first line", paragraphs, {4, 1}, CursorMove::ParagraphBack, {4, 0}},
      {"jump", {"abc", "def"}, {0, 0}, CursorMove::Jump(1, 2), {1, 2}},
      {"jump clamps to the end", {"abc", "中文"}, {0, 0}, CursorMove::Jump(65535, 65535), {1, 2}},
      {"jump clamps the column", {"abc", "de"}, {1, 0}, CursorMove::Jump(0, 9), {0, 3}},
  };
  for (const MoveRow& row : rows) {
    TextArea area = make(row.lines, row.from);
    area.move_cursor(row.move);
    EXPECT_EQ(area.cursor(), row.to) << row.name;
    EXPECT_EQ(area.lines(), row.lines) << row.name;
  }
}

TEST(TextArea, MovesKeepTheSelectionAnchor) {
  TextArea area = make({"abc", "def"}, {1, 1}, TextPosition{0, 2});
  EXPECT_EQ(area.selection_range(), std::make_pair(TextPosition{0, 2}, TextPosition{1, 1}));
  area.move_cursor(CursorMove::Top);
  EXPECT_EQ(area.selection_range(), std::make_pair(TextPosition{0, 1}, TextPosition{0, 2}));
  area.move_cursor(CursorMove::Jump(0, 2));
  EXPECT_EQ(area.selection_range(), std::make_pair(TextPosition{0, 2}, TextPosition{0, 2}));
  area.cancel_selection();
  EXPECT_EQ(area.selection_range(), std::nullopt);
}

struct EditRow {
  const char* name;
  Lines lines;
  TextPosition cursor;
  std::optional<TextPosition> anchor;
  std::function<bool(TextArea&)> edit;
  bool changed;
  Lines after;
  TextPosition cursor_after;
};

TEST(TextArea, Edits) {
  const auto backspace = [](TextArea& a) { return a.delete_char(); };
  const auto del = [](TextArea& a) { return a.delete_next_char(); };
  const auto word = [](TextArea& a) { return a.delete_word(); };
  const auto next_word = [](TextArea& a) { return a.delete_next_word(); };
  const auto to_end = [](TextArea& a) { return a.delete_line_by_end(); };
  const auto to_head = [](TextArea& a) { return a.delete_line_by_head(); };
  const auto tab = [](TextArea& a) { return a.insert_tab(); };
  const auto str = [](std::string s) { return [s](TextArea& a) { return a.insert_str(s); }; };
  const auto chr = [](char32_t c) { return [c](TextArea& a) { return a.insert_char(c); }; };
  const EditRow rows[] = {
      {"backspace at the start", {"ab"}, {0, 0}, {}, backspace, false, {"ab"}, {0, 0}},
      {"backspace a multi-byte character", {"héllo"}, {0, 2}, {}, backspace, true, {"hllo"}, {0, 1}},
      {"backspace joins the line above", {"ab", "cd"}, {1, 0}, {}, backspace, true, {"abcd"}, {0, 2}},
      {"delete joins the line below", {"ab", "cd"}, {0, 2}, {}, del, true, {"abcd"}, {0, 2}},
      {"delete at the end", {"ab"}, {0, 2}, {}, del, false, {"ab"}, {0, 2}},
      {"delete word at the start", {"ab"}, {0, 0}, {}, word, false, {"ab"}, {0, 0}},
      {"delete word with the spaces after it", {"foo bar  "}, {0, 9}, {}, word, true, {"foo "}, {0, 4}},
      {"delete word stops at punctuation", {"a.bc"}, {0, 4}, {}, word, true, {"a."}, {0, 2}},
      {"delete word stops at the line start", {"ab", "   x"}, {1, 3}, {}, word, true, {"ab", "x"}, {1, 0}},
      {"delete word joins the line above", {"ab", "cd"}, {1, 0}, {}, word, true, {"abcd"}, {0, 2}},
      {"delete next word", {"foo bar.x"}, {0, 3}, {}, next_word, true, {"foo.x"}, {0, 3}},
      {"delete next word stops at the line end", {"ab  ", "cd"}, {0, 2}, {}, next_word, true, {"ab", "cd"}, {0, 2}},
      {"delete next word joins the line below", {"ab", "cd"}, {0, 2}, {}, next_word, true, {"abcd"}, {0, 2}},
      {"delete next word at the end", {"ab"}, {0, 2}, {}, next_word, false, {"ab"}, {0, 2}},
      {"delete to the line end", {"abcdef", "x"}, {0, 2}, {}, to_end, true, {"ab", "x"}, {0, 2}},
      {"delete to the line end at its end", {"ab", "x"}, {0, 2}, {}, to_end, true, {"abx"}, {0, 2}},
      {"delete to the line head", {"x", "abcdef"}, {1, 2}, {}, to_head, true, {"x", "cdef"}, {1, 0}},
      {"delete to the line head at its head", {"x", "ab"}, {1, 0}, {}, to_head, true, {"xab"}, {0, 1}},
      {"insert a character", {"ac"}, {0, 1}, {}, chr(U'中'), true, {"a中c"}, {0, 2}},
      {"insert a surrogate", {""}, {0, 0}, {}, chr(0xD800), true, {"\uFFFD"}, {0, 1}},
      {"insert a line feed character", {"ab"}, {0, 1}, {}, chr(U'\n'), true, {"a", "b"}, {1, 0}},
      {"insert a newline", {"abcd"}, {0, 2}, {}, [](TextArea& a) { return a.insert_newline(); }, true, {"ab", "cd"}, {1, 0}},
      {"insert a string with line feeds", {"abcd"}, {0, 2}, {}, str("x\n\ny"), true, {"abx", "", "ycd"}, {2, 1}},
      {"a carriage return does not split", {""}, {0, 0}, {}, str("a\r\nb"), true, {"a\r", "b"}, {1, 1}},
      {"insert ill-formed UTF-8", {""}, {0, 0}, {}, str("a\xff" "b\xe2\x82"), true, {"a\uFFFDb\uFFFD"}, {0, 4}},
      {"an escape sequence is kept as typed", {""}, {0, 0}, {}, str("\x1b[2J"), true, {"\x1b[2J"}, {0, 4}},
      {"insert nothing", {"ab"}, {0, 1}, {}, str(""), false, {"ab"}, {0, 1}},
      {"tab at the start", {"x"}, {0, 0}, {}, tab, true, {"    x"}, {0, 4}},
      {"tab to the next multiple of four", {"ab"}, {0, 2}, {}, tab, true, {"ab  "}, {0, 4}},
      {"tab after a wide character", {"中x"}, {0, 1}, {}, tab, true, {"中  x"}, {0, 3}},
      {"tab at a multiple of four", {"abcd"}, {0, 4}, {}, tab, true, {"abcd    "}, {0, 8}},
      {"an insertion replaces the selection", {"hello world"}, {0, 11}, TextPosition{0, 6}, str("there"), true,
       {"hello there"}, {0, 11}},
      {"a selection made backwards", {"abc", "def"}, {0, 1}, TextPosition{1, 2}, chr(U'X'), true, {"aXf"}, {0, 2}},
      {"a newline replaces the selection", {"abc"}, {0, 2}, TextPosition{0, 1}, [](TextArea& a) { return a.insert_newline(); },
       true, {"a", "c"}, {1, 0}},
      {"a tab over a selection counts from its start", {"abcdef"}, {0, 5}, TextPosition{0, 1}, tab, true, {"a   f"}, {0, 4}},
      {"backspace removes just the selection", {"abc", "def"}, {1, 2}, TextPosition{0, 1}, backspace, true, {"af"}, {0, 1}},
      {"delete removes just the selection", {"abcd"}, {0, 1}, TextPosition{0, 3}, del, true, {"ad"}, {0, 1}},
      {"delete word removes just the selection", {"foo bar"}, {0, 6}, TextPosition{0, 5}, word, true, {"foo br"}, {0, 5}},
      {"an empty selection is dropped", {"abc"}, {0, 2}, TextPosition{0, 2}, backspace, true, {"ac"}, {0, 1}},
      {"backspace at the start with an empty selection", {"abc"}, {0, 0}, TextPosition{0, 0}, backspace, false, {"abc"},
       {0, 0}},
      {"replacing a selection with the same text", {"abc"}, {0, 2}, TextPosition{0, 1}, str("b"), false, {"abc"}, {0, 2}},
  };
  for (const EditRow& row : rows) {
    TextArea area = make(row.lines, row.cursor, row.anchor);
    EXPECT_EQ(row.edit(area), row.changed) << row.name;
    EXPECT_EQ(area.lines(), row.after) << row.name;
    EXPECT_EQ(area.cursor(), row.cursor_after) << row.name;
    EXPECT_FALSE(row.changed && area.is_selecting()) << row.name << ": an edit leaves the selection behind";
  }
}

TEST(TextArea, UndoAndRedo) {
  TextArea area;
  area.insert_char(U'a');
  area.insert_char(U'b');
  area.insert_str("X\nYZ");
  area.move_cursor(CursorMove::Back);
  EXPECT_TRUE(area.delete_char());
  EXPECT_EQ(area.lines(), (Lines{"abX", "Z"}));

  struct Step {
    const char* name;
    std::function<bool(TextArea&)> run;
    bool result;
    Lines lines;
    TextPosition cursor;
  };
  const Step steps[] = {
      {"undo the delete", [](TextArea& a) { return a.undo(); }, true, {"abX", "YZ"}, {1, 1}},
      {"undo the paste in one step", [](TextArea& a) { return a.undo(); }, true, {"ab"}, {0, 2}},
      {"undo a typed character", [](TextArea& a) { return a.undo(); }, true, {"a"}, {0, 1}},
      {"redo it", [](TextArea& a) { return a.redo(); }, true, {"ab"}, {0, 2}},
      {"a new edit", [](TextArea& a) { return a.insert_char(U'z'); }, true, {"abz"}, {0, 3}},
      {"clears the redo side", [](TextArea& a) { return a.redo(); }, false, {"abz"}, {0, 3}},
      {"undo the new edit", [](TextArea& a) { return a.undo(); }, true, {"ab"}, {0, 2}},
      {"undo", [](TextArea& a) { return a.undo(); }, true, {"a"}, {0, 1}},
      {"undo the first edit", [](TextArea& a) { return a.undo(); }, true, {""}, {0, 0}},
      {"nothing left to undo", [](TextArea& a) { return a.undo(); }, false, {""}, {0, 0}},
      {"redo all the way", [](TextArea& a) { return a.redo() && a.redo() && a.redo(); }, true, {"abz"}, {0, 3}},
      {"nothing left to redo", [](TextArea& a) { return a.redo(); }, false, {"abz"}, {0, 3}},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.run(area), step.result) << step.name;
    EXPECT_EQ(area.lines(), step.lines) << step.name;
    EXPECT_EQ(area.cursor(), step.cursor) << step.name;
  }
}

TEST(TextArea, UndoPutsTheCursorAndTheReplacedSelectionBack) {
  TextArea area = make({"one two", "three"}, {1, 3}, TextPosition{0, 4});
  area.insert_str("2\n3");
  EXPECT_EQ(area.lines(), (Lines{"one 2", "3ee"}));
  area.move_cursor(CursorMove::Top);
  EXPECT_TRUE(area.undo());
  EXPECT_EQ(area.lines(), (Lines{"one two", "three"}));
  EXPECT_EQ(area.cursor(), (TextPosition{1, 3}));
  EXPECT_FALSE(area.is_selecting());
  EXPECT_TRUE(area.redo());
  EXPECT_EQ(area.lines(), (Lines{"one 2", "3ee"}));
  EXPECT_EQ(area.cursor(), (TextPosition{1, 1}));
}

TEST(TextArea, HistoryKeepsTheLastFiftyEdits) {
  TextArea area;
  for (int i = 0; i < 51; ++i) area.insert_char(static_cast<char32_t>(U'a' + i % 26));
  int undone = 0;
  while (area.undo()) ++undone;
  EXPECT_EQ(undone, 50);
  EXPECT_EQ(area.lines(), Lines{"a"});
  EXPECT_EQ(area.cursor(), (TextPosition{0, 1}));
}

TEST(TextArea, AMebibytePasteIsOneStep) {
  std::string paste;
  for (int i = 0; paste.size() < (1u << 20); ++i) paste += "line " + std::to_string(i) + " with some text\n";
  TextArea area = make({"ab"}, {0, 1});
  EXPECT_TRUE(area.insert_str(paste));
  EXPECT_EQ(area.lines().size(), static_cast<std::size_t>(std::count(paste.begin(), paste.end(), '\n')) + 1);
  EXPECT_EQ(area.lines().back(), "b");
  EXPECT_TRUE(area.undo());
  EXPECT_EQ(area.lines(), Lines{"ab"});
  EXPECT_FALSE(area.undo());
  EXPECT_TRUE(area.redo());
  EXPECT_EQ(area.cursor(), (TextPosition{area.lines().size() - 1, 0}));
}

TEST(TextArea, TypingAtTheEndOfALongLine) {
  // The cursor's byte is remembered between edits; moving away and back must not lose it.
  TextArea area({std::string(100000, 'x') + "中"});
  area.move_cursor(CursorMove::End);
  area.insert_char(U'a');
  area.move_cursor(CursorMove::Back);
  area.move_cursor(CursorMove::Back);
  area.insert_char(U'b');
  area.move_cursor(CursorMove::Head);
  area.move_cursor(CursorMove::Forward);
  area.insert_char(U'c');
  area.move_cursor(CursorMove::End);
  EXPECT_TRUE(area.delete_char());
  EXPECT_EQ(area.lines()[0], "x" "c" + std::string(99999, 'x') + "b中");
  EXPECT_EQ(area.cursor(), (TextPosition{0, 100003}));
}

struct ConversionRow {
  const char* name;
  KeyEvent event;
  Input input;
};

TEST(Input, FromAKeyEvent) {
  using M = KeyModifiers;
  const ConversionRow rows[] = {
      {"a character", {KeyCode::character(U'é')}, {InputKey::character(U'é')}},
      {"a repeat with modifiers", {KeyCode::character(U'Y'), M::kCtrl | M::kShift, KeyEventKind::Repeat},
       {InputKey::character(U'Y'), true, false, true}},
      {"alt", {KeyCodeKind::Enter, M::kAlt}, {InputKeyKind::Enter, false, true, false}},
      {"super, hyper and meta are dropped", {KeyCode::character(U'x'), M::kSuper | M::kHyper | M::kMeta},
       {InputKey::character(U'x')}},
      {"a release", {KeyCode::character(U'a'), M::kCtrl, KeyEventKind::Release}, {}},
      {"a media key", {KeyCode::media(MediaKeyCode::PlayPause), M::kShift}, {InputKeyKind::Null, false, false, true}},
      {"a modifier key", {KeyCode::modifier(ModifierKeyCode::LeftShift), M::kShift}, {InputKeyKind::Null, false, false, true}},
      {"back tab", {KeyCodeKind::BackTab, M::kShift}, {InputKeyKind::Null, false, false, true}},
      {"insert", {KeyCodeKind::Insert}, {InputKeyKind::Null}},
      {"F1", {KeyCode::function(1)}, {InputKey::function(1)}},
      {"F13", {KeyCode::function(13)}, {InputKey::function(13)}},
      {"backspace", {KeyCodeKind::Backspace}, {InputKeyKind::Backspace}},
      {"tab", {KeyCodeKind::Tab}, {InputKeyKind::Tab}},
      {"delete", {KeyCodeKind::Delete}, {InputKeyKind::Delete}},
      {"left", {KeyCodeKind::Left}, {InputKeyKind::Left}},
      {"right", {KeyCodeKind::Right}, {InputKeyKind::Right}},
      {"up", {KeyCodeKind::Up}, {InputKeyKind::Up}},
      {"down", {KeyCodeKind::Down}, {InputKeyKind::Down}},
      {"home", {KeyCodeKind::Home}, {InputKeyKind::Home}},
      {"end", {KeyCodeKind::End}, {InputKeyKind::End}},
      {"page up", {KeyCodeKind::PageUp}, {InputKeyKind::PageUp}},
      {"page down", {KeyCodeKind::PageDown}, {InputKeyKind::PageDown}},
      {"esc", {KeyCodeKind::Esc}, {InputKeyKind::Esc}},
  };
  for (const ConversionRow& row : rows) EXPECT_EQ(Input::from(row.event), row.input) << row.name;
}

struct KeyRow {
  const char* name;
  Input input;
  bool changed;
  Lines lines;
  TextPosition cursor;
  std::optional<std::pair<TextPosition, TextPosition>> selection = std::nullopt;
  // Run before the key.
  std::function<void(TextArea&)> before = nullptr;
};

// Each row starts from {"alpha beta", "gamma delta", "", "epsilon"} with the cursor after
// "gamma de".
void check_keys(const KeyRow* rows, std::size_t count, bool (TextArea::*handle)(const Input&)) {
  const Lines fixture{"alpha beta", "gamma delta", "", "epsilon"};
  for (std::size_t i = 0; i < count; ++i) {
    const KeyRow& row = rows[i];
    TextArea area = make(fixture, {1, 8});
    if (row.before) row.before(area);
    EXPECT_EQ((area.*handle)(row.input), row.changed) << row.name;
    EXPECT_EQ(area.lines(), row.lines) << row.name;
    EXPECT_EQ(area.cursor(), row.cursor) << row.name;
    EXPECT_EQ(area.selection_range(), row.selection) << row.name;
  }
}

Input key(InputKey k, bool ctrl = false, bool alt = false, bool shift = false) { return Input{k, ctrl, alt, shift}; }
Input ctrl(char c) { return key(InputKey::character(static_cast<char32_t>(c)), true); }
Input alt(char c) { return key(InputKey::character(static_cast<char32_t>(c)), false, true); }

TEST(TextArea, InputWithoutShortcuts) {
  const Lines same{"alpha beta", "gamma delta", "", "epsilon"};
  using K = InputKeyKind;
  const KeyRow rows[] = {
      {"a character", key(InputKey::character(U'x')), true, {"alpha beta", "gamma dexlta", "", "epsilon"}, {1, 9}},
      {"a character with shift", key(InputKey::character(U'X'), false, false, true), true,
       {"alpha beta", "gamma deXlta", "", "epsilon"}, {1, 9}},
      {"a character with ctrl", ctrl('x'), false, same, {1, 8}},
      {"a character with alt", alt('x'), false, same, {1, 8}},
      {"tab", key(K::Tab), true, {"alpha beta", "gamma de    lta", "", "epsilon"}, {1, 12}},
      {"backspace", key(K::Backspace), true, {"alpha beta", "gamma dlta", "", "epsilon"}, {1, 7}},
      {"shift+backspace", key(K::Backspace, false, false, true), true, {"alpha beta", "gamma dlta", "", "epsilon"}, {1, 7}},
      {"ctrl+backspace", key(K::Backspace, true), false, same, {1, 8}},
      {"ctrl+alt+backspace", key(K::Backspace, true, true), false, same, {1, 8}},
      {"delete", key(K::Delete), true, {"alpha beta", "gamma deta", "", "epsilon"}, {1, 8}},
      {"enter", key(K::Enter), true, {"alpha beta", "gamma de", "lta", "", "epsilon"}, {2, 0}},
      {"shift+enter", key(K::Enter, false, false, true), true, {"alpha beta", "gamma de", "lta", "", "epsilon"}, {2, 0}},
      {"left does not move", key(K::Left), false, same, {1, 8}},
      {"ctrl+z does not undo", ctrl('z'), false, {"alpha beta", "gamma dexlta", "", "epsilon"}, {1, 9}, std::nullopt,
       [](TextArea& a) { a.insert_char(U'x'); }},
      {"esc", key(K::Esc), false, same, {1, 8}},
      {"a function key", key(InputKey::function(2)), false, same, {1, 8}},
      {"null", key(K::Null), false, same, {1, 8}},
  };
  check_keys(rows, std::size(rows), &TextArea::input_without_shortcuts);
}

TEST(TextArea, InputWithShortcuts) {
  const Lines same{"alpha beta", "gamma delta", "", "epsilon"};
  const Lines typed{"alpha beta", "gamma dexlta", "", "epsilon"};
  const auto type_x = [](TextArea& a) { a.insert_char(U'x'); };
  using K = InputKeyKind;
  const KeyRow rows[] = {
      // One row per entry of the shortcut table, in its order.
      {"left", key(K::Left), false, same, {1, 7}},
      {"ctrl+b", ctrl('b'), false, same, {1, 7}},
      {"right", key(K::Right), false, same, {1, 9}},
      {"ctrl+f", ctrl('f'), false, same, {1, 9}},
      {"up", key(K::Up), false, same, {0, 8}},
      {"ctrl+p", ctrl('p'), false, same, {0, 8}},
      {"down", key(K::Down), false, same, {2, 0}},
      {"ctrl+n", ctrl('n'), false, same, {2, 0}},
      {"home", key(K::Home), false, same, {1, 0}},
      {"ctrl+a", ctrl('a'), false, same, {1, 0}},
      {"end", key(K::End), false, same, {1, 11}},
      {"ctrl+e", ctrl('e'), false, same, {1, 11}},
      {"ctrl+left", key(K::Left, true), false, same, {1, 6}},
      {"alt+b", alt('b'), false, same, {1, 6}},
      {"ctrl+right", key(K::Right, true), false, same, {3, 0}},
      {"alt+f", alt('f'), false, same, {3, 0}},
      {"ctrl+up", key(K::Up, true), false, same, {0, 0}},
      {"ctrl+down", key(K::Down, true), false, same, {3, 0}},
      {"ctrl+home", key(K::Home, true), false, same, {0, 8}},
      {"ctrl+end", key(K::End, true), false, same, {3, 7}},
      {"enter", key(K::Enter), true, {"alpha beta", "gamma de", "lta", "", "epsilon"}, {2, 0}},
      {"tab", key(K::Tab), true, {"alpha beta", "gamma de    lta", "", "epsilon"}, {1, 12}},
      {"backspace", key(K::Backspace), true, {"alpha beta", "gamma dlta", "", "epsilon"}, {1, 7}},
      {"ctrl+h", ctrl('h'), true, {"alpha beta", "gamma dlta", "", "epsilon"}, {1, 7}},
      {"delete", key(K::Delete), true, {"alpha beta", "gamma deta", "", "epsilon"}, {1, 8}},
      {"ctrl+d", ctrl('d'), true, {"alpha beta", "gamma deta", "", "epsilon"}, {1, 8}},
      {"ctrl+backspace", key(K::Backspace, true), true, {"alpha beta", "gamma lta", "", "epsilon"}, {1, 6}},
      {"alt+backspace", key(K::Backspace, false, true), true, {"alpha beta", "gamma lta", "", "epsilon"}, {1, 6}},
      {"ctrl+w", ctrl('w'), true, {"alpha beta", "gamma lta", "", "epsilon"}, {1, 6}},
      {"ctrl+delete", key(K::Delete, true), true, {"alpha beta", "gamma de", "", "epsilon"}, {1, 8}},
      {"alt+delete", key(K::Delete, false, true), true, {"alpha beta", "gamma de", "", "epsilon"}, {1, 8}},
      {"alt+d", alt('d'), true, {"alpha beta", "gamma de", "", "epsilon"}, {1, 8}},
      {"ctrl+k", ctrl('k'), true, {"alpha beta", "gamma de", "", "epsilon"}, {1, 8}},
      {"ctrl+u", ctrl('u'), true, {"alpha beta", "lta", "", "epsilon"}, {1, 0}},
      {"ctrl+z", ctrl('z'), true, same, {1, 8}, std::nullopt, type_x},
      {"ctrl+y", ctrl('y'), true, typed, {1, 9}, std::nullopt, [](TextArea& a) {
         a.insert_char(U'x');
         a.undo();
       }},
      // Beyond the table.
      {"a character", key(InputKey::character(U'x')), true, typed, {1, 9}},
      {"letters match in either case", key(InputKey::character(U'A'), true, false, true), false, same, {1, 0},
       std::make_pair(TextPosition{1, 0}, TextPosition{1, 8})},
      {"shift extends a selection", key(K::Left, false, false, true), false, same, {1, 7},
       std::make_pair(TextPosition{1, 7}, TextPosition{1, 8})},
      {"shift keeps the anchor of a selection", key(K::Up, false, false, true), false, same, {0, 8},
       std::make_pair(TextPosition{0, 8}, TextPosition{1, 9}), [](TextArea& a) {
         a.move_cursor(CursorMove::Forward);
         a.start_selection();
         a.move_cursor(CursorMove::Back);
       }},
      {"a move without shift drops the selection", key(K::Right), false, same, {1, 9}, std::nullopt,
       [](TextArea& a) { a.start_selection(); }},
      {"an edit key removes the selection", key(K::Backspace), true, {"alpha beta", "gamma de", "", "epsilon"}, {1, 8},
       std::nullopt, [](TextArea& a) {
         a.start_selection();
         a.move_cursor(CursorMove::End);
       }},
      {"an unknown chord", ctrl('x'), false, same, {1, 8}},
      {"ctrl+alt+backspace", key(K::Backspace, true, true), false, same, {1, 8}},
      {"page down", key(K::PageDown), false, same, {1, 8}},
  };
  check_keys(rows, std::size(rows), &TextArea::input);
}

}  // namespace
}  // namespace ow::tui
