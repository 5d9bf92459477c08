#include "cli/tui/theme/resolve_theme.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/tui/theme/production_backend.hpp"
#include "tui_theme/default_theme.hpp"

namespace ow::cli::tui::theme {
namespace {

using config::TuiTheme;
using tui_theme::ColorMode;
using tui_theme::ThemeVariant;

// The variant follows `theme`, and automatic follows the detected background; the shipped
// themes come from the program's own virtual files.
TEST(ResolveTheme, VariantFromTheSettingAndTheDetectedBackground) {
  struct Row {
    TuiTheme setting;
    bool dark_detected;
    std::optional<std::string> theme_file;
    bool want_dark;
    std::optional<std::string> warning;
  };
  const std::vector<Row> rows = {
      {TuiTheme::dark, false, std::nullopt, true, std::nullopt},
      {TuiTheme::light, true, std::nullopt, false, std::nullopt},
      {TuiTheme::automatic, true, std::nullopt, true, std::nullopt},
      {TuiTheme::automatic, false, std::nullopt, false, std::nullopt},
      {TuiTheme::automatic, true, "/nonexistent/t.yaml", true,
       "Theme file '/nonexistent/t.yaml' was not found; using the built-in default."},
  };
  for (const Row& row : rows) {
    config::TuiConfig config;
    config.theme = row.setting;
    config.theme_file = row.theme_file;
    const ResolvedTheme got = resolve_theme(config, row.dark_detected, ColorMode::Ansi256);
    EXPECT_EQ(got.dark, row.want_dark);
    EXPECT_EQ(got.color_mode, ColorMode::Ansi256);
    EXPECT_EQ(got.warning, row.warning);
    EXPECT_EQ(got.theme,
              tui_theme::default_theme(row.want_dark ? ThemeVariant::Dark : ThemeVariant::Light, ColorMode::Ansi256));
  }
}

TEST(ResolveTheme, ShippedThemesLoadFromTheVirtualTree) {
  const ProductionThemeBackend backend{};
  const auto builtin = backend.list_builtin_yaml();
  std::vector<std::string> names;
  for (const auto& t : builtin) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"boringcyberpunk", "default", "rose-pine"}));

  config::TuiConfig config;
  config.theme = TuiTheme::dark;
  config.theme_file = "ostrawind://themes/rose-pine.yaml/";
  const ResolvedTheme dark = resolve_theme(config, false, ColorMode::TrueColor);
  EXPECT_EQ(dark.warning, std::nullopt);
  EXPECT_EQ(dark.theme.base_fg, ow::tui::Color::rgb(0xe0, 0xde, 0xf4));
  EXPECT_EQ(dark.theme.base_bg, ow::tui::Color::rgb(0x19, 0x17, 0x24));
  config.theme = TuiTheme::light;
  const ResolvedTheme light = resolve_theme(config, true, ColorMode::TrueColor);
  EXPECT_EQ(light.theme.base_fg, ow::tui::Color::rgb(0x57, 0x52, 0x79));
  EXPECT_EQ(light.theme.base_bg, ow::tui::Color::rgb(0xfa, 0xf4, 0xed));
}

}  // namespace
}  // namespace ow::cli::tui::theme
