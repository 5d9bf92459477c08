#include "cli/tui/layout/screen_renderer.hpp"

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

std::optional<::ow::tui::Position> ScreenRenderer::render(AppState& state, ::ow::tui::Frame& frame,
                                                          const AnimationContext* animations) {
  if (!started_) {
    apply_sidebar_default_state(state, layout_.config);
    started_ = true;
  }
  return layout_.render(frame.area(), frame.buffer(), state, state.theme, drawers_, animations);
}

}  // namespace ow::cli::tui
