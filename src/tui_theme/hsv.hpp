// From the colour forms theme files and colour literals write to 8-bit channels: HSV, and a
// fraction of full intensity.
#pragma once

#include <array>
#include <cstdint>

namespace ow::tui_theme {

// Hue as a fraction of a full turn (1 is the same as 0), saturation and value in 0..1. Each
// channel is rounded half away from zero and clamped to 0..255; a NaN channel gives 0.
std::array<std::uint8_t, 3> hsv_to_rgb(double hue, double saturation, double value) noexcept;

// x clamped to 0..1, times 255, rounded half away from zero; NaN gives 0.
std::uint8_t unit_to_channel(double x) noexcept;

}  // namespace ow::tui_theme
