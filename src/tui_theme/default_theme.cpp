#include "tui_theme/default_theme.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "tui_theme/loader/loader.hpp"

namespace ow::tui_theme {
namespace {

// Index 0 light, 1 dark, as ThemeVariant numbers them. The text is the one shipped as
// ostrawind://themes/default.yaml, read by the same loader as every other theme file.
std::array<Theme, 2> read_builtin() {
  const auto parsed = loader::parse_theme_yaml(default_theme_yaml());
  if (!parsed) throw std::logic_error("built-in default theme YAML must parse: " + loader::join_messages(parsed.error()));
  std::array<Theme, 2> themes;
  for (const ThemeVariant variant : {ThemeVariant::Light, ThemeVariant::Dark}) {
    auto theme = loader::build_theme(*parsed, variant, ColorMode::TrueColor);
    if (!theme) {
      throw std::logic_error("built-in default theme YAML must validate: " + loader::join_messages(theme.error()));
    }
    themes[static_cast<std::size_t>(variant)] = *theme;
  }
  return themes;
}

}  // namespace

Theme default_theme(ThemeVariant variant, ColorMode mode) {
  static const std::array<Theme, 2> themes = read_builtin();
  Theme theme = themes[static_cast<std::size_t>(variant)];
  theme.color_mode = mode;
  return theme;
}

}  // namespace ow::tui_theme
