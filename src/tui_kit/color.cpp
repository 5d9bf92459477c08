#include "tui_kit/color.hpp"

#include <array>
#include <cstdio>

namespace ow::tui {

const char* to_string(NamedColor color) {
  static constexpr std::array<const char*, 16> kNames = {
      "Black",   "Red",      "Green",      "Yellow",      "Blue",      "Magenta",      "Cyan",      "Gray",
      "DarkGray", "LightRed", "LightGreen", "LightYellow", "LightBlue", "LightMagenta", "LightCyan", "White"};
  const auto i = static_cast<std::size_t>(color);
  return i < kNames.size() ? kNames[i] : "Named(?)";
}

std::string to_string(Color color) {
  switch (color.kind()) {
    case Color::Kind::Reset:
      return "Reset";
    case Color::Kind::Named:
      return to_string(color.named());
    case Color::Kind::Indexed:
      return "Indexed(" + std::to_string(color.index()) + ")";
    case Color::Kind::Rgb:
      return "Rgb(" + std::to_string(color.red()) + ", " + std::to_string(color.green()) + ", " +
             std::to_string(color.blue()) + ")";
  }
  return "?";
}

std::string to_string(Modifier modifier) {
  static constexpr std::array<const char*, 9> kNames = {"BOLD",       "DIM",      "ITALIC", "UNDERLINED", "SLOW_BLINK",
                                                        "RAPID_BLINK", "REVERSED", "HIDDEN", "CROSSED_OUT"};
  std::string out;
  std::uint16_t bits = modifier.bits();
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (!out.empty()) out.append(" | ");
    out.append(kNames[i]);
    bits = static_cast<std::uint16_t>(bits & ~(1u << i));
  }
  if (bits != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", bits);
    if (!out.empty()) out.append(" | ");
    out.append(hex);
  }
  return out;
}

}  // namespace ow::tui
