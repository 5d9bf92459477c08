// Walking a text by extended grapheme clusters (utf8proc's rules), measuring each as it goes.
// Ill-formed UTF-8 reads as U+FFFD, one per maximal ill-formed subpart exactly as
// base::utf8_lossy replaces them, so raw bytes never decide a width or a boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ow::tui {

struct DecodedChar {
  char32_t code_point = 0;  // U+FFFD for an ill-formed subpart
  std::uint8_t length = 0;  // bytes consumed, 1-4
  bool valid = true;
};

// The character starting at `pos` (< text.size()).
DecodedChar decode_char(std::string_view text, std::size_t pos) noexcept;

struct Grapheme {
  std::string_view bytes;     // as they stand in the text
  std::uint16_t width = 0;    // display columns, saturated at 65535
  bool has_control = false;   // holds a C0 control, DEL or a C1 control
  bool lossy = false;         // holds ill-formed bytes; draw base::utf8_lossy(bytes)
};

// Reads graphemes one at a time, so a caller that stops early never looks at the rest.
class GraphemeCursor {
 public:
  explicit GraphemeCursor(std::string_view text) noexcept : text_(text) {}

  // False at the end of the text.
  bool next(Grapheme& out) noexcept;
  // Byte offset of the next grapheme.
  std::size_t offset() const noexcept { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace ow::tui
