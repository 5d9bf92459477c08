#include "tui_theme/loader/loader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tui_theme/default_theme.hpp"

namespace ow::tui_theme::loader {
namespace {

using tui::Color;

// A complete minimal theme with `extra` spliced into the root, the dark body and the palette.
std::string theme(std::string_view root = "version: 1\ntitle: T\n", std::string_view dark_body = "{fg: {rgb: \"#010203\"}}",
                  std::string_view palette = "", std::string_view light = "{body: {fg: {rgb: \"#0a0b0c\"}}, "
                                                                          "app_background: {bg: {rgb: \"#ffffff\"}}}") {
  std::string out(root);
  if (!palette.empty()) out += "palette: " + std::string(palette) + "\n";
  out += "dark:\n  body: " + std::string(dark_body) + "\n  app_background: {bg: {rgb: \"#000000\"}}\n";
  out += "light: " + std::string(light) + "\n";
  return out;
}

std::string error_of(std::string_view text) {
  auto parsed = parse_theme_yaml(text);
  if (parsed) return "<parsed>";
  EXPECT_EQ(parsed.error().size(), 1u);
  return parsed.error().front();
}

TEST(ThemeLoader, SchemaErrorsInCheckOrder) {
  struct Row {
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"[1, 2]", "theme file root must be a map/object"},
      {"title: T\ndark: {}\nlight: {}", "invalid version: missing `version` key"},
      {theme("version: 1.0\ntitle: T\n"), "invalid version: `version` must be the integer `1`"},
      {theme("version: \"1\"\ntitle: T\n"), "invalid version: `version` must be an integer"},
      {theme("version: 2\ntitle: T\n"), "invalid version: `version` must be the integer `1`"},
      {theme("version: 1\n"), "invalid title: missing `title` key"},
      {theme("version: 1\ntitle: 5\n"), "invalid title: `title` must be a string"},
      {"version: 1\ntitle: T\nauthor: me\nlight: {}", "unknown top-level key `author`"},
      {"version: 1\ntitle: T\nlight: {}", "missing required top-level key `dark`"},
      {"version: 1\ntitle: T\ndark: {}", "missing required top-level key `light`"},
      {"version: 1\ntitle: T\ndark: []\nlight: 3", "`dark` must be a map/object"},
      {"version: 1\ntitle: T\ndark: {}\nlight: 3", "`light` must be a map/object"},
      {theme("version: 1\ntitle: T\npalette: ~\n"), "`palette` must be a map/object"},
      {theme(), "<parsed>"},
      {theme("version: 1\ntitle: T\nversion: 1\n"), "YAML parse error: duplicate field `version` at line 3 column 1"},
      {"a: [", "YAML parse error: "},
  };
  for (const Row& row : rows) {
    const std::string got = error_of(row.text);
    if (row.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.want)) << got;
    } else {
      EXPECT_EQ(got, row.want) << row.text;
    }
  }
}

