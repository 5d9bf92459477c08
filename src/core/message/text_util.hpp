// Unicode white space (the White_Space property) over UTF-8 text, for the trimming and
// normalising rules of stored records. Invalid bytes count as ordinary characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace ow::core {

using base::is_unicode_whitespace;
// Decodes one character at `i` (a lone invalid byte decodes as itself) and advances `i`.
char32_t next_char(std::string_view s, std::size_t& i);
// The number of characters as next_char reads them (not bytes).
std::size_t char_count(std::string_view s);
using base::trim_unicode_whitespace;
bool is_blank(std::string_view s);   // empty, or white space only
using base::utf8_lossy;

}  // namespace ow::core
