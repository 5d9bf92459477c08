// The split of one frame into its regions: conversation, sidebar, the strips, the bottom block
// with the completion rows, the two prompt rules and the prompt input, the status row and the
// mini-mode gutter. A pure function of the frame size and a few flags; every sum saturates at
// 65535 and every difference stops at 0, so no size, however odd, gives a rectangle outside
// the frame.
#pragma once

#include <cstdint>

#include "cli/tui/links/takeover_text.hpp"  // InputHeightRequest and its codes
#include "cli/tui/state/typeahead_slots.hpp"
#include "config/tui.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::cli::tui {

struct AppState;


enum class SidebarLayoutState : std::uint8_t { open = 0, collapsed = 1, hidden = 2 };

struct SidebarSizing {
  std::uint16_t configured_width = 40;
  std::uint16_t collapse_threshold = 82;
  std::uint16_t width = 40;  // the configured width within 30..60
  config::TuiSidebarSide side = config::TuiSidebarSide::right;
  friend bool operator==(const SidebarSizing&, const SidebarSizing&) = default;
};

SidebarSizing sidebar_sizing(const config::TuiSidebarConfig& config);

struct LayoutAreas {
  SidebarSizing sidebar_geometry;
  SidebarLayoutState sidebar_state = SidebarLayoutState::hidden;
  ::ow::tui::Rect conversation;
  ::ow::tui::Rect sidebar;
  ::ow::tui::Rect bottom_block;
  ::ow::tui::Rect completion_menu;
  ::ow::tui::Rect rule_above_input;
  ::ow::tui::Rect prompt_input;
  ::ow::tui::Rect rule_below_input;
  ::ow::tui::Rect status_line;
  ::ow::tui::Rect mini_gutter;
  ::ow::tui::Rect queued_preview;
  ::ow::tui::Rect attachment_strip;
  bool mini_mode = false;
  friend bool operator==(const LayoutAreas&, const LayoutAreas&) = default;
};

struct LayoutFlagsForSplit {
  bool queued_prompts = false;
  bool pasted_images = false;
  bool force_rule_above = false;
};

// `completion_kind` is the prompt typeahead's kind; None means no completion is active.
LayoutAreas compute_layout_areas(::ow::tui::Rect frame, InputHeightRequest request, TypeaheadKind completion_kind,
                                 const config::TuiSidebarConfig& sidebar, bool sidebar_collapsed,
                                 LayoutFlagsForSplit flags);

// The prompt rows a request gives when `available` rows lie above the status line.
std::uint16_t prompt_height_for_request(InputHeightRequest request, std::uint16_t available);

// Updates the mini-mode flags for a frame `width` columns wide and answers whether the
// sidebar counts as collapsed for it. The user's open flag is `sidebar_visible`; the latch is
// `sidebar_narrow` (the previous frame was in mini mode) and `sidebar_overlay_open` (the
// user opened the sidebar while in mini mode).
bool apply_mini_mode_latch(AppState& state, std::uint16_t width, std::uint16_t collapse_threshold);

}  // namespace ow::cli::tui
