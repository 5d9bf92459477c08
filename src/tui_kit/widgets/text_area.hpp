// A multi-line text editor as a value: lines, a cursor, an optional selection anchor, edits
// with a bounded undo history, soft wrapping and drawing into a buffer. It keeps no viewport:
// `render` takes the top row, and without one shows the cursor's row at the bottom edge at
// the most, so whoever maps screen points back to text can compute the same scroll.
//
// Positions count characters (Unicode scalar values); the lines are always valid UTF-8 and
// never hold a line feed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/style.hpp"

namespace ow::tui {

struct TextPosition {
  std::size_t row = 0;
  std::size_t col = 0;
  friend constexpr auto operator<=>(const TextPosition&, const TextPosition&) = default;
};

enum class CursorMoveKind : std::uint8_t {
  Forward,           // next character, over a line end onto the next line
  Back,              // previous character, over a line start onto the end of the line above
  Up,                // line above, the column kept where the line allows
  Down,              // line below, likewise
  Head,              // line start
  End,               // line end
  Top,               // first line, the column kept where the line allows
  Bottom,            // last line, likewise
  WordForward,       // start of the next word
  WordEnd,           // just after the end of the word at or after the cursor
  WordBack,          // start of the word before the cursor
  ParagraphForward,  // first line of the next paragraph (over the blank lines between)
  ParagraphBack,     // first line of this paragraph, or of the one before when already there
  Jump,              // (row, col), clamped to the text
};

class CursorMove {
 public:
  constexpr CursorMove(CursorMoveKind kind) noexcept : kind_(kind) {}  // NOLINT: a move is its kind
  static constexpr CursorMove Jump(std::uint16_t row, std::uint16_t col) noexcept {
    return CursorMove(CursorMoveKind::Jump, row, col);
  }
  static const CursorMove Forward, Back, Up, Down, Head, End, Top, Bottom, WordForward, WordEnd, WordBack,
      ParagraphForward, ParagraphBack;

  constexpr CursorMoveKind kind() const noexcept { return kind_; }
  constexpr std::uint16_t row() const noexcept { return row_; }
  constexpr std::uint16_t col() const noexcept { return col_; }
  friend constexpr bool operator==(CursorMove, CursorMove) = default;

 private:
  constexpr CursorMove(CursorMoveKind kind, std::uint16_t row, std::uint16_t col) noexcept
      : kind_(kind), row_(row), col_(col) {}
  CursorMoveKind kind_;
  std::uint16_t row_ = 0;
  std::uint16_t col_ = 0;
};

inline constexpr CursorMove CursorMove::Forward{CursorMoveKind::Forward};
inline constexpr CursorMove CursorMove::Back{CursorMoveKind::Back};
inline constexpr CursorMove CursorMove::Up{CursorMoveKind::Up};
inline constexpr CursorMove CursorMove::Down{CursorMoveKind::Down};
inline constexpr CursorMove CursorMove::Head{CursorMoveKind::Head};
inline constexpr CursorMove CursorMove::End{CursorMoveKind::End};
inline constexpr CursorMove CursorMove::Top{CursorMoveKind::Top};
inline constexpr CursorMove CursorMove::Bottom{CursorMoveKind::Bottom};
inline constexpr CursorMove CursorMove::WordForward{CursorMoveKind::WordForward};
inline constexpr CursorMove CursorMove::WordEnd{CursorMoveKind::WordEnd};
inline constexpr CursorMove CursorMove::WordBack{CursorMoveKind::WordBack};
inline constexpr CursorMove CursorMove::ParagraphForward{CursorMoveKind::ParagraphForward};
inline constexpr CursorMove CursorMove::ParagraphBack{CursorMoveKind::ParagraphBack};

// The keys the text area's input record names; everything else is Null.
enum class InputKeyKind : std::uint8_t {
  Null,
  Char,
  F,
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Tab,
  Delete,
  Home,
  End,
  PageUp,
  PageDown,
  Esc,
};

class InputKey {
 public:
  constexpr InputKey(InputKeyKind kind = InputKeyKind::Null) noexcept : kind_(kind) {}  // NOLINT
  static constexpr InputKey character(char32_t c) noexcept { return InputKey(InputKeyKind::Char, c); }
  static constexpr InputKey function(std::uint8_t n) noexcept { return InputKey(InputKeyKind::F, n); }

  constexpr InputKeyKind kind() const noexcept { return kind_; }
  constexpr char32_t character() const noexcept { return value_; }
  constexpr std::uint8_t function_number() const noexcept { return static_cast<std::uint8_t>(value_); }
  friend constexpr bool operator==(InputKey, InputKey) = default;

 private:
  constexpr InputKey(InputKeyKind kind, char32_t value) noexcept : kind_(kind), value_(value) {}
  InputKeyKind kind_;
  char32_t value_ = 0;
};

// One key for the text area.
struct Input {
  InputKey key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;

  // The standard conversion: presses and repeats keep their key and the Ctrl, Alt and Shift
  // bits; a release is a plain Null, and a key the record has no name for is Null with the
  // modifiers held.
  static Input from(const KeyEvent& event) noexcept;
  friend constexpr bool operator==(const Input&, const Input&) = default;
};

class TextArea {
 public:
  static constexpr std::size_t kHistoryCapacity = 50;
  static constexpr std::size_t kTabWidth = 4;

  // One empty line.
  TextArea();
  // Ill-formed UTF-8 becomes U+FFFD and a line feed inside a line splits it; no lines is one
  // empty line. The cursor starts at (0, 0).
  explicit TextArea(std::vector<std::string> lines);

