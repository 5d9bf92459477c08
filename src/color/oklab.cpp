#include "color/oklab.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <numbers>

namespace ow::color {
namespace {

// The sRGB transfer function (IEC 61966-2-1), both ways.
double decode_srgb(double c) noexcept { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double encode_srgb(double c) noexcept { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }

// decode_srgb(i / 255) for every byte i, computed once: the same values without a pow per
// channel on the quantisation path.
const std::array<double, 256>& linear_table() noexcept {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = decode_srgb(static_cast<double>(i) / 255.0);
    return t;
  }();
  return table;
}

std::uint8_t to_channel(double linear) noexcept {
  const double encoded = encode_srgb(linear);
  if (std::isnan(encoded)) return 0;
  const double c = std::clamp(encoded, 0.0, 1.0);
  // nearbyint rounds half to even in the default rounding mode.
  return static_cast<std::uint8_t>(std::nearbyint(c * 255.0));
}

}  // namespace

Oklab srgb_to_oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  const std::array<double, 256>& linear = linear_table();
  const double r = linear[red];
  const double g = linear[green];
  const double b = linear[blue];
  const double l = std::cbrt(0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b);
  const double m = std::cbrt(0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b);
  const double s = std::cbrt(0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b);
  return Oklab{
      .l = std::clamp(0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 0.0, 1.0),
      .a = 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
      .b = 0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s,
  };
}

FacetColor oklch_to_srgb(double lightness, double chroma, double hue_degrees) noexcept {
  const double c = std::max(chroma, 0.0);
  const double hue = hue_degrees * (std::numbers::pi / 180.0);
  const double a = c * std::cos(hue);
  const double b = c * std::sin(hue);
  const double l_root = lightness + 0.3963377774 * a + 0.2158037573 * b;
  const double m_root = lightness - 0.1055613458 * a - 0.0638541728 * b;
  const double s_root = lightness - 0.0894841775 * a - 1.2914855480 * b;
  const double l = l_root * l_root * l_root;
  const double m = m_root * m_root * m_root;
  const double s = s_root * s_root * s_root;
  return FacetColor{
      .red = to_channel(4.0767416621 * l - 3.3077115913 * m + 0.2309699292 * s),
      .green = to_channel(-1.2684380046 * l + 2.6097574011 * m - 0.3413193965 * s),
      .blue = to_channel(-0.0041960863 * l - 0.7034186147 * m + 1.7076147010 * s),
  };
}

}  // namespace ow::color
