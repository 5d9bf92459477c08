// Clickable links in the conversation: after a card's lines are painted, one mouse region for
// every visible piece of each link, and the frame's list of link targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/navigation.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_text/wrap/wrap.hpp"

namespace ow::cli::tui {

// A piece of a link on one wrapped line of a card; columns from the card's text start.
struct WrappedLinkSpan {
  std::uint32_t link = 0;
  std::uint16_t start = 0;
  std::uint16_t end = 0;  // exclusive
  friend bool operator==(const WrappedLinkSpan&, const WrappedLinkSpan&) = default;
};

enum class LinkClass : std::uint8_t { skip, web, file };
// Trimmed target: web for "https://"/"http://" longer than 8 characters, file for "file://",
// a scheme word (or drive letter) and empty are skipped, else a file only when it holds "/".
LinkClass classify_link_target(std::string_view target);

struct LinkRegionContext {
  LayoutHitMap& hit_map;
  std::vector<std::string>& link_targets;  // the frame's; a target's position is its link index
};

struct CardLinkPlacement {
  std::uint64_t viewport_first_row = 0;  // surface rows
  std::uint16_t viewport_rows = 0;
  std::uint64_t card_top_row = 0;  // surface rows
  std::uint16_t card_height = 0;
  ::ow::tui::Rect card_rect;      // on screen
  std::uint16_t card_scroll = 0;  // wrapped lines of the card scrolled off its top
  std::uint16_t left_gutter = 0;  // text columns start this far into the card
  std::uint16_t right_inset = 0;  // and end this far before its right edge
};

// `line_spans[i]` holds the link pieces of the card's wrapped line i; `link_table` maps a link
// number to its target text.
void record_link_regions(LinkRegionContext context, const CardLinkPlacement& placement,
                         std::span<const std::vector<WrappedLinkSpan>> line_spans,
                         const std::map<std::uint32_t, std::string>& link_table);
// The same over wrapped rows, reading each row's link marks.
void record_link_regions(LinkRegionContext context, const CardLinkPlacement& placement,
                         std::span<const tui_text::WrappedRow> rows,
                         const std::map<std::uint32_t, std::string>& link_table);

}  // namespace ow::cli::tui
