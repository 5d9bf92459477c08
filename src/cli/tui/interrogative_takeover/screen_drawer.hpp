// The takeover as the screen's takeover slot draws it: the height its kind asks for, the views,
// and the draw report applied to the takeover as soon as the frame is drawn, so an allow answer
// is offered only for a command the user has seen.
#pragma once

#include "cli/tui/layout/overlay_slots.hpp"

namespace ow::cli::tui {

class InterrogativeTakeoverDrawer final : public TakeoverDrawer {
 public:
  explicit InterrogativeTakeoverDrawer(const config::TuiKeyboardConfig& keyboard) : keyboard_(keyboard) {}

  InputHeightRequest height_request(const AppState& state, std::uint16_t width) const override;
  bool is_plugin_capability_prompt(const AppState& state) const override;
  void draw(::ow::tui::Rect area, ::ow::tui::Buffer& buffer, AppState& state, const tui_theme::Theme& theme) override;
  std::optional<::ow::tui::Position> cursor(::ow::tui::Rect area, const AppState& state) const override;

 private:
  const config::TuiKeyboardConfig& keyboard_;
};

}  // namespace ow::cli::tui
