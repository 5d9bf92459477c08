// What the list-and-details panes (Data, Reminders, Updates, TUI, Daemon) share: the pane's
// frame and grouped settings list with its keys and presses, a row's details, the inline value
// editor, the list and key/value editors with their small dialogs, and the dialog rectangle.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cli/configurator/edit_sessions.hpp"
#include "cli/configurator/state.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "tui_kit/input_event.hpp"
#include "cli/tui/popup_chrome/popup_chrome.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/text.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

// A dialog for `text_width` columns of text and `line_count` lines, centred in the area: 60 to
// 72 columns wide (never wider than the area less 2), the lines plus 4 high.
::ow::tui::Rect modal_area(::ow::tui::Rect area, std::size_t text_width, std::size_t line_count);
// Clears the rectangle, frames it with the title and draws the lines wrapped inside its padding;
// returns that inner rectangle.
::ow::tui::Rect render_modal(std::string_view title, std::vector<::ow::tui::Line> lines, ::ow::tui::Rect rect,
                             ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);
// One row of a single-line input, scrolled to keep its cursor visible; the cursor cell is stored.
void draw_input(const SingleLineInput& input, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);

// The list column of a list-and-details pane: `list_width` columns of its inner area, fewer
// when the details would keep less than 40.
::ow::tui::Rect settings_list_column(::ow::tui::Rect pane, std::uint16_t list_width);
// The pane's frame (its title, the focus ring and the "Enter/Space" hint named `hint`) and its
// grouped list; returns what is left beside the list for the details (zero wide when nothing).
::ow::tui::Rect render_settings_pane_frame(std::string_view title, std::string_view hint, bool focused,
                                           const std::vector<SettingsGroup>& groups, std::string_view list_title,
                                           std::uint16_t list_width, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                                           const tui_theme::Theme& theme);
// The list's own keys: Up and Down move `cursor` over `count` rows, the activation key (Enter
// or Space) calls `activate`. False for any other key; for these, whether the list changed.
// A key the list took clears the save note: it no longer describes what is on screen.
bool settings_list_key(ConfiguratorState& state, std::size_t& cursor, std::size_t count,
                       const ::ow::tui::KeyEvent& key, bool (*activate)(ConfiguratorState&));
// The row the groups mark as selected, if any.
const SettingsRow* selected_settings_row(const std::vector<SettingsGroup>& groups);
// A pane's frame: its title and key hints on the border, which follows the pane focus unless
// `plain`; inside, the list column (`list_width`, or what leaves the detail column `detail_min`)
// and the detail column. Nothing when the frame has no inside.
struct PaneColumns {
  ::ow::tui::Rect list;
  ::ow::tui::Rect detail;
};
std::optional<PaneColumns> render_pane_frame(std::string_view title, const std::vector<tui::KeyHint>& hints,
                                             bool focused, bool plain, std::uint16_t list_width,
                                             std::uint16_t detail_min, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                                             const tui_theme::Theme& theme);

void render_settings_list(const std::vector<SettingsGroup>& groups, std::string_view title, ::ow::tui::Rect area,
                          ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);
// The flat index of the row drawn at screen row `row` of a list `render_settings_list` drew in
// `area` (scrolled the same way); none for a group title, a blank line or outside the rows.
std::optional<std::size_t> settings_list_row_at(const std::vector<SettingsGroup>& groups, ::ow::tui::Rect area,
                                                std::uint16_t column, std::uint16_t row);
void render_row_details(const SettingsRow* row, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme);
// A details column of the pane's own lines, framed with the title and wrapped.
void render_detail_lines(std::vector<::ow::tui::Line> lines, std::string_view title, ::ow::tui::Rect area,
                         ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);
void render_inline_editor(const InlineValueEdit& editor, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                          const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
void render_map_editor(const MapEditSession& session, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                       const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor);
void render_list_editor(const ListEditSession& session, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                        const tui_theme::Theme& theme, std::optional<::ow::tui::Position>& cursor,
                        std::string_view title = "Setting Details");

}  // namespace ow::cli::configurator
