#include "color/palette.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include "color/oklab.hpp"

namespace ow::color {
namespace {

struct Candidate {
  std::uint8_t index = 0;
  Oklab lab;
};

using Table = std::array<Candidate, 240>;

Table build_table() noexcept {
  static constexpr std::array<std::uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};
  Table table;
  std::size_t n = 0;
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t g = 0; g < 6; ++g) {
      for (std::size_t b = 0; b < 6; ++b) {
        table[n++] = {static_cast<std::uint8_t>(16 + 36 * r + 6 * g + b),
                      srgb_to_oklab(kCubeLevels[r], kCubeLevels[g], kCubeLevels[b])};
      }
    }
  }
  for (std::size_t i = 0; i < 24; ++i) {
    const auto level = static_cast<std::uint8_t>(8 + 10 * i);
    table[n++] = {static_cast<std::uint8_t>(232 + i), srgb_to_oklab(level, level, level)};
  }
  return table;
}

}  // namespace

std::uint8_t quantize_to_256(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  static const Table table = build_table();
  const Oklab target = srgb_to_oklab(red, green, blue);
  std::uint8_t best = table[0].index;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const Candidate& c : table) {
    const double dl = c.lab.l - target.l;
    const double da = c.lab.a - target.a;
    const double db = c.lab.b - target.b;
    const double distance = dl * dl + da * da + db * db;
    // Strictly nearer only, so ties keep the earlier entry; a NaN never wins.
    if (distance < best_distance) {
      best_distance = distance;
      best = c.index;
    }
  }
  return best;
}

}  // namespace ow::color
