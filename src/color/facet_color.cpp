#include "color/facet_color.hpp"

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "color/oklab.hpp"
#include "core/catalog/catalog.hpp"

namespace ow::color {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FacetColor::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "#";
  for (const std::uint8_t channel : {red, green, blue}) {
    out += kDigits[channel >> 4];
    out += kDigits[channel & 0xF];
  }
  return out;
}

std::expected<FacetColor, std::string> FacetColor::from_hex(std::string_view text) {
  const std::string_view s = base::trim_unicode_whitespace(text);
  if (s.size() != 7 || s[0] != '#') return std::unexpected(std::string("must be a #RRGGBB string"));
  int digits[6];
  for (std::size_t i = 0; i < 6; ++i) {
    digits[i] = hex_value(s[i + 1]);
    if (digits[i] < 0) return std::unexpected(std::string("must contain only hexadecimal digits after #"));
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(digits[i] * 16 + digits[i + 1]); };
  return FacetColor{.red = byte(0), .green = byte(2), .blue = byte(4)};
}

core::RgbBytes FacetColor::to_wire() const { return core::RgbBytes{.rgb = {red, green, blue}}; }

FacetColor FacetColor::from_wire(const core::RgbBytes& wire) {
  return FacetColor{.red = wire.rgb[0], .green = wire.rgb[1], .blue = wire.rgb[2]};
}

core::CatalogFacetColorsV1 FacetColorPair::to_wire() const {
  return core::CatalogFacetColorsV1{.light = light.to_wire(), .dark = dark.to_wire()};
}

FacetColorPair FacetColorPair::from_wire(const core::CatalogFacetColorsV1& wire) {
  return FacetColorPair{.light = FacetColor::from_wire(wire.light), .dark = FacetColor::from_wire(wire.dark)};
}

FacetColorPair generate_accent(std::string_view seed) {
  const auto hue = static_cast<double>(base::fnv1a64(seed) % 360);
  return FacetColorPair{
      .light = oklch_to_srgb(0.5, 0.12, hue),
      .dark = oklch_to_srgb(0.8, 0.11, hue),
  };
}

}  // namespace ow::color
