// Python's string operations over UTF-8 text, as templates see strings: lengths and indexes in
// code points, Python's white space (str.isspace) and line breaks (str.splitlines), and full
// Unicode case mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::daemon::jinja {

// str.isspace: Unicode white space plus U+001C..U+001F.
bool is_python_space(char32_t c);

std::size_t code_point_count(std::string_view text);
// The code point at a Python index (negative counts from the end), or none when out of range.
std::optional<std::string> code_point_at(std::string_view text, std::int64_t index);
std::vector<std::string> code_points(std::string_view text);

std::string python_strip(std::string_view text);
std::string python_strip_chars(std::string_view text, std::string_view chars);
std::string_view python_rstrip(std::string_view text);
std::string_view python_lstrip(std::string_view text);
// str.splitlines() without keepends.
std::vector<std::string_view> python_splitlines(std::string_view text);
std::string python_lower(std::string_view text);
std::string python_upper(std::string_view text);
// str.replace(old, new, count); count < 0 replaces all.
std::string python_replace(std::string_view text, std::string_view old_text, std::string_view new_text,
                           std::int64_t count);

}  // namespace ow::daemon::jinja
