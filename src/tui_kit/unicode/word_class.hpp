// The character classes the editing widgets move and delete by: a word is a run of one class
// other than white space, so "foo.bar" is three words and "中文ab_1" is one.
#pragma once

#include <cstdint>

namespace ow::tui {

enum class CharClass : std::uint8_t {
  Space,  // the Unicode White_Space property
  Word,   // letters, marks, numbers and connector punctuation ("_"), in any script
  Other,  // everything else: punctuation, symbols, controls
};

CharClass char_class(char32_t c) noexcept;

}  // namespace ow::tui
