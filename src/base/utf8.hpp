// UTF-8 helpers shared by every module: strict validation, encoding one code point, and the
// lossy conversion that shows invalid bytes as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace ow::base {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Valid text unchanged; each maximal ill-formed subpart becomes one U+FFFD, as the
// standard lossy decoders do.
std::string utf8_lossy(std::string_view bytes);

// The largest index <= `index` that starts a character (or the size, when past the end), so
// cutting there never splits a multi-byte sequence.
std::size_t floor_char_boundary(std::string_view text, std::size_t index) noexcept;
// The smallest index >= `index` that starts a character (or the size), for cutting a tail.
std::size_t ceil_char_boundary(std::string_view text, std::size_t index) noexcept;

// The code point at byte `i` (below the size) and its length in bytes; an invalid byte decodes
// as U+FFFD of length one, so a walk over any bytes always advances.
std::pair<char32_t, std::size_t> decode_utf8_at(std::string_view s, std::size_t i) noexcept;

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Without leading and trailing Unicode white space; invalid bytes count as text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace ow::base
