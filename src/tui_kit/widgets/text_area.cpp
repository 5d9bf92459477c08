#include "tui_kit/widgets/text_area.hpp"

#include <algorithm>
#include <iterator>

#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/width.hpp"
#include "tui_kit/unicode/word_class.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"

namespace ow::tui {

Input Input::from(const KeyEvent& event) noexcept {
  if (event.kind == KeyEventKind::Release) return Input{};
  Input in{
      .ctrl = (event.modifiers & KeyModifiers::kCtrl) != 0,
      .alt = (event.modifiers & KeyModifiers::kAlt) != 0,
      .shift = (event.modifiers & KeyModifiers::kShift) != 0,
  };
  switch (event.code.kind()) {
    case KeyCodeKind::Char: in.key = InputKey::character(event.code.character()); break;
    case KeyCodeKind::F: in.key = InputKey::function(event.code.function_number()); break;
    case KeyCodeKind::Backspace: in.key = InputKeyKind::Backspace; break;
    case KeyCodeKind::Enter: in.key = InputKeyKind::Enter; break;
    case KeyCodeKind::Left: in.key = InputKeyKind::Left; break;
    case KeyCodeKind::Right: in.key = InputKeyKind::Right; break;
    case KeyCodeKind::Up: in.key = InputKeyKind::Up; break;
    case KeyCodeKind::Down: in.key = InputKeyKind::Down; break;
    case KeyCodeKind::Tab: in.key = InputKeyKind::Tab; break;
    case KeyCodeKind::Delete: in.key = InputKeyKind::Delete; break;
    case KeyCodeKind::Home: in.key = InputKeyKind::Home; break;
    case KeyCodeKind::End: in.key = InputKeyKind::End; break;
    case KeyCodeKind::PageUp: in.key = InputKeyKind::PageUp; break;
    case KeyCodeKind::PageDown: in.key = InputKeyKind::PageDown; break;
    case KeyCodeKind::Esc: in.key = InputKeyKind::Esc; break;
    default: in.key = InputKeyKind::Null; break;
  }
  return in;
}

namespace {

// The lines of a text: split at line feeds, ill-formed UTF-8 repaired.
void append_lines(std::vector<std::string>& out, std::string_view text) {
  const std::string repaired = base::is_valid_utf8(text) ? std::string() : base::utf8_lossy(text);
  const std::string_view valid = repaired.empty() ? text : std::string_view(repaired);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = valid.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(valid.substr(start));
      return;
    }
    out.emplace_back(valid.substr(start, lf - start));
    start = lf + 1;
  }
}

// Where `text` ends when inserted at `start`.
TextPosition end_after(TextPosition start, std::string_view text) noexcept {
  const std::size_t last_lf = text.rfind('\n');
  if (last_lf == std::string_view::npos) return {start.row, start.col + count_chars(text)};
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return {start.row + feeds, count_chars(text.substr(last_lf + 1))};
}

}  // namespace

TextArea::TextArea() : lines_(1) {}

TextArea::TextArea(std::vector<std::string> lines) {
  for (const std::string& line : lines) append_lines(lines_, line);
  if (lines_.empty()) lines_.emplace_back();
}

// ---- positions ---------------------------------------------------------------------------

TextArea::Located TextArea::locate(std::size_t row, std::size_t col) const noexcept {
  const std::string_view line = lines_[row];
  std::size_t from_col = 0;
  std::size_t from_byte = 0;
  if (hint_.valid && hint_.row == row && hint_.byte <= line.size()) {
    if (col >= hint_.col) {
      from_col = hint_.col;
      from_byte = hint_.byte;
    } else if (hint_.col - col < col) {
      const std::size_t byte = retreat_chars(line, hint_.byte, hint_.col - col);
      hint_ = {row, col, byte, true};
      return {col, byte};
    }
  }
  const Steps s = advance_chars(line, from_byte, col - from_col);
  const std::size_t reached = from_col + s.chars;
  hint_ = {row, reached, s.byte, true};
  return {reached, s.byte};
}

std::size_t TextArea::line_length(std::size_t row) const noexcept { return locate(row, SIZE_MAX - 1).col; }

TextPosition TextArea::clamp(TextPosition p) const noexcept {
  const std::size_t row = std::min(p.row, lines_.size() - 1);
  return {row, locate(row, p.col).col};
}

TextPosition TextArea::end_of_text() const noexcept {
  const std::size_t last = lines_.size() - 1;
  return {last, line_length(last)};
}

