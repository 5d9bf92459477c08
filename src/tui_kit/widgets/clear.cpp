#include "tui_kit/widgets/clear.hpp"

namespace ow::tui {

void Clear::render(Rect area, Buffer& buffer) const {
  const Rect r = area.intersection(buffer.area());
  if (r.is_empty()) return;
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y) {
    if (r.x > buffer.area().x) {
      Cell& left = buffer.at(static_cast<std::uint16_t>(r.x - 1), y);
      if (left.symbol.width() > 1) left.symbol.set_blank();
    }
    for (std::uint16_t x = r.left(); x < r.right(); ++x) buffer.at(x, y).reset();
  }
}

}  // namespace ow::tui
