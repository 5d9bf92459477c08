// Cutting a text to a number of terminal columns, by whole grapheme clusters: a text that fits
// comes back unchanged, one that does not loses graphemes at its end and gets a marker there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ow::cli::tui {

std::string truncate_to_width(std::string_view text, std::size_t limit);
std::string truncate_with_dots(std::string_view text, std::size_t limit);      // "..."
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);  // "…"

}  // namespace ow::cli::tui
