// Outline text: a header with the file's path and line count, then one line per entry with its
// kind and name indented by depth, padded to a column, and its line range, optionally followed
// by the hashline anchor of its first line.
#pragma once

#include "file_outline/outline.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ow::file_outline {

// `line_count` is the caller's count_lines of the file.
std::string format_outline(std::span<const OutlineEntry> entries, std::string_view display_path,
                           std::size_t line_count);

// `anchors` maps a line number to its four-letter hash; an entry whose start line is missing
// from it is written without an anchor.
std::string format_outline_with_anchors(std::span<const OutlineEntry> entries,
                                        std::string_view display_path, std::size_t line_count,
                                        const std::unordered_map<std::size_t, std::string>& anchors);

}  // namespace ow::file_outline
