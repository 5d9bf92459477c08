#include "cli/tui/layout/layout_areas.hpp"

#include <algorithm>

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

using ::ow::tui::Rect;
using ::ow::tui::saturating_add;
using ::ow::tui::saturating_sub;

using u16 = std::uint16_t;

struct StripRows {
  u16 attachment = 0;  // u
  u16 queued = 0;      // v
};

StripRows strip_rows(bool queued, bool images, u16 above) {
  if (queued && !images) return {0, static_cast<u16>(above >= 3 ? 2 : 0)};
  if (queued && images) {
    if (above > 4) return {2, 2};
    if (above >= 3) return {2, 0};
    return {0, 0};
  }
  if (images && above > 2) return {2, 0};
  return {0, 0};
}

}  // namespace

SidebarSizing sidebar_sizing(const config::TuiSidebarConfig& config) {
  return SidebarSizing{config.width, config.collapse_threshold, std::clamp<u16>(config.width, 30, 60),
                         config.side};
}

u16 prompt_height_for_request(InputHeightRequest request, u16 available) {
  const u16 a = available;
  switch (request) {
    case kHeightExpanded:
    case kHeightFull:
      return std::max<u16>(saturating_sub(a, 5), 1);
    case 29:
    case 37:
      return request;
    case kHeightPlanCollapsed:
      return std::min<u16>(a >= 8 ? a : 7, 10);
    case kHeightQuestionsCollapsed: {
      const u16 rest = saturating_sub(a, 5);
      return std::min<u16>(rest >= 8 ? rest : 7, 18);
    }
    default:
      return request == 0 ? 1 : std::min<u16>(request, 8);
  }
}

LayoutAreas compute_layout_areas(Rect frame, InputHeightRequest request, TypeaheadKind completion_kind,
                                 const config::TuiSidebarConfig& sidebar, bool sidebar_collapsed,
                                 LayoutFlagsForSplit flags) {
  LayoutAreas out;
  out.sidebar_geometry = sidebar_sizing(sidebar);
  const u16 X = frame.x, Y = frame.y, W = frame.width, H = frame.height;

  const u16 s = H > 0 ? 1 : 0;
  const u16 a = saturating_sub(H, s);
  const u16 p = std::min(a, prompt_height_for_request(request, a));

  u16 m = 0;
  if (completion_kind != TypeaheadKind::None && a >= 2) {
    const u16 cap = H < 40 ? 4 : (H == 40 ? 6 : 8);
    m = saturating_add(std::min(saturating_sub(a, saturating_add(p, 5)), cap), 2);
  }
  const u16 b = std::min(saturating_add(saturating_add(m, p), 2), a);
  const u16 r = saturating_sub(a, b);

  const StripRows strips = strip_rows(flags.queued_prompts, flags.pasted_images, r);
  const u16 u = strips.attachment, v = strips.queued;
  const Rect main{X, Y, W, saturating_sub(saturating_sub(r, u), v)};

  out.mini_mode = W < out.sidebar_geometry.collapse_threshold;
  const bool right = out.sidebar_geometry.side == config::TuiSidebarSide::right;
  u16 g = 0;
  Rect k = frame;
  if (out.mini_mode && H >= 2) {
    g = std::min<u16>(W, 3);
    k = right ? Rect{X, Y, saturating_sub(W, g), H} : Rect{saturating_add(X, g), Y, saturating_sub(W, g), H};
  }

  const u16 block_top = saturating_add(saturating_add(saturating_add(Y, main.height), u), v);
  out.bottom_block = Rect{k.x, block_top, k.width, b};
  out.status_line = Rect{X, out.bottom_block.bottom(), W, s};
  out.mini_gutter = Rect{right ? saturating_sub(frame.right(), g) : X, block_top, g, b};

  // Inside the block, top to bottom.
  u16 row = block_top, left = b;
  const auto take = [&](u16 rows) {
    const Rect r_out{k.x, row, k.width, rows};
    row = saturating_add(row, rows);
    left = saturating_sub(left, rows);
    return r_out;
  };
  out.completion_menu = take(std::min(m, left));
  out.rule_above_input = take((flags.force_rule_above || left > p) ? std::min<u16>(1, left) : 0);
  out.prompt_input = take(std::min(left, p));
  out.rule_below_input = take(left > 0 ? 1 : 0);

  const u16 w0 = sidebar_collapsed ? 2 : out.sidebar_geometry.width;
  const u16 width = std::min(out.mini_mode ? W : main.width, w0);
  if (!out.mini_mode) {
    out.sidebar_state = sidebar_collapsed ? SidebarLayoutState::collapsed : SidebarLayoutState::open;
    const u16 conversation_width = saturating_sub(main.width, width);
    if (right) {
      out.conversation = Rect{main.x, main.y, conversation_width, main.height};
      out.sidebar = Rect{saturating_add(main.x, conversation_width), main.y, width, main.height};
    } else {
      out.sidebar = Rect{main.x, main.y, width, main.height};
      out.conversation = Rect{saturating_add(main.x, width), main.y, conversation_width, main.height};
    }
  } else if (sidebar_collapsed) {
    out.sidebar_state = SidebarLayoutState::hidden;
    out.conversation = main;
    out.sidebar = Rect{main.x, main.y, 0, 0};
  } else {
    out.sidebar_state = SidebarLayoutState::open;
    out.conversation = main;
    out.sidebar = Rect{right ? saturating_sub(frame.right(), width) : X, main.y, width, main.height};
  }

  out.queued_preview = v > 0 ? Rect{k.x, saturating_add(out.conversation.bottom(), 1), k.width, 1}
                             : Rect{k.x, block_top, 0, 0};
  out.attachment_strip = u > 0 ? Rect{k.x, saturating_sub(block_top, 1), k.width, 1} : Rect{k.x, block_top, 0, 0};
  return out;
}

bool apply_mini_mode_latch(AppState& state, u16 width, u16 collapse_threshold) {
  if (width < collapse_threshold) {
    bool collapsed = true;
    if (state.sidebar_narrow) {
      collapsed = !state.sidebar_overlay_open;
    } else {
      state.sidebar_overlay_open = false;
    }
    state.sidebar_narrow = true;
    return collapsed;
  }
  state.sidebar_narrow = false;
  state.sidebar_overlay_open = false;
  return !state.sidebar_visible;
}

}  // namespace ow::cli::tui
