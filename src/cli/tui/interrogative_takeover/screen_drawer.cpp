#include "cli/tui/interrogative_takeover/screen_drawer.hpp"

#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

InputHeightRequest InterrogativeTakeoverDrawer::height_request(const AppState& state, std::uint16_t) const {
  if (!state.pending_interrogative) return 1;
  return interrogative_height_request(interrogative_shape(*state.pending_interrogative), false);
}

bool InterrogativeTakeoverDrawer::is_plugin_capability_prompt(const AppState& state) const {
  return state.pending_interrogative && state.pending_interrogative->type == core::InterrogativeType::capability;
}

void InterrogativeTakeoverDrawer::draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, AppState& state,
                                       const tui_theme::Theme&) {
  ::ow::tui::Frame frame(buffer.area(), buffer);
  const TakeoverDrawReport report = render_takeover(state, keyboard_, frame, area);
  if (state.interrogative_takeover) state.interrogative_takeover->apply_draw_report(report);
}

std::optional<::ow::tui::Position> InterrogativeTakeoverDrawer::cursor(::ow::tui::Rect, const AppState&) const {
  return std::nullopt;  // the views built here take no text
}

}  // namespace ow::cli::tui
