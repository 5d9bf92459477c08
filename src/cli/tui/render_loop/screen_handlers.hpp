// The render-loop handlers' drawing half: every frame is the screen layout's. The attach
// sequence derives its production handlers from this and supplies the event halves.
#pragma once

#include "cli/tui/command_help/key_vocabulary.hpp"
#include "cli/tui/interrogative_takeover/screen_drawer.hpp"
#include "cli/tui/layout/screen_renderer.hpp"
#include "cli/tui/render_loop/handlers.hpp"

namespace ow::cli::tui {

class ScreenRenderLoopHandlers : public RenderLoopHandlers {
 public:
  explicit ScreenRenderLoopHandlers(const config::TuiConfig& config)
      : keyboard_(config.keyboard), takeover_(keyboard_), screen_(config) {
    screen_.drawers().takeover = &takeover_;
  }
  ScreenRenderLoopHandlers(const ScreenRenderLoopHandlers&) = delete;  // the screen points at takeover_
  ScreenRenderLoopHandlers& operator=(const ScreenRenderLoopHandlers&) = delete;

  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame) override {
    return screen_.render(state, frame);
  }
  void record_key_event(AppState& state, const ::ow::tui::KeyEvent& key) override {
    state.record_key_event(command_help::describe_key_event(key));
  }

  ScreenRenderer& screen() noexcept { return screen_; }

 private:
  config::TuiKeyboardConfig keyboard_;
  InterrogativeTakeoverDrawer takeover_;
  ScreenRenderer screen_;
};

}  // namespace ow::cli::tui
