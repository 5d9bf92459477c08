#include "tui_theme/resolve_theme.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui_theme/default_theme.hpp"

namespace ow::tui_theme {
namespace {

using config::TuiTheme;

TEST(ResolveTheme, VariantFromTheSettingAndTheDetectedBackground) {
  struct Row {
    TuiTheme setting;
    bool dark_detected;
    std::optional<std::string> theme_file;
    ColorMode mode;
    bool want_dark;
  };
  const std::vector<Row> rows = {
      {TuiTheme::dark, false, std::nullopt, ColorMode::TrueColor, true},
      {TuiTheme::light, true, std::nullopt, ColorMode::TrueColor, false},
      {TuiTheme::automatic, true, std::nullopt, ColorMode::TrueColor, true},
      {TuiTheme::automatic, false, std::nullopt, ColorMode::Ansi256, false},
      {TuiTheme::dark, false, "ostrawind://themes/rose-pine.yaml", ColorMode::Ansi256, true},
      {TuiTheme::light, true, "/tmp/t.yaml", ColorMode::TrueColor, false},
      {TuiTheme::automatic, true, "", ColorMode::TrueColor, true},
  };
  for (const Row& row : rows) {
    config::TuiConfig config;
    config.theme = row.setting;
    config.theme_file = row.theme_file;
    const ResolvedTheme got = resolve_theme(config, row.dark_detected, row.mode);
    const std::string what = std::to_string(static_cast<int>(row.setting)) + " detected " +
                             std::to_string(row.dark_detected) + " file " + row.theme_file.value_or("<none>");
    EXPECT_EQ(got.dark, row.want_dark) << what;
    EXPECT_EQ(got.color_mode, row.mode) << what;
    EXPECT_EQ(got.theme, default_theme(row.want_dark ? ThemeVariant::Dark : ThemeVariant::Light, row.mode)) << what;
    if (row.theme_file) {
      EXPECT_EQ(got.warning, "theme files are not supported yet; using the built-in theme") << what;
    } else {
      EXPECT_EQ(got.warning, std::nullopt) << what;
    }
  }
}

}  // namespace
}  // namespace ow::tui_theme
