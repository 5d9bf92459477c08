#include "tui_theme/resolve_theme.hpp"

#include "tui_theme/default_theme.hpp"

namespace ow::tui_theme {

ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected, ColorMode mode) {
  bool dark = dark_background_detected;
  if (config.theme == config::TuiTheme::dark) dark = true;
  if (config.theme == config::TuiTheme::light) dark = false;
  ResolvedTheme out{
      .theme = default_theme(dark ? ThemeVariant::Dark : ThemeVariant::Light, mode),
      .warning = std::nullopt,
      .dark = dark,
      .color_mode = mode,
  };
  if (config.theme_file) out.warning = "theme files are not supported yet; using the built-in theme";
  return out;
}

}  // namespace ow::tui_theme
