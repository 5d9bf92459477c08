// A one-line text value with a cursor, edited by requests: the model under single-line fields.
// The cursor counts characters (Unicode scalar values); the value is always valid UTF-8. Words
// are those of the text area (unicode/word_class.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tui_kit/input_event.hpp"

namespace ow::tui {

enum class InputRequestKind : std::uint8_t {
  InsertChar,
  DeletePrevChar,
  DeleteNextChar,
  GoToPrevChar,
  GoToNextChar,
  GoToPrevWord,   // start of the word before the cursor
  GoToNextWord,   // start of the next word, or the end
  GoToStart,
  GoToEnd,
  DeletePrevWord,  // back to where GoToPrevWord goes
  DeleteNextWord,  // to the end of the word after the cursor
  DeleteLine,      // the whole value
  DeleteTillEnd,
};

struct InputRequest {
  InputRequestKind kind = InputRequestKind::InsertChar;
  char32_t character = 0;  // InsertChar only

  static constexpr InputRequest insert_char(char32_t c) noexcept { return {InputRequestKind::InsertChar, c}; }
  friend constexpr bool operator==(const InputRequest&, const InputRequest&) = default;
};

// What a request changed.
struct InputChange {
  bool value = false;
  bool cursor = false;
  constexpr bool any() const noexcept { return value || cursor; }
  friend constexpr bool operator==(const InputChange&, const InputChange&) = default;
};

class TextInput {
 public:
  TextInput() = default;
  // Ill-formed UTF-8 becomes U+FFFD; the cursor goes to the end.
  explicit TextInput(std::string_view value);

  const std::string& value() const noexcept { return value_; }
  std::size_t cursor() const noexcept { return cursor_; }
  std::size_t char_count() const noexcept { return length_; }

  // Clamped to the value.
  void set_cursor(std::size_t cursor) noexcept;
  // Inserts at the cursor and moves the cursor behind the text; false when `text` is empty.
  bool insert_str(std::string_view text);

  InputChange handle(InputRequest request);

 private:
  std::size_t byte_of(std::size_t chars_from_start) const noexcept;
  std::size_t prev_word_start() const noexcept;
  std::size_t next_word_start() const noexcept;
  std::size_t next_word_end() const noexcept;
  // Removes the characters [from, to) and leaves the cursor at `from`.
  InputChange erase(std::size_t from, std::size_t to);
  InputChange move_to(std::size_t cursor) noexcept;

  std::string value_;
  std::size_t cursor_ = 0;
  std::size_t cursor_byte_ = 0;
  std::size_t length_ = 0;
};

// The standard keys of a one-line field: characters with or without Shift insert; Backspace
// and Delete; Left and Right, by word with Ctrl; Home and End; Ctrl+A, E, U, W and K. Shift
// does not change the other keys. A release, Tab, and anything else give none.
std::optional<InputRequest> to_input_request(const KeyEvent& event) noexcept;

}  // namespace ow::tui
