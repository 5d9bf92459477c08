// UTF-8 helpers shared by every module: strict validation, encoding one code point, and the
// lossy conversion that shows invalid bytes as U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace ow::base {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Appends the UTF-8 encoding of a code point (the caller passes a scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Valid text unchanged; each maximal ill-formed subpart becomes one U+FFFD, as the
// standard lossy decoders do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace ow::base
