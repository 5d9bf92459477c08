#include "tui_theme/theme.hpp"

#include "color/palette.hpp"

namespace ow::tui_theme {

std::string_view to_string(ThemeVariant variant) noexcept { return variant == ThemeVariant::Dark ? "dark" : "light"; }

tui::Color quantize_color(tui::Color color, ColorMode mode) noexcept {
  if (mode != ColorMode::Ansi256 || color.kind() != tui::Color::Kind::Rgb) return color;
  return tui::Color::indexed(color::quantize_to_256(color.red(), color.green(), color.blue()));
}

TokenStyle Theme::resolve(ThemeToken token) const noexcept {
  const TokenStyle* style = &styles[index_of(token)];
  if (token == ThemeToken::selected_over_focus && style->is_empty()) {
    token = ThemeToken::selected;
    style = &styles[index_of(token)];
  }
  TokenStyle out;
  if (style->is_empty()) {
    out.fg = base_fg;
    out.bg = base_bg;
  } else {
    out.fg = style->fg ? *style->fg : base_fg;
    out.bg = style->bg;
    if (!out.bg && token == ThemeToken::app_background) out.bg = base_bg;
    out.modifiers = style->modifiers;
  }
  if (color_mode == ColorMode::Ansi256) {
    out.fg = quantize_color(*out.fg, color_mode);
    if (out.bg) out.bg = quantize_color(*out.bg, color_mode);
  }
  return out;
}

tui::Style Theme::facet_style(const color::FacetColorPair& pair) const noexcept {
  const color::FacetColor& c = variant == ThemeVariant::Dark ? pair.dark : pair.light;
  tui::Style style;
  style.fg = quantize_color(tui::Color::rgb(c.red, c.green, c.blue), color_mode);
  style.add_modifier = tui::Modifier::kBold;
  return style;
}

tui::Style chip_style(std::uint8_t red, std::uint8_t green, std::uint8_t blue) noexcept {
  tui::Style style;
  style.fg = tui::Color::rgb(red, green, blue);
  return style;
}

}  // namespace ow::tui_theme
