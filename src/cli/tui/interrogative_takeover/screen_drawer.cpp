#include "cli/tui/interrogative_takeover/screen_drawer.hpp"

#include "cli/tui/interrogative_takeover/question_body.hpp"
#include "cli/tui/interrogative_takeover/render.hpp"
#include "cli/tui/links/takeover_text.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

InputHeightRequest InterrogativeTakeoverDrawer::height_request(const AppState& state, std::uint16_t width) const {
  if (!state.pending_interrogative) return 1;
  // The yes/no and clarification views ask for their text's wrapped rows at this width.
  if (auto rows = question_view_height(*state.pending_interrogative, width)) return *rows;
  // The question form's context and the plan's text collapse; a collapsed plan asks for less.
  bool collapsed = false;
  if (state.interrogative_takeover) {
    collapsed = state.pending_interrogative->type == core::InterrogativeType::plan_handoff &&
                        !ask_questions(*state.pending_interrogative)
                    ? state.interrogative_takeover->plan_collapsed()
                    : state.interrogative_takeover->ask().context_collapsed();
  }
  return interrogative_height_request(interrogative_shape(*state.pending_interrogative), collapsed);
}

bool InterrogativeTakeoverDrawer::is_plugin_capability_prompt(const AppState& state) const {
  return state.pending_interrogative && state.pending_interrogative->type == core::InterrogativeType::capability;
}

void InterrogativeTakeoverDrawer::draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, AppState& state,
                                       const tui_theme::Theme&) {
  ::ow::tui::Frame frame(buffer.area(), buffer);
  const TakeoverDrawReport report = render_takeover(state, keyboard_, frame, area);
  for (const auto& region : report.regions) state.viewport.hit_map.push_region(region.rect, region.target);
  if (state.interrogative_takeover) state.interrogative_takeover->apply_draw_report(report);
}

std::optional<::ow::tui::Position> InterrogativeTakeoverDrawer::cursor(::ow::tui::Rect area,
                                                                      const AppState& state) const {
  const InterrogativeTakeover* takeover = state.interrogative_takeover ? &*state.interrogative_takeover : nullptr;
  const PendingInterrogative* pending = state.pending_interrogative ? &*state.pending_interrogative : nullptr;
  return interrogative_cursor(takeover, pending, area);
}

}  // namespace ow::cli::tui
