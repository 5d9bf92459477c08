// Where the history search popup sits and how it is drawn: at the bottom of the area it is
// given, full width, one row for the query and up to five matches below it, or a single
// summary row when only one row is free.
#pragma once

#include <cstddef>
#include <optional>

#include "cli/tui/history_search_popup/history_search_popup.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui::history_search_popup {

inline constexpr std::size_t kMatchRows = 5;

// A zero-sized area comes back unchanged; one row gives a one-row popup; otherwise 1 + the
// matches (at least 1, at most 5) rows, cut to the area's height.
::ow::tui::Rect history_search_popup_area(::ow::tui::Rect area, const HistorySearchPopup& popup);

// Draws the popup into `area` (the rectangle `history_search_popup_area` gave); where the
// terminal cursor goes in the query, if anywhere. Keeps the query's horizontal scroll.
std::optional<::ow::tui::Position> render_history_search_popup(HistorySearchPopup& popup, ::ow::tui::Rect area,
                                                               ::ow::tui::Buffer& buffer,
                                                               const tui_theme::Theme& theme);

// The query editor in one row: its text (or the placeholder, muted) underlined in the body
// style, scrolled so the cursor keeps a few columns of context; the cursor's position.
std::optional<::ow::tui::Position> render_query_editor(QueryEditor& editor, ::ow::tui::Rect row,
                                                       ::ow::tui::Buffer& buffer, const tui_theme::Theme& theme);

}  // namespace ow::cli::tui::history_search_popup
