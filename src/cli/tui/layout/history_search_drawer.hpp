// The screen's history search slot: the open popup at the bottom of the conversation, its
// rectangle counted among the frame's overlays.
#pragma once

#include "cli/tui/layout/overlay_slots.hpp"

namespace ow::cli::tui {

class HistorySearchPopupDrawer final : public HistorySearchDrawer {
 public:
  bool is_open(const AppState& state) const override;
  std::optional<::ow::tui::Position> draw(::ow::tui::Rect conversation, ::ow::tui::Buffer& buffer, AppState& state,
                                          const tui_theme::Theme& theme) override;
};

}  // namespace ow::cli::tui
