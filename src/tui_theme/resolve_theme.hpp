// The theme chosen at start-up from the terminal-interface settings, the detected terminal
// background and the colour depth, with an optional warning for the developer.
#pragma once

#include <optional>
#include <string>

#include "config/tui.hpp"
#include "tui_theme/theme.hpp"

namespace ow::tui_theme {

struct ResolvedTheme {
  Theme theme;
  std::optional<std::string> warning;
  bool dark = false;   // the dark variant was chosen
  ColorMode color_mode = ColorMode::TrueColor;
};

// `theme` picks the variant (automatic: dark exactly when a dark background was detected).
// Theme files cannot be loaded yet: a set `theme_file` gives the built-in default with the
// warning "theme files are not supported yet; using the built-in theme".
ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected, ColorMode mode);

}  // namespace ow::tui_theme
