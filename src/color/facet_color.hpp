// A facet's colour: three bytes with a #RRGGBB text form, and the pair a facet paints with
// (one colour for light backgrounds, one for dark). A facet that states no colour gets a
// stable accent pair generated from its name.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ow::core {
struct RgbBytes;
struct CatalogFacetColorsV1;
}  // namespace ow::core

namespace ow::color {

struct FacetColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // "#" and two lower-case hexadecimal digits per channel: "#78c8ff".
  std::string to_hex() const;
  // "#RRGGBB" in either case, white space around it allowed. The error is a bare reason
  // ("must be a #RRGGBB string"); the caller says which colour it was.
  static std::expected<FacetColor, std::string> from_hex(std::string_view text);

  // The catalogue's wire form.
  core::RgbBytes to_wire() const;
  static FacetColor from_wire(const core::RgbBytes& wire);

  friend bool operator==(const FacetColor&, const FacetColor&) = default;
};

// The member for light themes first, the one for dark themes second.
struct FacetColorPair {
  FacetColor light;
  FacetColor dark;

  core::CatalogFacetColorsV1 to_wire() const;
  static FacetColorPair from_wire(const core::CatalogFacetColorsV1& wire);

  friend bool operator==(const FacetColorPair&, const FacetColorPair&) = default;
};

// The same seed gives the same pair in every process and on every machine: the hue comes
// from the seed's 64-bit FNV-1a hash, and the light member is the darker of the two.
FacetColorPair generate_accent(std::string_view seed);

}  // namespace ow::color
