// The theme chosen at start-up from the terminal-interface settings, the detected terminal
// background and the colour depth, with an optional warning for the developer.
#pragma once

#include <optional>
#include <string>

#include "config/tui.hpp"
#include "tui_theme/loader/sources.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::tui::theme {

struct ResolvedTheme {
  tui_theme::Theme theme;
  std::optional<std::string> warning;
  bool dark = false;   // the dark variant was chosen
  tui_theme::ColorMode color_mode = tui_theme::ColorMode::TrueColor;
};

// `theme` picks the variant (automatic: dark exactly when a dark background was detected);
// `theme_file` the theme, falling back to the built-in default with a warning.
ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected,
                            tui_theme::ColorMode mode, const tui_theme::loader::ThemeSourceBackend& backend);
// The same, reading the program's theme files.
ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected, tui_theme::ColorMode mode);

}  // namespace ow::cli::tui::theme
