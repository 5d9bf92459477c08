// Cutting a text to a number of terminal columns, by whole grapheme clusters: a text that fits
// comes back unchanged, one that does not loses graphemes at one end and gets a marker there.
// Widths are display columns, except `truncate_path_for_flash`, which counts characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/style.hpp"

namespace ow::cli::tui {

std::string truncate_to_width(std::string_view text, std::size_t limit);
std::string truncate_with_dots(std::string_view text, std::size_t limit);      // "..." at the end
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);  // "…" at the end
std::string truncate_owned_with_ellipsis(std::string text, std::size_t limit);
std::string truncate_start_with_dots(std::string_view text, std::size_t limit);  // "..." at the start
// Keeps the end of a path for a flash message: at most 60 characters, "..." in front when cut.
std::string truncate_path_for_flash(std::string_view text);

// Display width of the first `chars` characters (code points); characters without a defined
// width count 0.
std::size_t width_of_prefix(std::string_view text, std::size_t chars);

// Writes `truncate_to_width(text, width)` at (x, y); returns where the writing ended.
::ow::tui::Position set_truncated_string(::ow::tui::Buffer& buffer, std::uint16_t x, std::uint16_t y,
                                         std::uint16_t width, std::string_view text, const ::ow::tui::Style& style);

}  // namespace ow::cli::tui
