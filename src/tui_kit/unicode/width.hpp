// The one display-width measure of the interface. Everything that lays out, cuts or wraps text
// calls these, so what is measured is what the buffer draws.
//
// A character is `utf8proc_charwidth` (combining, zero-width and control characters 0). A text
// is the sum of its graphemes, and a grapheme adds the emoji-sequence rules: a pictograph or
// keycap base followed by U+FE0F takes 2 columns, U+FE0E asks for 1; keycap, ZWJ, skin-tone
// modifier and tag sequences are one 2-column glyph; a regional-indicator pair is 2, a lone one
// 1; Hangul vowel and final jamo inside a syllable add nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace ow::tui {

// 0, 1 or 2; a surrogate or a value above U+10FFFF measures as U+FFFD (1).
int char_width(char32_t code_point) noexcept;

std::size_t str_width(std::string_view text) noexcept;

std::size_t grapheme_count(std::string_view text) noexcept;

}  // namespace ow::tui
