// Drawing the interrogative takeover into the area the screen reserves for it. One dispatcher
// picks the view by kind: the question form, the permission view for a permission with a tool
// call, the plain yes/no view for a confirmation or a permission without one, the
// clarification and plugin capability views, and the plan hand-off and goal proposal views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::config {
struct TuiKeyboardConfig;
}

namespace ow::cli::tui {

// Rows from `start` up to the row before the area's last, at most `max_rows`: the last row
// is left for the key hints and the one above it blank.
std::uint16_t rows_below(::ow::tui::Rect area, std::uint16_t start, std::uint16_t max_rows);
std::optional<::ow::tui::Rect> rect_below(::ow::tui::Rect area, std::uint16_t start, std::uint16_t max_rows);

// A key hint: the keys of its commands (or a fixed key text), then its label.
struct TakeoverHint {
  std::vector<std::string_view> commands;
  std::string_view label;
  std::string key = {};  // used when there are no commands
};
// The hints on the area's last row; only the first when the line does not fit.
void draw_takeover_hints(::ow::tui::Buffer& buffer, ::ow::tui::Rect area, const std::vector<TakeoverHint>& hints,
                         const config::TuiKeyboardConfig& keyboard, const tui_theme::Theme& theme);
// The display form of a command's first key, empty when it has none.
std::string command_key_label(std::string_view command, const config::TuiKeyboardConfig& keyboard);

// The text shown on the question row when the area cannot show the command.
inline constexpr std::string_view kEnlargeToSeeCommand = "Enlarge the terminal to see the command.";

// Draws the pending interrogative's takeover; nothing without one. The screen applies the
// report to the takeover (`InterrogativeTakeover::apply_draw_report`) after the frame.
TakeoverDrawReport render_takeover(const AppState& state, const config::TuiKeyboardConfig& keyboard,
                                   ::ow::tui::Frame& frame, ::ow::tui::Rect area);

// The permission view alone; the report says whether the command was on screen. Its code
// blocks are drawn again when `theme_generation` changes.
TakeoverDrawReport render_permission(const InterrogativeTakeover& takeover, const PendingInterrogative& pending,
                                     ::ow::tui::Buffer& buffer, ::ow::tui::Rect area, const tui_theme::Theme& theme,
                                     const config::TuiKeyboardConfig& keyboard,
                                     core::PermissionMonitorMode current_mode, std::uint64_t theme_generation);

// Marks the pane's selected characters among its rows drawn in `text` from row `offset` on.
void highlight_pane_selection(::ow::tui::Buffer& buffer, ::ow::tui::Rect text, const InterrogativeTakeover& takeover,
                              TakeoverPane pane, std::uint32_t offset, const tui_theme::Theme& theme);

// The key of a rendered markdown block: the text's hash, the wrap width and the theme's
// generation; any change draws it again.
std::uint64_t markdown_cache_key(std::string_view text, std::uint16_t width, std::uint64_t generation);

// A markdown text rendered and wrapped at `width`, kept in `cache` under its key.
const std::vector<::ow::tui::Line>& cached_markdown(RenderCache& cache, std::string_view text, std::uint16_t width,
                                                    std::uint64_t generation, const tui_theme::Theme& theme);

// One column of scrollbar in the rectangle's last column: "█" accent for the thumb, "│" border.
void render_takeover_scrollbar(::ow::tui::Buffer& buffer, ::ow::tui::Rect rect, std::uint32_t content,
                               std::uint32_t offset, std::uint32_t viewport, const tui_theme::Theme& theme);

}  // namespace ow::cli::tui