std::optional<std::pair<TextPosition, TextPosition>> TextArea::selection_range() const noexcept {
  if (!anchor_) return std::nullopt;
  return std::minmax(*anchor_, cursor_);
}

// ---- moves -------------------------------------------------------------------------------

namespace {

// Walks a text character by character with the line breaks as white space between lines.
class Walker {
 public:
  Walker(const std::vector<std::string>& lines, TextPosition at, std::size_t byte)
      : lines_(lines), row_(at.row), col_(at.col), byte_(byte) {}

  TextPosition position() const noexcept { return {row_, col_}; }
  bool at_end() const noexcept { return row_ + 1 == lines_.size() && byte_ == lines_[row_].size(); }
  bool at_start() const noexcept { return row_ == 0 && byte_ == 0; }
  // The class of the character at the position; a line end is white space.
  CharClass current() const noexcept {
    const std::string& line = lines_[row_];
    if (byte_ == line.size()) return CharClass::Space;
    return char_class(decode_char(line, byte_).code_point);
  }
  // The class of the character before the position; a line start is white space.
  CharClass previous() const noexcept {
    if (byte_ == 0) return CharClass::Space;
    const std::string& line = lines_[row_];
    const std::size_t b = retreat_chars(line, byte_, 1);
    return char_class(decode_char(line, b).code_point);
  }
  void forward() noexcept {
    const std::string& line = lines_[row_];
    if (byte_ < line.size()) {
      byte_ += decode_char(line, byte_).length;
      ++col_;
    } else {
      ++row_;
      col_ = 0;
      byte_ = 0;
    }
  }
  void back() noexcept {
    if (byte_ > 0) {
      byte_ = retreat_chars(lines_[row_], byte_, 1);
      --col_;
    } else {
      --row_;
      byte_ = lines_[row_].size();
      col_ = count_chars(lines_[row_]);
    }
  }

 private:
  const std::vector<std::string>& lines_;
  std::size_t row_;
  std::size_t col_;
  std::size_t byte_;
};

}  // namespace

TextPosition TextArea::word_forward(TextPosition from) const {
  Walker w(lines_, from, locate(from.row, from.col).byte);
  CharClass previous = w.current();
  while (!w.at_end()) {
    w.forward();
    const CharClass c = w.current();
    if (c != CharClass::Space && c != previous) break;
    previous = c;
  }
  return w.position();
}

TextPosition TextArea::word_end(TextPosition from) const {
  Walker w(lines_, from, locate(from.row, from.col).byte);
  while (!w.at_end() && w.current() == CharClass::Space) w.forward();
  if (w.at_end()) return w.position();
  const CharClass word = w.current();
  while (!w.at_end() && w.current() == word) w.forward();
  return w.position();
}

TextPosition TextArea::word_back(TextPosition from) const {
  Walker w(lines_, from, locate(from.row, from.col).byte);
  while (!w.at_start() && w.previous() == CharClass::Space) w.back();
  if (w.at_start()) return w.position();
  const CharClass word = w.previous();
  while (!w.at_start() && w.previous() == word) w.back();
  return w.position();
}

TextPosition TextArea::paragraph_forward(TextPosition from) const {
  std::size_t row = from.row;
  while (row < lines_.size() && !base::is_unicode_blank(lines_[row])) ++row;
  while (row < lines_.size() && base::is_unicode_blank(lines_[row])) ++row;
  if (row == lines_.size()) return end_of_text();
  return {row, 0};
}

TextPosition TextArea::paragraph_back(TextPosition from) const {
  std::size_t row = from.row;
  const bool at_paragraph_start = from.col == 0 && (row == 0 || base::is_unicode_blank(lines_[row - 1]));
  if (at_paragraph_start || base::is_unicode_blank(lines_[row])) {
    // Up to the last line of the paragraph before.
    if (row == 0) return {0, 0};
    --row;
    while (row > 0 && base::is_unicode_blank(lines_[row])) --row;
    if (base::is_unicode_blank(lines_[row])) return {0, 0};
  }
  while (row > 0 && !base::is_unicode_blank(lines_[row - 1])) --row;
  return {row, 0};
}

