// What the screen layout writes into the application state every frame beside the hit map
// (the rectangles that cover the conversation, whether the takeover sits over a window) and
// the few inputs it reads that no other field holds (status-line focus, the plugin status).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/wire/plugin_status.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::cli::tui {

struct FrameOverlayState {
  // Rectangles drawn over the conversation this frame: the expanded updates panel, the
  // history search popup, the floating window. Emptied in place at the start of a frame.
  std::vector<::ow::tui::Rect> overlay_rects;
  // The takeover drawn in the bottom block on top of a large floating window, and where.
  bool takeover_over_window = false;
  ::ow::tui::Rect takeover_block;
  // The status line holds the focus (the conversation's is `navigation_active`).
  bool status_line_focused = false;
  friend bool operator==(const FrameOverlayState&, const FrameOverlayState&) = default;
};

}  // namespace ow::cli::tui
