#include "tui_theme/default_theme.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "tui_theme/catalog.hpp"

namespace ow::tui_theme {
namespace {

using tui::Color;

TEST(DefaultTheme, EveryTokenIsStyledInBothVariants) {
  for (const ThemeVariant variant : {ThemeVariant::Dark, ThemeVariant::Light}) {
    const Theme theme = default_theme(variant, ColorMode::TrueColor);
    EXPECT_EQ(theme.variant, variant);
    for (std::size_t i = 0; i < kTokenCount; ++i) {
      const TokenStyle& style = theme.styles[i];
      EXPECT_FALSE(style.is_empty()) << to_string(variant) << " " << catalog::all_metadata()[i].name;
      for (const auto& c : {style.fg, style.bg}) {
        if (c) {
          EXPECT_EQ(c->kind(), Color::Kind::Rgb) << catalog::all_metadata()[i].name;
        }
      }
    }
  }
}

TEST(DefaultTheme, TellingColours) {
  const Theme dark = default_theme(ThemeVariant::Dark, ColorMode::TrueColor);
  const Theme light = default_theme(ThemeVariant::Light, ColorMode::TrueColor);
  EXPECT_EQ(dark.base_fg, Color::rgb(220, 220, 220));
  EXPECT_EQ(dark.base_bg, Color::rgb(0, 0, 0));
  EXPECT_EQ(light.base_fg, Color::rgb(30, 30, 30));
  EXPECT_EQ(light.base_bg, Color::rgb(255, 255, 255));
  EXPECT_EQ(dark.resolve(ThemeToken::error).fg, Color::rgb(255, 100, 100));
  EXPECT_EQ(dark.resolve(ThemeToken::accent).fg, Color::rgb(120, 200, 255));
  for (const Theme& theme : {dark, light}) {
    EXPECT_EQ(theme.styles[index_of(ThemeToken::family_mimo)], theme.styles[index_of(ThemeToken::family_claude)]);
    // What the usage notes promise of the defaults.
    EXPECT_EQ(theme.styles[index_of(ThemeToken::selected)], theme.styles[index_of(ThemeToken::prompt_selection)]);
    EXPECT_NE(theme.resolve(ThemeToken::selected_over_focus), theme.resolve(ThemeToken::focus_ring));
    EXPECT_FALSE(theme.styles[index_of(ThemeToken::user_message_background)].fg);
    EXPECT_FALSE(theme.styles[index_of(ThemeToken::assistant_message_background)].fg);
  }
}

TEST(DefaultTheme, TheColourModeIsTheCallersAndConcurrentFirstUseAgrees) {
  std::vector<Theme> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&got, t] {
      got[t] = default_theme(t % 2 ? ThemeVariant::Dark : ThemeVariant::Light, ColorMode::Ansi256);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t t = 0; t < got.size(); ++t) {
    EXPECT_EQ(got[t].color_mode, ColorMode::Ansi256);
    Theme true_color = default_theme(t % 2 ? ThemeVariant::Dark : ThemeVariant::Light, ColorMode::TrueColor);
    true_color.color_mode = ColorMode::Ansi256;
    EXPECT_EQ(got[t], true_color);
  }
  EXPECT_EQ(got[1].to_style(ThemeToken::accent).fg, Color::indexed(81));
}

// The file documents itself: each token of each variant follows a comment with its
// description, as the token listing shows it.
TEST(DefaultTheme, EachTokenFollowsItsDescription) {
  std::istringstream lines{std::string(default_theme_yaml())};
  std::string line;
  std::string previous;
  std::string variant;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line == "dark:" || line == "light:") variant = line;
    if (!variant.empty() && line.starts_with("  ") && !line.starts_with("  #")) {
      const std::string name = line.substr(2, line.find(':') - 2);
      const auto token = catalog::token_from_name(name);
      ASSERT_TRUE(token) << line;
      EXPECT_EQ(previous, "  # " + std::string(catalog::metadata_for(*token).description)) << variant << " " << name;
      ++seen;
    }
    previous = line;
  }
  EXPECT_EQ(seen, 2 * static_cast<int>(kTokenCount));
}

// PyYAML resolves the same text with its own reference and colour code; every token's
// colours and modifiers, and the two base colours, must come out as the compiled-in theme has them.
TEST(DefaultTheme, AgreesWithTheFileAsPythonReadsIt) {
  base::TempDir dir;
  const std::filesystem::path file = dir.path() / "default.yaml";
  std::ofstream(file, std::ios::binary) << default_theme_yaml();
  const std::string command =
      "/usr/bin/python3 " + std::string(OW_SOURCE_DIR) + "/src/tui_theme/testdata/theme_oracle.py " + file.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  OW_SKIP_WITHOUT_PEER(pclose(pipe) == 0 && !output.empty(), "/usr/bin/python3 with PyYAML (python3-yaml)");

  const auto text = [](const std::optional<Color>& c) {
    if (!c) return std::string("-");
    return std::to_string(c->red()) + "," + std::to_string(c->green()) + "," + std::to_string(c->blue());
  };
  const auto mods = [](tui::Modifier m) {
    std::string out;
    for (const tui::Modifier bit : {tui::Modifier::kBold, tui::Modifier::kItalic, tui::Modifier::kUnderlined,
                                    tui::Modifier::kCrossedOut}) {
      out += m.contains(bit) ? '1' : '0';
    }
    return out;
  };
  std::istringstream lines(output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "title Ostrawind Default");
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string variant, name, fg, bg, modifiers;
    ASSERT_TRUE(fields >> variant >> name >> fg >> bg >> modifiers) << line;
    const auto token = catalog::token_from_name(name);
    ASSERT_TRUE(token) << line;
    const Theme theme = default_theme(variant == "dark" ? ThemeVariant::Dark : ThemeVariant::Light, ColorMode::TrueColor);
    const TokenStyle& style = theme.styles[index_of(*token)];
    EXPECT_EQ(text(style.fg) + " " + text(style.bg) + " " + mods(style.modifiers), fg + " " + bg + " " + modifiers)
        << variant << " " << name;
    if (*token == ThemeToken::body) {
      EXPECT_EQ(text(theme.base_fg), fg) << variant;
    }
    if (*token == ThemeToken::app_background) {
      EXPECT_EQ(text(theme.base_bg), bg) << variant;
    }
    ++count;
  }
  EXPECT_EQ(count, 2 * static_cast<int>(kTokenCount));
}

}  // namespace
}  // namespace ow::tui_theme
