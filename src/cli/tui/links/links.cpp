#include "cli/tui/links/links.hpp"

#include "base/text_space.hpp"
#include "tui_kit/escape.hpp"

namespace ow::cli::tui {
namespace {

// C1 code points are U+0080..U+009F, encoded as C2 80..C2 9F.
bool holds_escape_or_c1(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool wholly_inside(::ow::tui::Rect inner, ::ow::tui::Rect outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.right() <= outer.right() &&
         inner.bottom() <= outer.bottom();
}

}  // namespace

std::optional<std::string_view> linkable_url(std::string_view url) {
  const std::string_view trimmed = base::trim_ascii(url);
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://")) return std::nullopt;
  if (holds_escape_or_c1(trimmed)) return std::nullopt;
  return trimmed;
}

FrameLinkEmission frame_emission(std::span<const LinkRegion> regions, std::span<const std::string> link_targets,
                                 std::span<const ::ow::tui::Rect> link_exclusions) {
  FrameLinkEmission emission;
  for (const LinkRegion& region : regions) {
    if (!region.link_index || *region.link_index >= link_targets.size()) continue;
    const std::optional<std::string_view> url = linkable_url(link_targets[*region.link_index]);
    if (!url) continue;
    bool hidden = false;
    for (const ::ow::tui::Rect& exclusion : link_exclusions) {
      if (wholly_inside(region.rect, exclusion)) {
        hidden = true;
        break;
      }
    }
    if (hidden) continue;
    emission.links.push_back({region.rect, ::ow::tui::escape::link_opener(*region.link_index, *url)});
  }
  emission.exclusions.assign(link_exclusions.begin(), link_exclusions.end());
  return emission;
}

std::vector<LinkSpan> segment_link_spans(std::span<const ::ow::tui::CellUpdate> cells,
                                         const FrameLinkEmission& emission) {
  std::vector<LinkSpan> spans;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const ::ow::tui::Position at{cells[i].x, cells[i].y};
    const std::string* opener = nullptr;
    bool excluded = false;
    for (const ::ow::tui::Rect& exclusion : emission.exclusions) {
      if (exclusion.contains(at)) {
        excluded = true;
        break;
      }
    }
    if (!excluded) {
      for (const FrameLink& link : emission.links) {
        if (link.rect.contains(at)) {
          opener = &link.opener;
          break;
        }
      }
    }
    if (!spans.empty()) {
      LinkSpan& last = spans.back();
      const bool same = opener ? (last.opener && *last.opener == *opener) : !last.opener;
      if (same) {
        last.end = i + 1;
        continue;
      }
    }
    spans.push_back({i, i + 1, opener ? std::optional<std::string>(*opener) : std::nullopt});
  }
  return spans;
}

}  // namespace ow::cli::tui
