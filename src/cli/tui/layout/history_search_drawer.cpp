#include "cli/tui/layout/history_search_drawer.hpp"

#include "cli/tui/history_search_popup/history_search_render.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

bool HistorySearchPopupDrawer::is_open(const AppState& state) const { return state.history_search.has_value(); }

std::optional<::ow::tui::Position> HistorySearchPopupDrawer::draw(::ow::tui::Rect conversation, ::ow::tui::Buffer& buffer,
                                                                  AppState& state, const tui_theme::Theme& theme) {
  if (!state.history_search) return std::nullopt;
  auto& popup = *state.history_search;
  const ::ow::tui::Rect area = history_search_popup::history_search_popup_area(conversation, popup);
  if (area.is_empty()) return std::nullopt;
  state.frame_overlays.overlay_rects.push_back(area);
  return history_search_popup::render_history_search_popup(popup, area, buffer, theme);
}

}  // namespace ow::cli::tui
