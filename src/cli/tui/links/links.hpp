// The frame's hyperlink plan and the split of drawn cells into linked and plain runs. The
// renderer records link regions; the backend wraps each linked run in an OSC 8 opener/closer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::cli::tui {

// One region of the layout hit map as this plan needs it: its rectangle and, for a link
// target, the index into the link target list.
struct LinkRegion {
  ::ow::tui::Rect rect;
  std::optional<std::uint32_t> link_index;
  friend bool operator==(const LinkRegion&, const LinkRegion&) = default;
};

struct FrameLink {
  ::ow::tui::Rect rect;
  std::string opener;
  friend bool operator==(const FrameLink&, const FrameLink&) = default;
};

struct FrameLinkEmission {
  std::vector<FrameLink> links;
  std::vector<::ow::tui::Rect> exclusions;
  friend bool operator==(const FrameLinkEmission&, const FrameLinkEmission&) = default;
};

struct LinkSpan {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::optional<std::string> opener;
  friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};

// The slot the frame drawing fills once per frame and the drawing backend reads.
using LinkPlanSlot = std::shared_ptr<std::optional<FrameLinkEmission>>;

// The URL as it may go into an opener: trimmed, "https://" or "http://" exactly, no ESC and no
// C1 code point. Absent when it must not be linked.
std::optional<std::string_view> linkable_url(std::string_view url);

// Regions in push order; a link index past the target list is ignored. A link lying wholly
// inside one exclusion (an overlay) is dropped.
FrameLinkEmission frame_emission(std::span<const LinkRegion> regions, std::span<const std::string> link_targets,
                                 std::span<const ::ow::tui::Rect> link_exclusions);

// Spans covering every cell in order; a cell under an exclusion has no link, otherwise the
// first link whose rectangle holds it.
std::vector<LinkSpan> segment_link_spans(std::span<const ::ow::tui::CellUpdate> cells,
                                         const FrameLinkEmission& emission);

}  // namespace ow::cli::tui