TEST(ThemeLoader, References) {
  struct Row {
    std::string body;
    std::string palette;
    std::string want;   // an error, or "<parsed>"
  };
  const std::vector<Row> rows = {
      {"{fg: {$ref: \"#/palette/x\"}, b: true}", "{x: {rgb: \"#ffffff\"}}", "<parsed>"},
      {"{$ref: \"#/palette/x\", b: true}", "{x: {}}", "`$ref` object must be exclusive but had sibling keys: $ref, b"},
      {"{fg: {$ref: 3}}", "{x: 1}", "`$ref` value must be a string"},
      {"{fg: {$ref: \"palette/x\"}}", "{x: 1}", "`$ref` must be a same-file fragment pointer (`#/...`), got \"palette/x\""},
      {"{fg: {$ref: \"#/\"}}", "{x: 1}", "malformed `$ref` pointer: #/"},
      {"{fg: {$ref: \"#/palette//x\"}}", "{x: 1}", "malformed `$ref` pointer: #/palette//x"},
      {"{fg: {$ref: \"#/a~2b\"}}", "{x: 1}", "malformed `$ref` pointer: #/a~2b"},
      {"{fg: {$ref: \"#/palette/../x\"}}", "{x: 1}", "malformed `$ref` pointer: #/palette/../x"},
      {"{fg: {$ref: \"#/palette/a~1b\"}}", "{\"a/b\": {rgb: \"#ffffff\"}}", "<parsed>"},
      {"{fg: {$ref: \"#/palette/t~0\"}}", "{\"t~\": {rgb: \"#ffffff\"}}", "<parsed>"},
      {"{fg: {$ref: \"#/palette/list/1\"}}", "{list: [1, {rgb: \"#ffffff\"}]}", "<parsed>"},
      {"{fg: {$ref: \"#/palette/x\"}}", "{x: {$ref: \"#/palette/x\"}}", "`$ref` cycle detected at: #/palette/x"},
      // The palette is walked first: a, then b, meets b again.
      {"{fg: {$ref: \"#/palette/a\"}}", "{a: {$ref: \"#/palette/b\"}, b: {$ref: \"#/palette/a\"}}",
       "`$ref` cycle detected at: #/palette/b"},
      {"{fg: {$ref: \"#/palette/x\"}}", "{x: ~}", "`$ref` target not found: #/palette/x"},
      {"{fg: {$ref: \"#/palette/y\"}}", "{x: 1}", "`$ref` target not found: #/palette/y"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(error_of(theme("version: 1\ntitle: T\n", row.body, row.palette)), row.want) << row.body;
  }
}

TEST(ThemeLoader, OneReferenceUsedManyTimesIsNotACycle) {
  const auto parsed = parse_theme_yaml(
      "version: 1\ntitle: T\npalette: {w: {rgb: \"#ffffff\"}, alias: {$ref: \"#/palette/w\"}}\n"
      "dark: {body: {fg: {$ref: \"#/palette/alias\"}, bg: {$ref: \"#/palette/w\"}},"
      " app_background: {bg: {$ref: \"#/palette/alias\"}}}\nlight: {}");
  ASSERT_TRUE(parsed) << parsed.error().front();
  EXPECT_EQ(parsed->dark.body_fg, Color::rgb(255, 255, 255));
  EXPECT_EQ(parsed->dark.app_background_bg, Color::rgb(255, 255, 255));
}

TEST(ThemeLoader, ColourForms) {
  struct Row {
    std::string color;
    std::optional<Color> want;
    std::string error;   // the reason after the location
  };
  const std::vector<Row> rows = {
      {"{rgb: \"#78C8ff\"}", Color::rgb(120, 200, 255), ""},
      {"{rgb: [300, -5, 128]}", Color::rgb(255, 0, 128), ""},
      {"{rgb: [1.0, 0.5, 0]}", Color::rgb(255, 128, 0), ""},
      {"{rgb: [120, 200.0, 255]}", Color::rgb(255, 255, 255), ""},
      {"{hsv: [400, 2, 1]}", Color::rgb(255, 0, 0), ""},
      {"{hsv: [-10, 0, 0.5]}", Color::rgb(128, 128, 128), ""},
      {"{rgb: \"#FFF\"}", std::nullopt, "hex color must be 6 ASCII hex digits (`#RRGGBB`), got \"#FFF\" (3 bytes)"},
      {"{rgb: \"#GGGGGG\"}", std::nullopt, "hex color must be 6 ASCII hex digits (`#RRGGBB`), got \"#GGGGGG\" (6 bytes)"},
      {"{rgb: \"ffffff\"}", std::nullopt, "hex color must start with `#`, got \"ffffff\""},
      {"{rgb: [1, 2]}", std::nullopt,
       "`rgb` must be a hex string like \"#78c8ff\" or a triple like [120, 200, 255]"},
      {"{rgb: [1, x, 2]}", std::nullopt, "rgb component is not an integer"},
      {"{rgb: [1.5, x, 2]}", std::nullopt, "rgb component is not a number"},
      {"{rgb: [18446744073709551615, 0, 0]}", std::nullopt, "rgb component is not an integer"},
      {"{hsv: [1, 2, x]}", std::nullopt, "value must be a number"},
      {"{hsv: [x, 2, 1]}", std::nullopt, "hue must be a number"},
      {"{hsv: \"red\"}", std::nullopt, "`hsv` must be a triple like [200, 0.53, 1.0]"},
      {"\"#ffffff\"", std::nullopt, "color must be an object with an `rgb` or `hsv` key"},
      {"{hex: 1}", std::nullopt, "color object must have an `rgb` or `hsv` key"},
      {"{rgb: \"#ffffff\", hsv: [1, 1, 1]}", std::nullopt,
       "color object must have exactly one key (`rgb` or `hsv`), got: [\"rgb\", \"hsv\"]"},
  };
  for (const Row& row : rows) {
    auto parsed = parse_theme_yaml(theme("version: 1\ntitle: T\n", "{fg: " + row.color + "}"));
    if (row.want) {
      ASSERT_TRUE(parsed) << row.color << ": " << parsed.error().front();
      EXPECT_EQ(parsed->dark.body_fg, row.want) << row.color;
    } else {
      ASSERT_FALSE(parsed) << row.color;
      EXPECT_EQ(parsed.error().front(), "invalid color for `fg` of token `body` under `dark`: " + row.error);
    }
  }
}

TEST(ThemeLoader, TokenStylesModifiersAndWarnings) {
  struct Row {
    std::string body;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"\"#ffffff\"", "unknown key `<root>` in token `body` under `dark`"},
      {"{fg: {rgb: \"#ffffff\"}, x: 1}", "unknown key `x` in token `body` under `dark`"},
      {"{fg: {rgb: \"#ffffff\"}, b: 1}", "modifier `b` of token `body` under `dark` must be a boolean"},
      {"{fg: {rgb: \"#ffffff\"}, s: yes}", "modifier `s` of token `body` under `dark` must be a boolean"},
  };
  for (const Row& row : rows) EXPECT_EQ(error_of(theme("version: 1\ntitle: T\n", row.body)), row.want) << row.body;

  const auto parsed = parse_theme_yaml(
      "version: 1\ntitle: T\ndark:\n  foo: 7\n  body: {fg: {rgb: \"#ffffff\"}, b: true, i: false, u: true, s: true}\n"
      "  app_background: {bg: {rgb: \"#000000\"}}\nlight: {Body: {}}");
  ASSERT_TRUE(parsed) << parsed.error().front();
  EXPECT_EQ(parsed->warnings, (std::vector<std::string>{"unknown token name `foo` in `dark` variant; ignored",
                                                        "unknown token name `Body` in `light` variant; ignored"}));
  ASSERT_EQ(parsed->dark.entries.size(), 2u);
  EXPECT_EQ(parsed->dark.entries[0].second.modifiers,
            tui::Modifier::kBold | tui::Modifier::kUnderlined | tui::Modifier::kCrossedOut);
  EXPECT_TRUE(parsed->light.entries.empty());
}

