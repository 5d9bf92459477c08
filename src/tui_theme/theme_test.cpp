#include "tui_theme/theme.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "color/palette.hpp"
#include "tui_theme/hsv.hpp"
#include "tui_theme/model_family.hpp"

namespace ow::tui_theme {
namespace {

using tui::Color;
using tui::Modifier;

constexpr Color kBodyFg = Color::rgb(220, 220, 220);
constexpr Color kAppBg = Color::rgb(0, 0, 0);

// A theme that styles only what each case needs.
Theme fixture(ColorMode mode = ColorMode::TrueColor) {
  Theme theme;
  theme.base_fg = kBodyFg;
  theme.base_bg = kAppBg;
  theme.color_mode = mode;
  theme.styles[index_of(ThemeToken::body)] = {.fg = kBodyFg};
  theme.styles[index_of(ThemeToken::app_background)] = {.fg = Color::rgb(1, 2, 3)};   // no bg
  theme.styles[index_of(ThemeToken::code_keyword)] = {.modifiers = Modifier::kBold};
  theme.styles[index_of(ThemeToken::error)] = {.fg = Color::rgb(255, 100, 100)};
  theme.styles[index_of(ThemeToken::selected)] = {
      .fg = Color::rgb(9, 9, 9), .bg = Color::rgb(40, 80, 160), .modifiers = Modifier::kItalic};
  theme.styles[index_of(ThemeToken::focus_ring)] = {.bg = Color::rgb(10, 40, 60)};
  return theme;
}

TEST(ThemeIsAPlainValue, NoHeapParts) {
  static_assert(std::is_trivially_copyable_v<Theme>);
  static_assert(std::is_trivially_copyable_v<TokenStyle>);
}

TEST(ThemeResolve, FallbacksUnderTrueColor) {
  struct Row {
    const char* what;
    ThemeToken token;
    TokenStyle want;
  };
  const std::vector<Row> rows = {
      {"left out: body on the app background", ThemeToken::warning, {.fg = kBodyFg, .bg = kAppBg}},
      {"only a modifier: body's fg, no bg", ThemeToken::code_keyword, {.fg = kBodyFg, .modifiers = Modifier::kBold}},
      {"app_background with only fg: the base bg", ThemeToken::app_background,
       {.fg = Color::rgb(1, 2, 3), .bg = kAppBg}},
      {"fg only: the bg stays absent", ThemeToken::error, {.fg = Color::rgb(255, 100, 100)}},
      {"bg only: body's fg", ThemeToken::focus_ring, {.fg = kBodyFg, .bg = Color::rgb(10, 40, 60)}},
      {"selected_over_focus left out: selected whole", ThemeToken::selected_over_focus,
       {.fg = Color::rgb(9, 9, 9), .bg = Color::rgb(40, 80, 160), .modifiers = Modifier::kItalic}},
  };
  const Theme theme = fixture();
  for (const Row& row : rows) {
    EXPECT_EQ(theme.resolve(row.token), row.want) << row.what;
    EXPECT_EQ(theme.to_style(row.token), row.want.to_style()) << row.what;
  }
}

TEST(ThemeResolve, SelectedOverFocusKeepsItsOwnStyleAndFallsBackOnlyOneStep) {
  Theme theme = fixture();
  theme.styles[index_of(ThemeToken::selected_over_focus)] = {.bg = Color::rgb(90, 60, 120)};
  EXPECT_EQ(theme.resolve(ThemeToken::selected_over_focus), (TokenStyle{.fg = kBodyFg, .bg = Color::rgb(90, 60, 120)}));
  // Both empty: the plain fallback, body on the app background.
  theme.styles[index_of(ThemeToken::selected_over_focus)] = {};
  theme.styles[index_of(ThemeToken::selected)] = {};
  EXPECT_EQ(theme.resolve(ThemeToken::selected_over_focus), (TokenStyle{.fg = kBodyFg, .bg = kAppBg}));
}

TEST(ThemeResolve, Ansi256QuantisesEveryRgbColourAndKeepsAnAbsentBackground) {
  const Theme true_color = fixture();
  const Theme ansi = fixture(ColorMode::Ansi256);
  const auto indexed = [](std::optional<Color> c) -> std::optional<Color> {
    if (!c) return std::nullopt;
    return Color::indexed(color::quantize_to_256(c->red(), c->green(), c->blue()));
  };
  for (std::size_t i = 0; i < kTokenCount; ++i) {
    const auto token = static_cast<ThemeToken>(i);
    const TokenStyle rgb = true_color.resolve(token);
    const TokenStyle got = ansi.resolve(token);
    EXPECT_EQ(got.fg, indexed(rgb.fg)) << i;
    EXPECT_EQ(got.bg, indexed(rgb.bg)) << i;
    EXPECT_EQ(got.modifiers, rgb.modifiers) << i;
  }
  EXPECT_EQ(ansi.resolve(ThemeToken::error), (TokenStyle{.fg = Color::indexed(color::quantize_to_256(255, 100, 100))}));
  EXPECT_EQ(ansi.resolve(ThemeToken::warning).bg, Color::indexed(16));   // the base bg, black
}

TEST(QuantizeColor, OnlyRgbUnderAnsi256Changes) {
  struct Row {
    Color in;
    ColorMode mode;
    Color want;
  };
  const std::vector<Row> rows = {
      {Color::rgb(120, 200, 255), ColorMode::Ansi256, Color::indexed(81)},
      {Color::rgb(120, 200, 255), ColorMode::TrueColor, Color::rgb(120, 200, 255)},
      {tui::NamedColor::Red, ColorMode::Ansi256, tui::NamedColor::Red},
      {Color::indexed(3), ColorMode::Ansi256, Color::indexed(3)},
      {Color::reset(), ColorMode::Ansi256, Color::reset()},
  };
  for (const Row& row : rows) EXPECT_EQ(quantize_color(row.in, row.mode), row.want) << tui::to_string(row.in);
}

TEST(ChipStyle, OnlyTheRgbForegroundEvenUnderAnsi256) {
  tui::Style want;
  want.fg = Color::rgb(30, 144, 255);
  EXPECT_EQ(chip_style(30, 144, 255), want);
}

TEST(FacetStyle, TheVariantsMemberInBold) {
  const color::FacetColorPair pair{.light = {10, 20, 30}, .dark = {200, 210, 220}};
  struct Row {
    ThemeVariant variant;
    ColorMode mode;
    Color want;
  };
  const std::vector<Row> rows = {
      {ThemeVariant::Dark, ColorMode::TrueColor, Color::rgb(200, 210, 220)},
      {ThemeVariant::Light, ColorMode::TrueColor, Color::rgb(10, 20, 30)},
      {ThemeVariant::Dark, ColorMode::Ansi256, Color::indexed(color::quantize_to_256(200, 210, 220))},
      {ThemeVariant::Light, ColorMode::Ansi256, Color::indexed(color::quantize_to_256(10, 20, 30))},
  };
  for (const Row& row : rows) {
    Theme theme = fixture(row.mode);
    theme.variant = row.variant;
    tui::Style want;
    want.fg = row.want;
    want.add_modifier = Modifier::kBold;
    EXPECT_EQ(theme.facet_style(pair), want) << to_string(row.variant);
  }
}

TEST(HsvToRgb, Table) {
  struct Row {
    double h, s, v;
    std::array<std::uint8_t, 3> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Row> rows = {
      {0.0, 0.0, 0.5, {128, 128, 128}},    // grey: 127.5 rounds away from zero
      {1.0, 1.0, 1.0, {255, 0, 0}},        // a hue of exactly 1 is sector 0
      {0.5, 1.0, 1.0, {0, 255, 255}},
      {1.0 / 3, 1.0, 1.0, {0, 255, 0}},
      {0.0, 0.608, 1.0, {255, 100, 100}},
      {204.4 / 360, 0.529, 1.0, {120, 200, 255}},
      {5.0 / 6, 1.0, 1.0, {255, 0, 255}},  // the start of sector 5
      {-1.0 / 6, 1.0, 1.0, {255, 0, 255}}, // a negative hue turns backwards into sector 5
      {0.25, -1.0, 0.3, {77, 77, 77}},     // saturation at or below 0 is grey
      {0.0, 1.0, 2.0, {255, 0, 0}},        // channels clamp
      {nan, 1.0, 1.0, {255, 0, 0}},        // sector 0; the NaN channel gives 0
      {0.0, 0.0, nan, {0, 0, 0}},
      {1e300, 1.0, 1.0, {255, 255, 0}},    // floor saturates at the i64 maximum: sector 1
  };
  for (const Row& row : rows) EXPECT_EQ(hsv_to_rgb(row.h, row.s, row.v), row.want) << row.h << " " << row.s << " " << row.v;
}

TEST(UnitToChannel, ClampsAndRoundsHalfAwayFromZero) {
  EXPECT_EQ(unit_to_channel(0.5), 128);
  EXPECT_EQ(unit_to_channel(1.0), 255);
  EXPECT_EQ(unit_to_channel(7.0), 255);
  EXPECT_EQ(unit_to_channel(-0.5), 0);
  EXPECT_EQ(unit_to_channel(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(FamilyTokenForModel, Table) {
  struct Row {
    std::optional<std::string> name;
    ThemeToken want;
  };
  const std::vector<Row> rows = {
      {"  Claude-Sonnet  ", ThemeToken::family_claude},
      {"gpt-4o", ThemeToken::family_openai},
      {"openai/o3", ThemeToken::family_openai},
      {"Gemini-2.5-pro", ThemeToken::family_gemini},
      {"glm-4.6", ThemeToken::family_glm},
      {"deepseek-chat", ThemeToken::family_deepseek},
      {"mimo-minimax", ThemeToken::family_mimo},   // earlier in the order
      {"MiniMax-M2", ThemeToken::family_minimax},
      {"nvidia/llama-3.1", ThemeToken::family_nvidia},   // nvidia before llama
      {"Nemotron-70B", ThemeToken::family_nvidia},
      {"kimi-k2", ThemeToken::family_kimi},
      {"llama3", ThemeToken::family_ollama},
      {"ollama/qwen", ThemeToken::family_ollama},
      {"claude-via-gpt", ThemeToken::family_claude},   // claude first
      {"qwen", ThemeToken::family_unknown},
      {"", ThemeToken::family_unknown},
      {" \t\n", ThemeToken::family_unknown},
      {std::nullopt, ThemeToken::family_unknown},
      {"CLAUDE\xC3\x89", ThemeToken::family_claude},   // only ASCII letters are lowered
  };
  for (const Row& row : rows) {
    const std::optional<std::string_view> name = row.name ? std::optional<std::string_view>(*row.name) : std::nullopt;
    EXPECT_EQ(family_token_for_model(name), row.want) << row.name.value_or("<none>");
  }
}

}  // namespace
}  // namespace ow::tui_theme
