// The quoting and number forms that error texts of the core types share: a rejected text is
// shown as a quoted literal with escapes, numbers in their shortest plain decimal form.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace ow::core {

// In double quotes; \\ \" \t \r \n \0 escaped, any other non-printable character (controls,
// format characters, separators, spaces other than ' ', unassigned code points, a combining
// mark at the very start, and bytes that are not UTF-8) as \u{hex}. A single quote stays.
std::string debug_quote(std::string_view text);

// ["a", "b"]: each item debug-quoted, separated by a comma and a blank.
std::string debug_quote_list(std::span<const std::string> items);

// The shortest decimal text that reads back to the same value, never with an exponent and
// without a trailing ".0" (1 -> "1", 1e-6 -> "0.000001"); NaN and infinities as "NaN", "inf", "-inf".
std::string display_number(double value);

// The first `max_chars` Unicode scalar values of the text, with "..." appended when it had more.
std::string shorten_chars(std::string_view text, std::size_t max_chars);

// A control character: U+0000 to U+001F or U+007F to U+009F.
bool is_control_code_point(char32_t c);

using base::is_unicode_whitespace;
using base::trim_unicode_whitespace;
// The code point starting at byte i (advancing i); a byte that starts no valid sequence gives U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace ow::core