void TextArea::move_cursor(CursorMove move) {
  const TextPosition c = cursor_;
  const std::size_t last = lines_.size() - 1;
  switch (move.kind()) {
    case CursorMoveKind::Forward: {
      const Located at = locate(c.row, c.col);
      if (at.byte < lines_[c.row].size()) {
        cursor_.col = c.col + 1;
      } else if (c.row < last) {
        cursor_ = {c.row + 1, 0};
      }
      break;
    }
    case CursorMoveKind::Back:
      if (c.col > 0) {
        cursor_.col = c.col - 1;
      } else if (c.row > 0) {
        cursor_ = {c.row - 1, line_length(c.row - 1)};
      }
      break;
    case CursorMoveKind::Up:
      if (c.row > 0) cursor_ = clamp({c.row - 1, c.col});
      break;
    case CursorMoveKind::Down:
      if (c.row < last) cursor_ = clamp({c.row + 1, c.col});
      break;
    case CursorMoveKind::Head: cursor_.col = 0; break;
    case CursorMoveKind::End: cursor_.col = line_length(c.row); break;
    case CursorMoveKind::Top: cursor_ = clamp({0, c.col}); break;
    case CursorMoveKind::Bottom: cursor_ = clamp({last, c.col}); break;
    case CursorMoveKind::WordForward: cursor_ = word_forward(c); break;
    case CursorMoveKind::WordEnd: cursor_ = word_end(c); break;
    case CursorMoveKind::WordBack: cursor_ = word_back(c); break;
    case CursorMoveKind::ParagraphForward: cursor_ = paragraph_forward(c); break;
    case CursorMoveKind::ParagraphBack: cursor_ = paragraph_back(c); break;
    case CursorMoveKind::Jump: cursor_ = clamp({move.row(), move.col()}); break;
  }
}

// ---- edits -------------------------------------------------------------------------------

