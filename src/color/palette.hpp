// The nearest colour of the 256-colour terminal palette to an RGB colour, by distance in
// Oklab, for terminals that cannot show 24-bit colour.
#pragma once

#include <cstdint>

namespace ow::color {

// An index from 16 to 255: the 216 cube colours and the 24 greys. The 16 system colours are
// never chosen, since terminals redefine them. Ties go to the lower index. Allocation-free;
// the first call builds the candidates' table (safe under concurrent first use).
std::uint8_t quantize_to_256(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept;

}  // namespace ow::color
