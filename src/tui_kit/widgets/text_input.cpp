#include "tui_kit/widgets/text_input.hpp"

#include "base/utf8.hpp"
#include "tui_kit/unicode/graphemes.hpp"
#include "tui_kit/unicode/utf8_steps.hpp"
#include "tui_kit/unicode/word_class.hpp"

namespace ow::tui {

TextInput::TextInput(std::string_view value)
    : value_(base::is_valid_utf8(value) ? std::string(value) : base::utf8_lossy(value)),
      cursor_(count_chars(value_)),
      cursor_byte_(value_.size()),
      length_(cursor_) {}

std::size_t TextInput::byte_of(std::size_t chars_from_start) const noexcept {
  return advance_chars(value_, 0, chars_from_start).byte;
}

void TextInput::set_cursor(std::size_t cursor) noexcept {
  cursor_ = std::min(cursor, length_);
  cursor_byte_ = byte_of(cursor_);
}

bool TextInput::insert_str(std::string_view text) {
  if (text.empty()) return false;
  const std::string repaired = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  value_.insert(cursor_byte_, repaired);
  const std::size_t chars = count_chars(repaired);
  cursor_ += chars;
  cursor_byte_ += repaired.size();
  length_ += chars;
  return true;
}

namespace {

CharClass class_at(std::string_view text, std::size_t byte) noexcept {
  return char_class(decode_char(text, byte).code_point);
}

}  // namespace

std::size_t TextInput::prev_word_start() const noexcept {
  std::size_t col = cursor_;
  std::size_t byte = cursor_byte_;
  const auto step_back = [&] {
    byte = retreat_chars(value_, byte, 1);
    --col;
  };
  while (col > 0 && class_at(value_, retreat_chars(value_, byte, 1)) == CharClass::Space) step_back();
  if (col == 0) return 0;
  const CharClass word = class_at(value_, retreat_chars(value_, byte, 1));
  while (col > 0 && class_at(value_, retreat_chars(value_, byte, 1)) == word) step_back();
  return col;
}

std::size_t TextInput::next_word_start() const noexcept {
  std::size_t col = cursor_;
  std::size_t byte = cursor_byte_;
  if (byte == value_.size()) return col;
  CharClass previous = class_at(value_, byte);
  while (byte < value_.size()) {
    byte += decode_char(value_, byte).length;
    ++col;
    if (byte == value_.size()) break;
    const CharClass c = class_at(value_, byte);
    if (c != CharClass::Space && c != previous) break;
    previous = c;
  }
  return col;
}

std::size_t TextInput::next_word_end() const noexcept {
  std::size_t col = cursor_;
  std::size_t byte = cursor_byte_;
  const auto step = [&] {
    byte += decode_char(value_, byte).length;
    ++col;
  };
  while (byte < value_.size() && class_at(value_, byte) == CharClass::Space) step();
  if (byte == value_.size()) return col;
  const CharClass word = class_at(value_, byte);
  while (byte < value_.size() && class_at(value_, byte) == word) step();
  return col;
}

InputChange TextInput::erase(std::size_t from, std::size_t to) {
  if (from >= to) return {};
  const std::size_t from_byte = from == cursor_ ? cursor_byte_ : byte_of(from);
  const std::size_t to_byte = advance_chars(value_, from_byte, to - from).byte;
  value_.erase(from_byte, to_byte - from_byte);
  length_ -= to - from;
  const bool moved = cursor_ != from;
  cursor_ = from;
  cursor_byte_ = from_byte;
  return {true, moved};
}

InputChange TextInput::move_to(std::size_t cursor) noexcept {
  if (cursor == cursor_) return {};
  if (cursor == cursor_ + 1) {
    cursor_byte_ = advance_chars(value_, cursor_byte_, 1).byte;
  } else if (cursor + 1 == cursor_) {
    cursor_byte_ = retreat_chars(value_, cursor_byte_, 1);
  } else {
    cursor_byte_ = byte_of(cursor);
  }
  cursor_ = cursor;
  return {false, true};
}

InputChange TextInput::handle(InputRequest request) {
  switch (request.kind) {
    case InputRequestKind::InsertChar: {
      const char32_t c = request.character;
      const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
      std::string encoded;
      base::append_utf8(encoded, scalar ? c : U'\uFFFD');
      insert_str(encoded);
      return {true, true};
    }
    case InputRequestKind::DeletePrevChar:
      if (cursor_ == 0) return {};
      return erase(cursor_ - 1, cursor_);
    case InputRequestKind::DeleteNextChar:
      if (cursor_ == length_) return {};
      return erase(cursor_, cursor_ + 1);
    case InputRequestKind::GoToPrevChar: return cursor_ == 0 ? InputChange{} : move_to(cursor_ - 1);
    case InputRequestKind::GoToNextChar: return cursor_ == length_ ? InputChange{} : move_to(cursor_ + 1);
    case InputRequestKind::GoToPrevWord: return move_to(prev_word_start());
    case InputRequestKind::GoToNextWord: return move_to(next_word_start());
    case InputRequestKind::GoToStart: return move_to(0);
    case InputRequestKind::GoToEnd: return move_to(length_);
    case InputRequestKind::DeletePrevWord: return erase(prev_word_start(), cursor_);
    case InputRequestKind::DeleteNextWord: return erase(cursor_, next_word_end());
    case InputRequestKind::DeleteLine: {
      if (value_.empty()) return {};
      const bool moved = cursor_ != 0;
      value_.clear();
      cursor_ = cursor_byte_ = length_ = 0;
      return {true, moved};
    }
    case InputRequestKind::DeleteTillEnd: return erase(cursor_, length_);
  }
  return {};
}

std::optional<InputRequest> to_input_request(const KeyEvent& event) noexcept {
  if (event.kind == KeyEventKind::Release) return std::nullopt;
  const bool ctrl = (event.modifiers & KeyModifiers::kCtrl) != 0;
  const bool alt = (event.modifiers & KeyModifiers::kAlt) != 0;
  using K = InputRequestKind;
  const auto plain = [&](K kind) -> std::optional<InputRequest> {
    if (ctrl || alt) return std::nullopt;
    return InputRequest{kind};
  };
  switch (event.code.kind()) {
    case KeyCodeKind::Char: {
      const char32_t c = event.code.character();
      if (!ctrl && !alt) return InputRequest::insert_char(c);
      if (!ctrl || alt) return std::nullopt;
      switch (c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c) {
        case U'a': return InputRequest{K::GoToStart};
        case U'e': return InputRequest{K::GoToEnd};
        case U'u': return InputRequest{K::DeleteLine};
        case U'w': return InputRequest{K::DeletePrevWord};
        case U'k': return InputRequest{K::DeleteTillEnd};
        default: return std::nullopt;
      }
    }
    case KeyCodeKind::Backspace: return plain(K::DeletePrevChar);
    case KeyCodeKind::Delete: return plain(K::DeleteNextChar);
    case KeyCodeKind::Left:
      if (ctrl && !alt) return InputRequest{K::GoToPrevWord};
      return plain(K::GoToPrevChar);
    case KeyCodeKind::Right:
      if (ctrl && !alt) return InputRequest{K::GoToNextWord};
      return plain(K::GoToNextChar);
    case KeyCodeKind::Home: return plain(K::GoToStart);
    case KeyCodeKind::End: return plain(K::GoToEnd);
    default: return std::nullopt;
  }
}

}  // namespace ow::tui
