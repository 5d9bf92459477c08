#include "tui_kit/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tui_kit/testing/buffer_text.hpp"
#include "tui_kit/widgets/clear.hpp"

namespace ow::tui {
namespace {

using testing::assert_buffer_eq;
using testing::with_lines;

struct WriteRow {
  const char* name;
  const char* before;
  std::uint16_t x;
  std::string text;
  std::size_t max_width;
  const char* after;
  std::uint16_t end_x;
};

TEST(SetStringn, Writes) {
  const WriteRow rows[] = {
      {"fits exactly", "......", 1, "abc", 3, ".abc..", 4},
      {"cut at max_width", "......", 0, "abcdef", 3, "abc...", 3},
      {"clipped at the right edge", "......", 4, "abc", 10, "....ab", 6},
      {"wide grapheme with one column left stops and leaves that cell", "......", 3, "ab中", 3, "...ab.", 5},
      {"wide grapheme over the second half of an older one blanks it", "中....", 1, "日", 6, " 日...", 3},
      {"wide grapheme over an older one in place", "中....", 0, "日", 6, "日....", 2},
      {"narrow grapheme over the second half of a wide one", "..中..", 3, "x", 6, ".. x..", 4},
      {"wide grapheme covering the first half of an older one", ".中...", 0, "日", 6, "日 ...", 2},
      {"escape sequence: the ESC grapheme is dropped", "......", 0, "\x1b[2J", 6, "[2J...", 3},
      {"cut escape sequence", "......", 0, "\x1b[1;", 6, "[1;...", 3},
      {"lone right-to-left override draws nothing", "......", 2, "\u202e", 6, "......", 2},
      {"lone zero-width space draws nothing", "......", 2, "\u200b", 6, "......", 2},
      {"lone combining mark draws nothing", "......", 2, "\u0301a", 6, "..a...", 3},
      {"C1 control and DEL are dropped", "......", 0, "a\u009b\x7f" "b", 6, "ab....", 2},
      {"invalid UTF-8 draws U+FFFD", "......", 0, "a\xff" "b\xe4\xb8", 6, "a\uFFFDb\uFFFD..", 4},
      {"emoji sequences take their two columns", "......", 0, "👩\u200d💻🇫🇷", 6, "👩\u200d💻🇫🇷..", 4},
      {"outside the row: nothing", "......", 6, "abc", 6, "......", 6},
      {"zero max width: nothing", "......", 0, "abc", 0, "......", 0},
  };
  for (const WriteRow& row : rows) {
    Buffer buffer = with_lines({row.before});
    const Position end = buffer.set_stringn(row.x, 0, row.text, row.max_width, Style{});
    EXPECT_TRUE(assert_buffer_eq(buffer, with_lines({row.after}))) << row.name;
    EXPECT_EQ(end, (Position{row.end_x, 0})) << row.name;
  }
}

TEST(SetStringn, StylesTheWrittenCellsAndResetsCoveredOnes) {
  Buffer buffer(Rect{0, 0, 4, 1});
  buffer.set_style(buffer.area(), {.bg = NamedColor::Blue});
  buffer.set_stringn(0, 0, "a中", 4, {.fg = NamedColor::Red});
  EXPECT_EQ(buffer.at(0, 0).fg, Color(NamedColor::Red));
  EXPECT_EQ(buffer.at(0, 0).bg, Color(NamedColor::Blue));
  EXPECT_EQ(buffer.at(1, 0).symbol.view(), "中");
  EXPECT_EQ(buffer.at(2, 0), Cell());
  EXPECT_EQ(buffer.at(3, 0).bg, Color(NamedColor::Blue));
}

TEST(SetStringn, MebibyteLineFillsTheRow) {
  std::string line;
  while (line.size() < (1u << 20)) line += "abcdefghij";
  Buffer buffer(Rect{0, 0, 200, 1});
  const Position end = buffer.set_stringn(0, 0, line, 1u << 20, Style{});
  EXPECT_EQ(end.x, 200);
  EXPECT_EQ(buffer.at(199, 0).symbol.view(), "j");
}

TEST(SetStringn, ThousandCombiningMarksTakeOneCell) {
  std::string text = "x";
  for (int i = 0; i < 1000; ++i) text += "\u0301";
  Buffer buffer(Rect{0, 0, 3, 1});
  EXPECT_EQ(buffer.set_stringn(0, 0, text + "y", 3, Style{}).x, 2);
  EXPECT_EQ(buffer.at(0, 0).symbol.view().size(), 2001u);
  EXPECT_EQ(buffer.at(1, 0).symbol.view(), "y");
}

TEST(SetStringn, OutsideTheAreaIsClipped) {
  Buffer buffer(Rect{2, 1, 3, 2});
  buffer.set_stringn(0, 1, "abcdef", 6, Style{});    // starts left of the area
  buffer.set_stringn(4, 2, "xyz", 6, Style{});       // runs past the right edge
  buffer.set_stringn(2, 0, "above", 6, Style{});     // row above
  buffer.set_stringn(2, 3, "below", 6, Style{});     // row below
  buffer.set_stringn(60000, 2, "far", 6, Style{});
  Buffer expected(Rect{2, 1, 3, 2});
  expected.at(2, 1).set_symbol("c");
  expected.at(3, 1).set_symbol("d");
  expected.at(4, 1).set_symbol("e");
  expected.at(4, 2).set_symbol("x");
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
}

TEST(SetLine, PatchesSpanStylesOverTheLineStyleAndAdvancesByWidth) {
  Buffer buffer(Rect{0, 0, 6, 1});
  const Line line{{Span{"a中", {.fg = NamedColor::Red}}, Span{"bcd", {}}}, {.bg = NamedColor::Gray}, std::nullopt};
  EXPECT_EQ(buffer.set_line(0, 0, line, 5).x, 5);
  Buffer expected = with_lines({"a中bc "});
  expected.set_style({0, 0, 2, 1}, {.fg = NamedColor::Red, .bg = NamedColor::Gray});
  expected.set_style({3, 0, 2, 1}, {.bg = NamedColor::Gray});
  EXPECT_TRUE(assert_buffer_eq(buffer, expected));
}

std::vector<std::pair<int, int>> positions(const std::vector<CellUpdate>& updates) {
  std::vector<std::pair<int, int>> out;
  for (const CellUpdate& u : updates) out.emplace_back(u.x, u.y);
  return out;
}

using Positions = std::vector<std::pair<int, int>>;

TEST(Diff, ChangedCells) {
  struct Row {
    const char* name;
    std::vector<std::string_view> prev;
    std::vector<std::string_view> next;
    Positions expected;
  };
  const Row rows[] = {
      {"equal buffers", {"abc", "def"}, {"abc", "def"}, {}},
      {"one cell", {"abc", "def"}, {"abc", "dXf"}, {{1, 1}}},
      {"row-major order", {"abc", "def"}, {"Xbc", "deY"}, {{0, 0}, {2, 1}}},
      {"a new wide symbol hides the cell it covers", {"abc"}, {"中c"}, {{0, 0}}},
      {"an old wide symbol brings out the cell it covered", {"中c"}, {"a c"}, {{0, 0}, {1, 0}}},
      {"an unchanged wide symbol stays whole", {"中c"}, {"中d"}, {{2, 0}}},
  };
  for (const Row& row : rows) {
    Buffer prev(Rect{0, 0, 3, static_cast<std::uint16_t>(row.prev.size())});
    Buffer next = prev;
    for (std::size_t y = 0; y < row.prev.size(); ++y) {
      prev.set_string(0, static_cast<std::uint16_t>(y), row.prev[y], Style{});
      next.set_string(0, static_cast<std::uint16_t>(y), row.next[y], Style{});
    }
    EXPECT_EQ(positions(prev.diff(next)), row.expected) << row.name;
  }
}

TEST(Diff, AWideSymbolInTheLastColumnDoesNotReachTheNextRow) {
  Buffer prev(Rect{0, 0, 2, 2});
  prev.at(1, 0).set_symbol("中");  // only a direct write can put it there
  Buffer next(Rect{0, 0, 2, 2});
  EXPECT_EQ(positions(prev.diff(next)), (Positions{{1, 0}}));
}

TEST(Diff, StyleChangeAndSkip) {
  Buffer prev(Rect{0, 0, 3, 1});
  Buffer next = prev;
  next.set_style({0, 0, 2, 1}, {.fg = NamedColor::Red});
  next.at(1, 0).skip = true;
  EXPECT_EQ(positions(prev.diff(next)), (Positions{{0, 0}}));
}

TEST(Diff, AnotherAreaRedrawsAllButCoveredAndSkippedCells) {
  Buffer prev(Rect{0, 0, 2, 1});
  Buffer next(Rect{0, 0, 4, 1});
  next.set_string(0, 0, "中ab", Style{});
  next.at(3, 0).skip = true;
  EXPECT_EQ(positions(prev.diff(next)), (Positions{{0, 0}, {2, 0}}));
}

// Buffers as the writers build them: text of every kind at random places, restyled rectangles,
// cleared rectangles and a few cells that something else owns.
Buffer random_screen(std::mt19937& rng, Buffer base, int writes) {
  static const char* const kPieces[] = {"a", "bc", "xyz", "中", "日本", "👍🏽", "👩\u200d💻", "🇫🇷", "e\u0301",
                                        "❤\ufe0f", " ", "q中r", "\x1b[1m", "1\ufe0f\u20e3",
                                        // longer than a symbol keeps inline
                                        "👨\u200d👩\u200d👧\u200d👦"};
  static const Color kColors[] = {Color::reset(), NamedColor::Red, Color::indexed(200), Color::rgb(9, 8, 7)};
  const Rect area = base.area();
  for (int i = 0; i < writes; ++i) {
    // Sometimes a column left of the area, sometimes the one past it.
    const auto x = static_cast<std::uint16_t>(saturating_sub(area.x, 1) + rng() % (area.width + 2));
    const auto y = static_cast<std::uint16_t>(area.y + rng() % area.height);
    switch (rng() % 8) {
      case 0: {
        const Rect r{x, y, static_cast<std::uint16_t>(rng() % 5), static_cast<std::uint16_t>(rng() % 3)};
        base.set_style(r, {.bg = kColors[rng() % 4], .add_modifier = Modifier::from_bits(rng() % 512)});
        break;
      }
      case 1:
        Clear{}.render({x, y, static_cast<std::uint16_t>(rng() % 4), 1}, base);
        break;
      case 2:
        if (Cell* c = base.cell({x, y})) c->skip = !c->skip;
        break;
      default: {
        std::string text;
        for (int n = static_cast<int>(rng() % 3) + 1; n > 0; --n) text += kPieces[rng() % std::size(kPieces)];
        base.set_stringn(x, y, text, rng() % 8, {.fg = kColors[rng() % 4]});
      }
    }
  }
  return base;
}

// The terminal's view of a screen: the cells a wide glyph covers hold a part of that glyph,
// shown here as a remnant no writer produces, so a cell left stale or a glyph cut in half by
// a later write cannot pass for a blank.
constexpr std::string_view kRemnant = "\u2592";

void cover(Buffer& screen, std::uint16_t x, std::uint16_t y, unsigned width) {
  for (unsigned k = 1; k < width; ++k) {
    if (Cell* c = screen.cell({static_cast<std::uint16_t>(x + k), y})) {
      c->reset();
      c->set_symbol(kRemnant);
    }
  }
}

Buffer as_shown(const Buffer& buffer) {
  Buffer screen = buffer;
  const Rect area = buffer.area();
  for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
    unsigned covered = 0;
    for (std::uint16_t x = area.left(); x < area.right(); ++x) {
      const unsigned width = buffer.at(x, y).symbol.width();
      if (covered == 0 && width > 1) {
        cover(screen, x, y, width);
        covered = width;
      }
      if (covered > 0) --covered;
    }
  }
  return screen;
}

// What a terminal does with the updates: each replaces its cell, a wide glyph takes the cells
// it covers.
void apply(Buffer& screen, const std::vector<CellUpdate>& updates) {
  for (const CellUpdate& u : updates) {
    screen.at(u.x, u.y) = *u.cell;
    cover(screen, u.x, u.y, u.cell->symbol.width());
  }
}

TEST(Diff, ApplyingTheDiffGivesTheNextScreen) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    const Rect area{static_cast<std::uint16_t>(rng() % 3), static_cast<std::uint16_t>(rng() % 3),
                    static_cast<std::uint16_t>(1 + rng() % 12), static_cast<std::uint16_t>(1 + rng() % 4)};
    const Buffer prev = random_screen(rng, Buffer(area), 12);
    // Half the time an unrelated screen, half the time a few changes to the previous one.
    const Buffer next = random_screen(rng, rng() % 2 ? Buffer(area) : prev, rng() % 2 ? 12 : 2);
    const std::vector<CellUpdate> updates = prev.diff(next);
    for (std::size_t i = 1; i < updates.size(); ++i) {
      const auto before = std::make_pair(updates[i - 1].y, updates[i - 1].x);
      ASSERT_LT(before, std::make_pair(updates[i].y, updates[i].x)) << "round " << round;
    }
    for (const CellUpdate& u : updates) ASSERT_FALSE(u.cell->skip) << "round " << round;
    Buffer screen = as_shown(prev);
    apply(screen, updates);
    const Buffer want_screen = as_shown(next);
    for (std::uint16_t y = area.top(); y < area.bottom(); ++y) {
      unsigned covered = 0;
      bool covered_by_skip = false;
      for (std::uint16_t x = area.left(); x < area.right(); ++x) {
        const Cell& want = next.at(x, y);
        const Cell& got = screen.at(x, y);
        // Under a glyph someone else draws, anything may show.
        const bool unknown = (covered > 0 && covered_by_skip) || (covered == 0 && want.skip);
        if (!unknown) {
          EXPECT_EQ(got, want_screen.at(x, y)) << "round " << round << " at " << x << "," << y << "\n"
                                               << testing::to_snapshot(prev) << testing::to_snapshot(next);
        }
        if (covered > 0) --covered;
        if (covered == 0 && want.symbol.width() > 1) {
          covered = want.symbol.width() - 1u;
          covered_by_skip = want.skip;
        }
      }
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace ow::tui
