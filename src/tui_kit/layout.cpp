#include "tui_kit/layout.hpp"

#include <algorithm>

namespace ow::tui {

namespace {

// Takes up to `deficit` off the pieces of one kind, last first.
void give_way(std::vector<std::uint32_t>& sizes, const std::vector<Constraint>& constraints, Constraint::Kind kind,
              std::uint32_t& deficit) {
  for (std::size_t i = sizes.size(); i-- > 0 && deficit > 0;) {
    if (constraints[i].kind != kind) continue;
    const std::uint32_t cut = std::min(deficit, sizes[i]);
    sizes[i] -= cut;
    deficit -= cut;
  }
}

}  // namespace

std::vector<Rect> Layout::split(Rect area) const {
  const bool horizontal = direction == Direction::Horizontal;
  // What really exists of the area: a rectangle reaching past 65535 ends there.
  const std::uint32_t available = horizontal ? area.right() - area.x : area.bottom() - area.y;
  std::vector<std::uint32_t> sizes;
  sizes.reserve(constraints.size());
  std::uint32_t total = 0;
  for (const Constraint& c : constraints) {
    sizes.push_back(c.value);
    total += c.value;
  }
  if (total > available) {
    std::uint32_t deficit = total - available;
    give_way(sizes, constraints, Constraint::Kind::Length, deficit);
    give_way(sizes, constraints, Constraint::Kind::Min, deficit);
  } else if (total < available && !sizes.empty()) {
    std::size_t grows = sizes.size() - 1;
    for (std::size_t i = sizes.size(); i-- > 0;) {
      if (constraints[i].kind == Constraint::Kind::Min) {
        grows = i;
        break;
      }
    }
    sizes[grows] += available - total;
  }
  std::vector<Rect> out;
  out.reserve(sizes.size());
  std::uint16_t offset = horizontal ? area.x : area.y;
  for (const std::uint32_t size : sizes) {
    const auto s = static_cast<std::uint16_t>(size);
    out.push_back(horizontal ? Rect{offset, area.y, s, area.height} : Rect{area.x, offset, area.width, s});
    offset = saturating_add(offset, s);
  }
  return out;
}

}  // namespace ow::tui