TextPosition TextArea::splice(TextPosition from, TextPosition to, std::string_view text, std::string* removed) {
  const std::size_t from_byte = locate(from.row, from.col).byte;
  const std::size_t to_byte = locate(to.row, to.col).byte;
  const TextPosition end = end_after(from, text);
  if (removed != nullptr) {
    removed->clear();
    if (from.row == to.row) {
      removed->assign(lines_[from.row], from_byte, to_byte - from_byte);
    } else {
      removed->append(lines_[from.row], from_byte);
      for (std::size_t r = from.row + 1; r < to.row; ++r) removed->append("\n").append(lines_[r]);
      removed->append("\n").append(lines_[to.row], 0, to_byte);
    }
  }
  const std::size_t first_lf = text.find('\n');
  std::size_t end_byte = 0;
  if (first_lf == std::string_view::npos && from.row == to.row) {
    // Typing: one change inside one line.
    lines_[from.row].replace(from_byte, to_byte - from_byte, text);
    end_byte = from_byte + text.size();
  } else {
    std::string suffix = lines_[to.row].substr(to_byte);
    std::string& first = lines_[from.row];
    first.resize(from_byte);
    std::vector<std::string> added;
    if (first_lf == std::string_view::npos) {
      first.append(text).append(suffix);
      end_byte = from_byte + text.size();
    } else {
      first.append(text.substr(0, first_lf));
      std::size_t start = first_lf + 1;
      for (std::size_t lf = text.find('\n', start); lf != std::string_view::npos; lf = text.find('\n', start)) {
        added.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
      }
      added.emplace_back(text.substr(start));
      end_byte = added.back().size();
      added.back().append(suffix);
    }
    const auto after_first = lines_.begin() + static_cast<std::ptrdiff_t>(from.row) + 1;
    const auto erase_end = lines_.begin() + static_cast<std::ptrdiff_t>(to.row) + 1;
    const auto kept = lines_.erase(after_first, erase_end);
    lines_.insert(kept, std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }
  hint_ = {end.row, end.col, end_byte, true};
  return end;
}

bool TextArea::edit(TextPosition from, TextPosition to, std::string_view text) {
  if (from == to && text.empty()) return false;
  Edit e{.start = from, .inserted = std::string(text), .cursor_before = cursor_};
  const TextPosition end = splice(from, to, text, &e.removed);
  anchor_.reset();
  cursor_ = end;
  if (e.removed == e.inserted) return false;
  e.cursor_after = end;
  history_.erase(history_.begin() + static_cast<std::ptrdiff_t>(applied_), history_.end());
  history_.push_back(std::move(e));
  if (history_.size() > kHistoryCapacity) history_.pop_front();
  applied_ = history_.size();
  return true;
}

std::optional<std::pair<TextPosition, TextPosition>> TextArea::take_selection() noexcept {
  const auto range = selection_range();
  if (range && range->first == range->second) anchor_.reset();
  if (!range || range->first == range->second) return std::nullopt;
  return range;
}

bool TextArea::replace_selection_or_insert(std::string_view text) {
  const auto range = take_selection();
  if (range) return edit(range->first, range->second, text);
  return edit(cursor_, cursor_, text);
}

bool TextArea::delete_selection_or(TextPosition from, TextPosition to) {
  const auto range = take_selection();
  if (range) return edit(range->first, range->second, {});
  return edit(from, to, {});
}

bool TextArea::insert_char(char32_t c) {
  if (c == U'\n') return insert_newline();
  std::string encoded;
  const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
  base::append_utf8(encoded, scalar ? c : U'\uFFFD');
  return replace_selection_or_insert(encoded);
}

bool TextArea::insert_str(std::string_view text) {
  if (base::is_valid_utf8(text)) return replace_selection_or_insert(text);
  return replace_selection_or_insert(base::utf8_lossy(text));
}

bool TextArea::insert_newline() { return replace_selection_or_insert("\n"); }

bool TextArea::insert_tab() {
  const auto range = take_selection();
  const TextPosition at = range ? range->first : cursor_;
  const std::string_view line = lines_[at.row];
  std::size_t columns = 0;
  const std::size_t end = locate(at.row, at.col).byte;
  for (std::size_t b = 0; b < end;) {
    const DecodedChar d = decode_char(line, b);
    columns += static_cast<std::size_t>(char_width(d.code_point));
    b += d.length;
  }
  const std::string spaces(kTabWidth - columns % kTabWidth, ' ');
  return edit(at, range ? range->second : cursor_, spaces);
}

bool TextArea::delete_char() {
  const TextPosition c = cursor_;
  if (c.col > 0) return delete_selection_or({c.row, c.col - 1}, c);
  if (c.row > 0) return delete_selection_or({c.row - 1, line_length(c.row - 1)}, c);
  return delete_selection_or(c, c);
}

bool TextArea::delete_next_char() {
  const TextPosition c = cursor_;
  const Located at = locate(c.row, c.col);
  if (at.byte < lines_[c.row].size()) return delete_selection_or(c, {c.row, c.col + 1});
  if (c.row + 1 < lines_.size()) return delete_selection_or(c, {c.row + 1, 0});
  return delete_selection_or(c, c);
}

bool TextArea::delete_word() {
  const TextPosition c = cursor_;
  if (c.col == 0) return delete_char();
  TextPosition from = word_back(c);
  if (from.row < c.row) from = {c.row, 0};
  return delete_selection_or(from, c);
}

bool TextArea::delete_next_word() {
  const TextPosition c = cursor_;
  const std::size_t length = line_length(c.row);
  if (c.col >= length) return delete_next_char();
  TextPosition to = word_end(c);
  if (to.row > c.row) to = {c.row, length};
  return delete_selection_or(c, to);
}

bool TextArea::delete_line_by_end() {
  const TextPosition c = cursor_;
  const std::size_t length = line_length(c.row);
  if (c.col >= length) return delete_next_char();
  return delete_selection_or(c, {c.row, length});
}

bool TextArea::delete_line_by_head() {
  const TextPosition c = cursor_;
  if (c.col == 0) return delete_char();
  return delete_selection_or({c.row, 0}, c);
}

bool TextArea::undo() {
  if (applied_ == 0) return false;
  const Edit& e = history_[--applied_];
  splice(e.start, end_after(e.start, e.inserted), e.removed, nullptr);
  cursor_ = e.cursor_before;
  anchor_.reset();
  return true;
}

bool TextArea::redo() {
  if (applied_ == history_.size()) return false;
  const Edit& e = history_[applied_++];
  splice(e.start, end_after(e.start, e.removed), e.inserted, nullptr);
  cursor_ = e.cursor_after;
  anchor_.reset();
  return true;
}

// ---- input -------------------------------------------------------------------------------

namespace {

enum class Action : std::uint8_t {
  Move,  // Shift extends the selection, a move without it drops the selection
  InsertNewline,
  InsertTab,
  DeleteChar,
  DeleteNextChar,
  DeleteWord,
  DeleteNextWord,
  DeleteLineByEnd,
  DeleteLineByHead,
  Undo,
  Redo,
};

struct Shortcut {
  InputKey key;  // letters in lower case; the input's case does not matter
  bool ctrl;
  bool alt;
  Action action;
  CursorMove move = CursorMove::Forward;
};

constexpr InputKey chr(char c) { return InputKey::character(static_cast<char32_t>(c)); }

// The keys `input` knows beyond typing: the usual ones of terminal line editors. Shift only
// matters to the moves.
constexpr Shortcut kShortcuts[] = {
    {InputKeyKind::Left, false, false, Action::Move, CursorMove::Back},
    {chr('b'), true, false, Action::Move, CursorMove::Back},
    {InputKeyKind::Right, false, false, Action::Move, CursorMove::Forward},
    {chr('f'), true, false, Action::Move, CursorMove::Forward},
    {InputKeyKind::Up, false, false, Action::Move, CursorMove::Up},
    {chr('p'), true, false, Action::Move, CursorMove::Up},
    {InputKeyKind::Down, false, false, Action::Move, CursorMove::Down},
    {chr('n'), true, false, Action::Move, CursorMove::Down},
    {InputKeyKind::Home, false, false, Action::Move, CursorMove::Head},
    {chr('a'), true, false, Action::Move, CursorMove::Head},
    {InputKeyKind::End, false, false, Action::Move, CursorMove::End},
    {chr('e'), true, false, Action::Move, CursorMove::End},
    {InputKeyKind::Left, true, false, Action::Move, CursorMove::WordBack},
    {chr('b'), false, true, Action::Move, CursorMove::WordBack},
    {InputKeyKind::Right, true, false, Action::Move, CursorMove::WordForward},
    {chr('f'), false, true, Action::Move, CursorMove::WordForward},
    {InputKeyKind::Up, true, false, Action::Move, CursorMove::ParagraphBack},
    {InputKeyKind::Down, true, false, Action::Move, CursorMove::ParagraphForward},
    {InputKeyKind::Home, true, false, Action::Move, CursorMove::Top},
    {InputKeyKind::End, true, false, Action::Move, CursorMove::Bottom},
    {InputKeyKind::Enter, false, false, Action::InsertNewline},
    {InputKeyKind::Tab, false, false, Action::InsertTab},
    {InputKeyKind::Backspace, false, false, Action::DeleteChar},
    {chr('h'), true, false, Action::DeleteChar},
    {InputKeyKind::Delete, false, false, Action::DeleteNextChar},
    {chr('d'), true, false, Action::DeleteNextChar},
    {InputKeyKind::Backspace, true, false, Action::DeleteWord},
    {InputKeyKind::Backspace, false, true, Action::DeleteWord},
    {chr('w'), true, false, Action::DeleteWord},
    {InputKeyKind::Delete, true, false, Action::DeleteNextWord},
    {InputKeyKind::Delete, false, true, Action::DeleteNextWord},
    {chr('d'), false, true, Action::DeleteNextWord},
    {chr('k'), true, false, Action::DeleteLineByEnd},
    {chr('u'), true, false, Action::DeleteLineByHead},
    {chr('z'), true, false, Action::Undo},
    {chr('y'), true, false, Action::Redo},
};

InputKey folded(InputKey key) {
  if (key.kind() == InputKeyKind::Char && key.character() >= U'A' && key.character() <= U'Z') {
    return InputKey::character(key.character() - U'A' + U'a');
  }
  return key;
}

}  // namespace

bool TextArea::input(const Input& in) {
  const InputKey key = folded(in.key);
  for (const Shortcut& s : kShortcuts) {
    if (s.key != key || s.ctrl != in.ctrl || s.alt != in.alt) continue;
    switch (s.action) {
      case Action::Move:
        if (!in.shift) {
          cancel_selection();
        } else if (!is_selecting()) {
          start_selection();
        }
        move_cursor(s.move);
        return false;
      case Action::InsertNewline: return insert_newline();
      case Action::InsertTab: return insert_tab();
      case Action::DeleteChar: return delete_char();
      case Action::DeleteNextChar: return delete_next_char();
      case Action::DeleteWord: return delete_word();
      case Action::DeleteNextWord: return delete_next_word();
      case Action::DeleteLineByEnd: return delete_line_by_end();
      case Action::DeleteLineByHead: return delete_line_by_head();
      case Action::Undo: return undo();
      case Action::Redo: return redo();
    }
  }
  return input_without_shortcuts(in);
}

bool TextArea::input_without_shortcuts(const Input& in) {
  if (in.ctrl || in.alt) return false;
  switch (in.key.kind()) {
    case InputKeyKind::Char: return insert_char(in.key.character());
    case InputKeyKind::Tab: return insert_tab();
    case InputKeyKind::Backspace: return delete_char();
    case InputKeyKind::Delete: return delete_next_char();
    case InputKeyKind::Enter: return insert_newline();
    default: return false;
  }
}

}  // namespace ow::tui
