#include "tui_kit/testing/test_backend.hpp"

namespace ow::tui::testing {

IoResult<void> TestBackend::draw(std::span<const CellUpdate> updates) {
  for (const CellUpdate& u : updates) {
    Cell* target = buffer_.cell({u.x, u.y});
    if (target == nullptr || u.cell == nullptr) continue;
    *target = *u.cell;
    const std::uint16_t end = saturating_add(u.x, u.cell->symbol.width());
    for (std::uint16_t x = saturating_add(u.x, 1); x < end; ++x) {
      if (Cell* covered = buffer_.cell({x, u.y})) covered->reset();
    }
  }
  return {};
}

}  // namespace ow::tui::testing
