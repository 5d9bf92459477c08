#include "color/palette.hpp"

#include <array>
#include <cstddef>
#include <limits>

#include "color/oklab.hpp"

namespace ow::color {
namespace {

constexpr std::size_t kCandidates = 240;

// Oklab coordinates of the candidates, one array per coordinate so that the distances of all
// of them compute side by side.
struct Table {
  std::array<std::uint8_t, kCandidates> index{};
  std::array<double, kCandidates> l{};
  std::array<double, kCandidates> a{};
  std::array<double, kCandidates> b{};

  void put(std::size_t n, std::size_t palette_index, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const Oklab lab = srgb_to_oklab(red, green, blue);
    index[n] = static_cast<std::uint8_t>(palette_index);
    l[n] = lab.l;
    a[n] = lab.a;
    b[n] = lab.b;
  }
};

Table build_table() noexcept {
  static constexpr std::array<std::uint8_t, 6> kCubeLevels = {0, 95, 135, 175, 215, 255};
  Table table;
  std::size_t n = 0;
  for (std::size_t r = 0; r < 6; ++r) {
    for (std::size_t g = 0; g < 6; ++g) {
      for (std::size_t b = 0; b < 6; ++b) {
        table.put(n++, 16 + 36 * r + 6 * g + b, kCubeLevels[r], kCubeLevels[g], kCubeLevels[b]);
      }
    }
  }
  for (std::size_t i = 0; i < 24; ++i) {
    const auto level = static_cast<std::uint8_t>(8 + 10 * i);
    table.put(n++, 232 + i, level, level, level);
  }
  return table;
}

}  // namespace

std::uint8_t quantize_to_256(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  static const Table table = build_table();
  const Oklab target = srgb_to_oklab(red, green, blue);
  std::array<double, kCandidates> distance;
  for (std::size_t n = 0; n < kCandidates; ++n) {
    const double dl = table.l[n] - target.l;
    const double da = table.a[n] - target.a;
    const double db = table.b[n] - target.b;
    distance[n] = dl * dl + da * da + db * db;
  }
  // Strictly nearer only, so ties keep the earlier entry; a NaN never wins.
  std::size_t best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t n = 0; n < kCandidates; ++n) {
    if (distance[n] < best_distance) {
      best_distance = distance[n];
      best = n;
    }
  }
  return table.index[best];
}

}  // namespace ow::color
