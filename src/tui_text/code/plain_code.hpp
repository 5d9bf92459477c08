// Code lines without highlighting, and the tab expansion every code line gets. Takes the
// style to paint with rather than a theme, so the markdown renderer's core can use it as is.
#pragma once

#include <string_view>
#include <vector>

#include "tui_kit/style.hpp"
#include "tui_kit/text.hpp"

namespace ow::tui_text {

// The lines of code: cut after each line feed, each without its line feed (a carriage return
// before it stays); a final piece without one is the last line. The empty text has none.
std::vector<std::string_view> code_display_lines(std::string_view text);

// Each tab becomes 1 to 4 spaces up to the next multiple of 4 columns, counted from the
// line's start across spans; pieces keep their span's style. A line without tabs is returned
// as it is.
tui::Line expand_tabs(tui::Line line);

// One line's display text, made terminal-safe, as one span in `style`, tabs expanded.
tui::Line plain_code_line(std::string_view display_text, const tui::Style& style);

std::vector<tui::Line> plain_code_lines(std::string_view text, const tui::Style& style);

}  // namespace ow::tui_text