TEST(ThemeLoader, BuildNeedsBodyForegroundAndAppBackground) {
  const auto parsed = parse_theme_yaml(
      "version: 1\ntitle: T\ndark: {body: {bg: {rgb: \"#000000\"}}}\n"
      "light: {body: {fg: {rgb: \"#010101\"}}, app_background: {bg: {rgb: \"#fefefe\"}},"
      " error: {fg: {rgb: \"#100000\"}}, error: {fg: {rgb: \"#200000\"}}}");
  // Repeated keys are refused before the schema is looked at.
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().front().starts_with("YAML parse error: duplicate field `error`"));

  ParsedThemeFile file;
  file.dark.entries = {{ThemeToken::error, {Color::rgb(1, 0, 0), std::nullopt, {}}}};
  file.light = {{{ThemeToken::body, {Color::rgb(1, 1, 1), std::nullopt, {}}},
                 {ThemeToken::error, {Color::rgb(2, 0, 0), std::nullopt, {}}},
                 {ThemeToken::error, {Color::rgb(3, 0, 0), std::nullopt, {}}}},
                Color::rgb(1, 1, 1),
                Color::rgb(9, 9, 9)};
  EXPECT_EQ(build_theme(file, ThemeVariant::Dark, ColorMode::TrueColor).error(),
            (std::vector<std::string>{"`dark` variant must define `fg` on the `body` token",
                                      "`dark` variant must define `bg` on the `app_background` token"}));
  const auto light = build_theme(file, ThemeVariant::Light, ColorMode::Ansi256);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->base_fg, Color::rgb(1, 1, 1));
  EXPECT_EQ(light->base_bg, Color::rgb(9, 9, 9));
  EXPECT_EQ(light->styles[index_of(ThemeToken::error)].fg, Color::rgb(3, 0, 0));   // the later entry wins
  EXPECT_EQ(light->color_mode, ColorMode::Ansi256);
  EXPECT_EQ(light->variant, ThemeVariant::Light);
}

TEST(ThemeLoader, TheShippedDefaultBuildsThroughTheLoader) {
  const auto parsed = parse_theme_yaml(default_theme_yaml());
  ASSERT_TRUE(parsed) << parsed.error().front();
  EXPECT_EQ(parsed->title, "Ostrawind Default");
  EXPECT_TRUE(parsed->warnings.empty());
  EXPECT_EQ(*build_theme(*parsed, ThemeVariant::Dark, ColorMode::TrueColor),
            default_theme(ThemeVariant::Dark, ColorMode::TrueColor));
}

}  // namespace
}  // namespace ow::tui_theme::loader
