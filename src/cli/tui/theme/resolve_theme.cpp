#include "cli/tui/theme/resolve_theme.hpp"

#include "cli/tui/theme/production_backend.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::theme {

ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected,
                            tui_theme::ColorMode mode, const tui_theme::loader::ThemeSourceBackend& backend) {
  bool dark = dark_background_detected;
  if (config.theme == config::TuiTheme::dark) dark = true;
  if (config.theme == config::TuiTheme::light) dark = false;
  const auto variant = dark ? tui_theme::ThemeVariant::Dark : tui_theme::ThemeVariant::Light;
  auto chosen = tui_theme::loader::load_theme_for_startup_with_warning(config.theme_file, variant, mode, backend,
                                                                       tui_theme::default_theme);
  return ResolvedTheme{
      .theme = chosen.theme,
      .warning = std::move(chosen.warning),
      .dark = dark,
      .color_mode = mode,
  };
}

ResolvedTheme resolve_theme(const config::TuiConfig& config, bool dark_background_detected, tui_theme::ColorMode mode) {
  return resolve_theme(config, dark_background_detected, mode, ProductionThemeBackend{});
}

}  // namespace ow::cli::tui::theme
