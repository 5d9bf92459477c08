// UTF-8 helpers for the interpreter's str, which counts code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ow::tool_flow::interp {

std::size_t utf8_length(std::string_view s);
// The code point at index `i` (counted in code points), as its UTF-8 bytes.
std::string utf8_at(std::string_view s, std::size_t i);
std::vector<std::string> utf8_split(std::string_view s);
// Byte offset of code point `i`; s.size() when i is the length.
std::size_t utf8_offset(std::string_view s, std::size_t i);

}  // namespace ow::tool_flow::interp
