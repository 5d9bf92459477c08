// The screen as the render loop draws it: one layout per attached session, the overlay
// drawers the other views plug in, and the sidebar's configured start state taken on the
// first frame.
#pragma once

#include <optional>

#include "cli/tui/layout/tui_layout.hpp"
#include "tui_kit/terminal.hpp"

namespace ow::cli::tui {

class ScreenRenderer {
 public:
  explicit ScreenRenderer(const config::TuiConfig& config) : layout_(TuiLayout::create(config)) {}

  // `animations`: the loop's running card animations, whose tokens paint the card heads.
  std::optional<::ow::tui::Position> render(AppState& state, ::ow::tui::Frame& frame,
                                            const AnimationContext* animations = nullptr);

  TuiLayout& layout() noexcept { return layout_; }
  OverlayDrawers& drawers() noexcept { return drawers_; }

 private:
  TuiLayout layout_;
  OverlayDrawers drawers_;
  bool started_ = false;
};

}  // namespace ow::cli::tui
