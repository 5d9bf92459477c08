#include "tui_kit/style.hpp"

#include <gtest/gtest.h>

#include "tui_kit/buffer.hpp"

namespace ow::tui {
namespace {

constexpr Modifier kB = Modifier::kBold;
constexpr Modifier kI = Modifier::kItalic;

TEST(Modifier, BitValues) {
  EXPECT_EQ(Modifier::kBold.bits(), 1);
  EXPECT_EQ(Modifier::kDim.bits(), 2);
  EXPECT_EQ(Modifier::kItalic.bits(), 4);
  EXPECT_EQ(Modifier::kUnderlined.bits(), 8);
  EXPECT_EQ(Modifier::kSlowBlink.bits(), 16);
  EXPECT_EQ(Modifier::kRapidBlink.bits(), 32);
  EXPECT_EQ(Modifier::kReversed.bits(), 64);
  EXPECT_EQ(Modifier::kHidden.bits(), 128);
  EXPECT_EQ(Modifier::kCrossedOut.bits(), 256);
  EXPECT_EQ(to_string(kB | Modifier::kCrossedOut), "BOLD | CROSSED_OUT");
}

TEST(Style, Patch) {
  struct Row {
    const char* name;
    Style base;
    Style over;
    Style expected;
  };
  const Row rows[] = {
      {"set colours win", {.fg = NamedColor::Red, .bg = NamedColor::Blue},
       {.fg = Color::rgb(1, 2, 3)}, {.fg = Color::rgb(1, 2, 3), .bg = NamedColor::Blue}},
      {"an unset foreground stays unset", {.bg = NamedColor::Blue}, {.add_modifier = kB},
       {.bg = NamedColor::Blue, .add_modifier = kB}},
      {"underline colour", {.underline_color = Color::indexed(3)}, {.underline_color = Color::reset()},
       {.underline_color = Color::reset()}},
      {"removing cancels an earlier add", {.add_modifier = kB | kI}, {.sub_modifier = kB},
       {.add_modifier = kI, .sub_modifier = kB}},
      {"adding cancels an earlier removal", {.sub_modifier = kB | kI}, {.add_modifier = kI},
       {.add_modifier = kI, .sub_modifier = kB}},
      {"empty patch changes nothing", {.fg = NamedColor::Gray, .add_modifier = kB}, {},
       {.fg = NamedColor::Gray, .add_modifier = kB}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.base.patch(row.over), row.expected) << row.name;
}

TEST(Cell, SetStyleAppliesSetColoursAndModifierChanges) {
  Cell c;
  c.fg = NamedColor::Red;
  c.modifier = kB | kI;
  c.set_style({.bg = NamedColor::Green, .add_modifier = Modifier::kUnderlined, .sub_modifier = kB});
  EXPECT_EQ(c.fg, Color(NamedColor::Red));
  EXPECT_EQ(c.bg, Color(NamedColor::Green));
  EXPECT_EQ(c.modifier, kI | Modifier::kUnderlined);
  c.reset();
  EXPECT_EQ(c, Cell());
  EXPECT_EQ(c.symbol.view(), " ");
}

}  // namespace
}  // namespace ow::tui
