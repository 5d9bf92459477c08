// A resolved colour theme: one style per colour token for one light-or-dark variant and one
// colour depth. Everything the terminal interface paints asks a Theme for a token's style.
// A Theme is a plain fixed-size value with no heap parts: copy it freely, read it anywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "color/facet_color.hpp"
#include "tui_kit/color.hpp"
#include "tui_kit/style.hpp"
#include "tui_theme/token.hpp"

namespace ow::tui_theme {

// A token's style as a theme file states it; empty means the theme does not style the token.
struct TokenStyle {
  std::optional<tui::Color> fg;
  std::optional<tui::Color> bg;
  tui::Modifier modifiers;

  constexpr bool is_empty() const noexcept { return !fg && !bg && modifiers.empty(); }
  // The colours that are present and the modifiers as added ones; nothing else.
  constexpr tui::Style to_style() const noexcept {
    tui::Style style;
    style.fg = fg;
    style.bg = bg;
    style.add_modifier = modifiers;
    return style;
  }

  friend constexpr bool operator==(const TokenStyle&, const TokenStyle&) = default;
};

enum class ThemeVariant : std::uint8_t { Light, Dark };
// "light" and "dark", the theme-file keys.
std::string_view to_string(ThemeVariant variant) noexcept;

enum class ColorMode : std::uint8_t { TrueColor, Ansi256 };

struct Theme {
  tui::Color base_fg;   // body's foreground; always set
  tui::Color base_bg;   // app_background's background; always set
  std::array<TokenStyle, kTokenCount> styles{};   // empty where the theme says nothing
  ThemeVariant variant = ThemeVariant::Dark;
  ColorMode color_mode = ColorMode::TrueColor;

  // The effective style: selected_over_focus falls back to selected, an empty style to body
  // on the app background, a missing foreground to body's; a missing background stays
  // missing (the cell keeps what is beneath) except for app_background. Under Ansi256 the
  // colours are quantised.
  TokenStyle resolve(ThemeToken token) const noexcept;
  // Runs for every styled span of every frame: a table lookup, no allocation.
  tui::Style to_style(ThemeToken token) const noexcept { return resolve(token).to_style(); }
  // A facet's colour in this theme's variant, bold.
  tui::Style facet_style(const color::FacetColorPair& pair) const noexcept;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// Under Ansi256 an RGB colour becomes the nearest 256-colour palette index; every other
// colour, and every colour under TrueColor, is returned as it is.
tui::Color quantize_color(tui::Color color, ColorMode mode) noexcept;

// The swatch painted beside a colour literal: the literal's own colour, never quantised.
tui::Style chip_style(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept;

}  // namespace ow::tui_theme
