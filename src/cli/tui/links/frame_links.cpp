#include "cli/tui/links/frame_links.hpp"

#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

FrameLinkEmission frame_emission(const AppState& state) {
  std::vector<LinkRegion> regions;
  for (const LayoutHitMap::Region& region : state.viewport.hit_map.regions()) {
    if (region.target.kind == HitTargetKind::Link) regions.push_back(LinkRegion{region.rect, region.target.first});
  }
  // The frame's overlays (popups, the takeover, the updates panel) hide the links under them.
  std::vector<::ow::tui::Rect> exclusions = state.link_exclusions;
  exclusions.insert(exclusions.end(), state.frame_overlays.overlay_rects.begin(), state.frame_overlays.overlay_rects.end());
  return frame_emission(regions, state.link_targets, exclusions);
}

}  // namespace ow::cli::tui
