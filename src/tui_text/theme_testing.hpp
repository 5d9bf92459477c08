// The theme the rendering tests compare against: the built-in dark theme in true colour.
#pragma once

#include "tui_theme/default_theme.hpp"

namespace ow::tui_text::test_support {

inline const tui_theme::Theme& theme() {
  static const tui_theme::Theme t =
      tui_theme::default_theme(tui_theme::ThemeVariant::Dark, tui_theme::ColorMode::TrueColor);
  return t;
}
inline tui::Style token(tui_theme::ThemeToken t) { return theme().to_style(t); }

}  // namespace ow::tui_text::test_support
