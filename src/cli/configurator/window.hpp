// The configurator's frame: one bordered window centred on the screen with the save state on its
// top border, the key hints on its bottom border and the status message on the row below it; the
// pane list and the selected pane side by side, the unfocused one dimmed; then the dialogs the
// state holds open. Drawing reads the state and writes back only the link regions it drew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/configurator/state.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

// Narrower than the interface's built-in sidebar collapse threshold.
inline constexpr std::uint16_t kNarrowBelow = 82;
inline constexpr std::uint16_t kCategoriesWidth = 22;

struct WindowGeometry {
  ::ow::tui::Rect window;
  ::ow::tui::Rect inner;
  ::ow::tui::Rect categories;
  ::ow::tui::Rect pane;
  bool narrow = false;
};

// The window of a frame: 94 % of it, at least 120 × 40 but never more than the frame, centred,
// with its last row kept free for the status message.
::ow::tui::Rect window_rect(::ow::tui::Rect frame);
// The larger dialogs take the window's rectangle.
inline ::ow::tui::Rect large_dialog_area(::ow::tui::Rect area) { return window_rect(area); }
WindowGeometry window_geometry(::ow::tui::Rect frame, bool categories_focused);
// The categories rectangle without its border: the rows the pane list draws on.
::ow::tui::Rect categories_list_area(const WindowGeometry& geometry);

// True while a dialog covers the window (its key hints are then left out).
bool has_open_overlay(const ConfiguratorState& state);
bool key_matches_default(const ::ow::tui::KeyEvent& key, std::string_view command_id);

// Every maximal run of underlined cells of the area, row by row; blank runs are skipped.
std::vector<LinkRegion> collect_link_regions(::ow::tui::Rect area, const ::ow::tui::Buffer& buffer);
std::optional<std::string> link_at(const std::vector<LinkRegion>& regions, std::uint16_t column, std::uint16_t row);
::ow::tui::Span link_span(std::string text, const tui_theme::Theme& theme);

// The welcome's two help addresses (empty ones left out) and whether a text is one of them.
std::vector<std::string> welcome_links();
bool is_welcome_link(std::string_view text);
// The Providers pane's sign-up pages, (label, address), empty ones left out.
std::vector<std::pair<std::string, std::string>> provider_signup_links();
bool is_provider_link(std::string_view text);

// The plain text of the Validate and Save pane; empty for the others.
std::vector<::ow::tui::Line> pane_text(const ConfiguratorState& state, const tui_theme::Theme& theme,
                                       std::uint16_t width);

// Draws one whole frame into the buffer and returns where the terminal cursor goes, if anywhere.
// It stores the link regions it drew in the state.
std::optional<::ow::tui::Position> render_configurator_frame(::ow::tui::Buffer& buffer, ConfiguratorState& state,
                                                              const tui_theme::Theme& theme);

}  // namespace ow::cli::configurator
