#include "tui_theme/loader/sources.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui_theme/default_theme.hpp"

namespace ow::tui_theme::loader {
namespace {

using tui::Color;
namespace fs = std::filesystem;

std::string theme_text(std::string_view title, std::string_view dark_body_hex, std::string_view light_app_bg = "\"#ffffff\"") {
  std::string light_bg = light_app_bg.empty() ? "{}" : "{bg: {rgb: " + std::string(light_app_bg) + "}}";
  return "version: 1\ntitle: " + std::string(title) + "\ndark: {body: {fg: {rgb: \"" + std::string(dark_body_hex) +
         "\"}}, app_background: {bg: {rgb: \"#000000\"}}}\nlight: {body: {fg: {rgb: \"#111111\"}}, app_background: " +
         light_bg + "}\n";
}

class FakeBackend final : public ThemeSourceBackend {
 public:
  std::vector<BuiltinThemeText> builtin;
  std::map<fs::path, std::vector<UserThemeText>> user;
  std::map<fs::path, std::string> files;
  std::vector<BuiltinThemeText> list_builtin_yaml() const override { return builtin; }
  std::vector<UserThemeText> list_user_yaml(const fs::path& dir) const override {
    auto it = user.find(dir);
    return it == user.end() ? std::vector<UserThemeText>{} : it->second;
  }
  std::optional<std::string> read_user_theme(const fs::path& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

Theme fallback(ThemeVariant variant, ColorMode mode) { return default_theme(variant, mode); }

TEST(ThemeSources, BuiltinUriMatching) {
  struct Row {
    std::string value;
    bool want;
  };
  const std::vector<Row> rows = {
      {"ostrawind://themes/rose-pine.yaml", true},   {"ostrawind://themes/rose-pine.yaml/", true},
      {"ostrawind://themes/rose-pine.yaml//", true}, {"ostrawind://themes/rose-pine.yml", true},
      {"ostrawind://themes/Rose-Pine.yaml", false},  {"ostrawind://other/rose-pine.yaml", false},
      {"ostrawind://themes/rose-pine", false},       {"ostrawind://themes/rose-pine.yaml.bak", false},
  };
  for (const Row& row : rows) EXPECT_EQ(matches_builtin_theme_uri(row.value, "rose-pine"), row.want) << row.value;
}

TEST(ThemeSources, DiscoveryOrderValidityAndIdentity) {
  FakeBackend backend;
  backend.builtin = {{"default", theme_text("D", "#ffffff")}, {"rose-pine", theme_text("R", "#e0def4")}};
  backend.user["/cfg"] = {{"a", "yaml", theme_text("A", "#010101")},
                          {"a", "yml", "version: 2\n"},
                          {"default", "yaml", "version: 1\ntitle: U\ndark: {foo: {}}\nlight: {}\n"}};
  const auto all = discover_all_themes(backend, fs::path("/cfg"));
  ASSERT_EQ(all.size(), 5u);
  std::vector<std::string> identities;
  for (const auto& t : all) identities.push_back(t.identity);
  EXPECT_EQ(identities, (std::vector<std::string>{"ostrawind://themes/default.yaml", "ostrawind://themes/rose-pine.yaml",
                                                  "/cfg/themes/a.yaml", "/cfg/themes/a.yml", "/cfg/themes/default.yaml"}));
  EXPECT_EQ(all[0].source, ThemeSource::builtin);
  EXPECT_EQ(all[2].source, ThemeSource::user);
  EXPECT_TRUE(all[2].valid);
  EXPECT_EQ(all[2].title, "A");
  EXPECT_FALSE(all[3].valid);
  EXPECT_EQ(all[3].title, std::nullopt);
  EXPECT_EQ(all[3].errors, (std::vector<std::string>{"invalid version: `version` must be the integer `1`"}));
  // Parses, so valid, though it could not be built.
  EXPECT_TRUE(all[4].valid);
  EXPECT_EQ(all[4].warnings, (std::vector<std::string>{"unknown token name `foo` in `dark` variant; ignored"}));
  EXPECT_EQ(discover_all_themes(backend, std::nullopt).size(), 2u);
}

TEST(ThemeSources, IdentityLookupPrefersBuiltinThenYaml) {
  FakeBackend backend;
  backend.builtin = {{"default", theme_text("D", "#0000ff")}};
  backend.user["/cfg"] = {{"default", "yaml", theme_text("U", "#ff0000")},
                          {"x", "yaml", theme_text("X", "#00ff00")},
                          {"x", "yml", theme_text("Y", "#000001")},
                          {"broken", "yaml", "version: 1.0\n"},
                          {"half", "yaml", theme_text("H", "#222222", "")}};
  const auto fg = [&](std::string_view name, ThemeVariant variant, std::optional<fs::path> dir) {
    auto theme = load_theme_by_identity(name, variant, ColorMode::TrueColor, backend, dir);
    return theme ? std::optional(theme->base_fg) : std::nullopt;
  };
  EXPECT_EQ(fg("default", ThemeVariant::Dark, fs::path("/cfg")), Color::rgb(0, 0, 255));
  EXPECT_EQ(fg("x", ThemeVariant::Dark, fs::path("/cfg")), Color::rgb(0, 255, 0));
  EXPECT_EQ(fg("x", ThemeVariant::Dark, std::nullopt), std::nullopt);
  EXPECT_EQ(fg("missing", ThemeVariant::Dark, fs::path("/cfg")), std::nullopt);
  EXPECT_EQ(fg("broken", ThemeVariant::Dark, fs::path("/cfg")), std::nullopt);
  EXPECT_EQ(fg("half", ThemeVariant::Dark, fs::path("/cfg")), Color::rgb(0x22, 0x22, 0x22));
  EXPECT_EQ(fg("half", ThemeVariant::Light, fs::path("/cfg")), std::nullopt);
}

TEST(ThemeSources, StartupSelectionAndItsWarnings) {
  FakeBackend backend;
  backend.builtin = {{"default", theme_text("D", "#0000ff")}, {"rose-pine", theme_text("R", "#e0def4")}};
  backend.files["/tmp/t.yaml"] = "version: 2\ntitle: T\n";
  backend.files["/tmp/half.yaml"] = theme_text("H", "#333333", "");
  backend.files["my-theme.yaml"] = theme_text("M", "#444444");
  struct Row {
    std::optional<std::string> value;
    ThemeVariant variant;
    std::optional<Color> want_fg;   // none: the default theme
    std::optional<std::string> warning;
  };
  const std::vector<Row> rows = {
      {std::nullopt, ThemeVariant::Dark, std::nullopt, std::nullopt},
      {"ostrawind://themes/rose-pine.yaml/", ThemeVariant::Dark, Color::rgb(0xe0, 0xde, 0xf4), std::nullopt},
      {"ostrawind://themes/rose-pine.yml", ThemeVariant::Dark, Color::rgb(0xe0, 0xde, 0xf4), std::nullopt},
      {"ostrawind://themes/Rose-Pine.yaml", ThemeVariant::Dark, std::nullopt,
       "Theme file 'ostrawind://themes/Rose-Pine.yaml' was not found; using the built-in default."},
      {"ostrawind://other/rose-pine.yaml", ThemeVariant::Dark, std::nullopt,
       "Theme file 'ostrawind://other/rose-pine.yaml' was not found; using the built-in default."},
      {"my-theme", ThemeVariant::Dark, std::nullopt, "Theme file 'my-theme' was not found; using the built-in default."},
      {"my-theme.yaml", ThemeVariant::Light, Color::rgb(0x11, 0x11, 0x11), std::nullopt},
      {"/tmp/t.yaml", ThemeVariant::Dark, std::nullopt,
       "Theme file '/tmp/t.yaml' could not be parsed (invalid version: `version` must be the integer `1`); using the "
       "built-in default."},
      {"/tmp/half.yaml", ThemeVariant::Light, std::nullopt,
       "Theme file '/tmp/half.yaml' failed validation (`light` variant must define `bg` on the `app_background` "
       "token); using the built-in default."},
      {"/tmp/half.yaml", ThemeVariant::Dark, Color::rgb(0x33, 0x33, 0x33), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto got = load_theme_for_startup_with_warning(row.value, row.variant, ColorMode::Ansi256, backend, fallback);
    const std::string what = row.value.value_or("<none>");
    EXPECT_EQ(got.warning, row.warning) << what;
    EXPECT_EQ(got.theme.color_mode, ColorMode::Ansi256) << what;
    EXPECT_EQ(got.theme.variant, row.variant) << what;
    if (row.want_fg) {
      EXPECT_EQ(got.theme.base_fg, *row.want_fg) << what;
    } else {
      EXPECT_EQ(got.theme, default_theme(row.variant, ColorMode::Ansi256)) << what;
    }
  }
}

}  // namespace
}  // namespace ow::tui_theme::loader