  const std::vector<std::string>& lines() const noexcept { return lines_; }
  TextPosition cursor() const noexcept { return cursor_; }

  // Moves never change the text or the selection anchor.
  void move_cursor(CursorMove move);
  // The same, except that with soft wrap on, Up and Down move one row of the text as drawn at
  // `width`, keeping the column on screen where the row allows (a row boundary shows on the
  // row it ends, so it is never a target on the row it starts). At the first and last row
  // they do nothing.
  void move_cursor_wrapped(CursorMove move, std::uint16_t width);

  // Anchors a selection at the cursor; the selection is what lies between anchor and cursor.
  void start_selection() noexcept { anchor_ = cursor_; }
  void cancel_selection() noexcept { anchor_.reset(); }
  bool is_selecting() const noexcept { return anchor_.has_value(); }
  // (start, end) in text order; absent without an anchor, empty when anchor and cursor meet.
  std::optional<std::pair<TextPosition, TextPosition>> selection_range() const noexcept;

  // Edits return whether the text changed, and each that does is one undo step. With a
  // non-empty selection an insertion replaces it and a deletion removes just it; an empty
  // selection is dropped first. Every edit drops the selection.
  bool insert_char(char32_t c);
  // A line feed starts a new line; nothing else splits. Ill-formed UTF-8 becomes U+FFFD.
  bool insert_str(std::string_view text);
  bool insert_newline();
  // Spaces up to the next multiple of kTabWidth columns.
  bool insert_tab();
  // Backspace: at a line start it joins the line above.
  bool delete_char();
  // Delete: at a line end it joins the line below.
  bool delete_next_char();
  // From the start of the word before the cursor (white space before the cursor goes with
  // it), never past the line start; at the line start it joins the line above.
  bool delete_word();
  // To the end of the word after the cursor, never past the line end; at the line end it
  // joins the line below.
  bool delete_next_word();
  // To the line end; at the line end it joins the line below.
  bool delete_line_by_end();
  // To the line start; at the line start it joins the line above.
  bool delete_line_by_head();

  // The last edit undone, the cursor back where it was before it; false with nothing to undo.
  // Both drop the selection, and a new edit after an undo forgets what could be redone.
  bool undo();
  bool redo();

  // With the built-in shortcuts (the table in text_area.cpp); true when the text changed.
  bool input(const Input& input);
  // Only a character (with or without Shift), Tab, Backspace, Delete and Enter, each without
  // Ctrl and Alt; anything else does nothing and returns false.
  bool input_without_shortcuts(const Input& input);

  void set_soft_wrap(bool on) noexcept { soft_wrap_ = on; }
  bool soft_wrap() const noexcept { return soft_wrap_; }
  // Painted over the whole area, then under the text.
  void set_style(const Style& style) noexcept { style_ = style; }
  const Style& style() const noexcept { return style_; }
  // Laid over the text style on selected characters.
  void set_selection_style(const Style& style) noexcept { selection_style_ = style; }
  const Style& selection_style() const noexcept { return selection_style_; }

  // Draws the rows from `top_row` (rows of the wrapped text with soft wrap, lines without;
  // without soft wrap a line is cut at the right edge). Without a top row it is
  // max(0, v + 1 - height) for the cursor's row v. The cursor is not drawn: the caller
  // places the terminal's.
  void render(Rect area, Buffer& buffer, std::optional<std::uint32_t> top_row = std::nullopt) const;

 private:
  struct Edit {
    TextPosition start;
    std::string removed;
    std::string inserted;
    TextPosition cursor_before;
    TextPosition cursor_after;
  };
  // A known (row, col) -> byte mapping, so that work at the cursor of a long line does not
  // count the line from its start every time.
  struct Hint {
    std::size_t row = 0;
    std::size_t col = 0;
    std::size_t byte = 0;
    bool valid = false;
  };
  struct Located {
    std::size_t col = 0;  // clamped to the line
    std::size_t byte = 0;
  };

  Located locate(std::size_t row, std::size_t col) const noexcept;
  std::size_t line_length(std::size_t row) const noexcept;
  TextPosition clamp(TextPosition p) const noexcept;
  TextPosition end_of_text() const noexcept;
  TextPosition word_forward(TextPosition from) const;
  TextPosition word_end(TextPosition from) const;
  TextPosition word_back(TextPosition from) const;
  TextPosition paragraph_forward(TextPosition from) const;
  TextPosition paragraph_back(TextPosition from) const;

  // The non-empty selection, if any; an empty one is dropped.
  std::optional<std::pair<TextPosition, TextPosition>> take_selection() noexcept;
  // Replaces [from, to) by `text` as one undo step, leaving the cursor after it.
  bool edit(TextPosition from, TextPosition to, std::string_view text);
  bool replace_selection_or_insert(std::string_view text);
  // Deletes the selection, or [from, to) when there is none.
  bool delete_selection_or(TextPosition from, TextPosition to);
  // The raw change under edits, undo and redo; returns the position after `text`.
  TextPosition splice(TextPosition from, TextPosition to, std::string_view text, std::string* removed);

  std::vector<std::string> lines_;
  TextPosition cursor_;
  std::optional<TextPosition> anchor_;
  std::deque<Edit> history_;
  std::size_t applied_ = 0;  // edits of history_ in effect; the rest can be redone
  mutable Hint hint_;
  bool soft_wrap_ = false;
  Style style_;
  Style selection_style_;
};

}  // namespace ow::tui
