#include "tui_theme/hsv.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace ow::tui_theme {
namespace {

std::uint8_t channel(double unit) noexcept {
  const double scaled = std::round(unit * 255.0);
  if (!(scaled > 0)) return 0;   // also NaN
  if (scaled >= 255) return 255;
  return static_cast<std::uint8_t>(scaled);
}

// floor(x) as an integer, saturating at the ends of the range; NaN gives 0.
std::int64_t floor_saturating(double x) noexcept {
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  if (f <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(f);
}

}  // namespace

std::array<std::uint8_t, 3> hsv_to_rgb(double hue, double saturation, double value) noexcept {
  if (saturation <= 0) {
    const std::uint8_t grey = channel(value);
    return {grey, grey, grey};
  }
  const double x = 6 * hue;
  const std::int64_t i = floor_saturating(x);
  const std::int64_t sector = ((i % 6) + 6) % 6;   // a negative hue turns the other way round
  const double f = x - std::floor(x);
  const double p = (1 - saturation) * value;
  const double q = (1 - saturation * f) * value;
  const double t = (1 - (1 - f) * saturation) * value;
  double r = 0, g = 0, b = 0;
  switch (sector) {
    case 0: r = value, g = t, b = p; break;
    case 1: r = q, g = value, b = p; break;
    case 2: r = p, g = value, b = t; break;
    case 3: r = p, g = q, b = value; break;
    case 4: r = t, g = p, b = value; break;
    default: r = value, g = p, b = q; break;
  }
  return {channel(r), channel(g), channel(b)};
}

std::uint8_t unit_to_channel(double x) noexcept {
  if (std::isnan(x)) return 0;
  return channel(x < 0 ? 0.0 : x > 1 ? 1.0 : x);
}

}  // namespace ow::tui_theme
