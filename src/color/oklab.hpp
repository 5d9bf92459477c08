// Conversions between 8-bit sRGB and Oklab / Oklch with the published matrices. Every other
// colour computation of this module goes through these, so two colours compare by how far
// apart they look rather than by their channel values.
#pragma once

#include <cstdint>

#include "color/facet_color.hpp"

namespace ow::color {

struct Oklab {
  double l = 0;   // lightness, clamped to 0..1
  double a = 0;
  double b = 0;
};

Oklab srgb_to_oklab(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept;

// A negative chroma counts as 0; channels out of the sRGB gamut are clamped, and each is
// rounded half to even.
FacetColor oklch_to_srgb(double lightness, double chroma, double hue_degrees) noexcept;

}  // namespace ow::color
