#include "tui_kit/ansi_backend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::tui {
namespace {

struct Placed {
  std::uint16_t x;
  std::uint16_t y;
  Cell cell;
};

Cell cell(std::string_view symbol, Style style = {}) {
  Cell c;
  c.set_symbol(symbol);
  c.set_style(style);
  return c;
}

Cell with_modifier(std::string_view symbol, Modifier modifier) {
  Cell c = cell(symbol);
  c.modifier = modifier;
  return c;
}

AnsiBackend<StringWriter> make_backend() {
  return AnsiBackend<StringWriter>(StringWriter{}, [] { return IoResult<Size>(Size{80, 24}); });
}

std::string draw(const std::vector<Placed>& cells) {
  std::vector<CellUpdate> updates;
  for (const Placed& p : cells) updates.push_back({p.x, p.y, &p.cell});
  AnsiBackend<StringWriter> backend = make_backend();
  EXPECT_TRUE(backend.draw(updates).has_value());
  return backend.writer().take();
}

struct DrawRow {
  const char* name;
  std::vector<Placed> cells;
  std::string expected;
};

TEST(AnsiBackend, CursorMovesOnlyWhereACellDoesNotFollowThePrevious) {
  const DrawRow rows[] = {
      {"adjacent cells: one move", {{0, 0, cell("a")}, {1, 0, cell("b")}}, "\x1b[1;1Hab\x1b[0m"},
      {"a gap", {{0, 0, cell("a")}, {3, 0, cell("b")}}, "\x1b[1;1Ha\x1b[1;4Hb\x1b[0m"},
      {"the next row", {{79, 0, cell("a")}, {0, 1, cell("b")}}, "\x1b[1;80Ha\x1b[2;1Hb\x1b[0m"},
      {"right of a wide symbol is x + its width", {{0, 0, cell("中")}, {2, 0, cell("x")}}, "\x1b[1;1H中x\x1b[0m"},
      {"inside a wide symbol needs a move", {{0, 0, cell("中")}, {1, 0, cell("x")}},
       "\x1b[1;1H中\x1b[1;2Hx\x1b[0m"},
      {"an emoji sequence advances by two", {{5, 2, cell("👩\u200d💻")}, {7, 2, cell("!")}},
       "\x1b[3;6H👩\u200d💻!\x1b[0m"},
  };
  for (const DrawRow& row : rows) EXPECT_EQ(draw(row.cells), row.expected) << row.name;
}

TEST(AnsiBackend, ColoursChangeOnlyWhereTheyDiffer) {
  const DrawRow rows[] = {
      {"a foreground change writes foreground and background",
       {{0, 0, cell("a", {.fg = NamedColor::Red})}, {1, 0, cell("b", {.fg = NamedColor::Green})}},
       "\x1b[1;1H\x1b[38;5;1;49ma\x1b[38;5;2;49mb\x1b[0m"},
      {"a background change writes both too", {{0, 0, cell("a", {.bg = NamedColor::Blue})}},
       "\x1b[1;1H\x1b[39;48;5;4ma\x1b[0m"},
      {"the same colours again write nothing",
       {{0, 0, cell("a", {.fg = NamedColor::Red})}, {1, 0, cell("b", {.fg = NamedColor::Red})}},
       "\x1b[1;1H\x1b[38;5;1;49mab\x1b[0m"},
      {"named colours 8-15 by palette index", {{0, 0, cell("a", {.fg = NamedColor::White, .bg = NamedColor::DarkGray})}},
       "\x1b[1;1H\x1b[38;5;15;48;5;8ma\x1b[0m"},
      {"indexed and RGB", {{0, 0, cell("a", {.fg = Color::indexed(208), .bg = Color::rgb(1, 2, 3)})}},
       "\x1b[1;1H\x1b[38;5;208;48;2;1;2;3ma\x1b[0m"},
      {"back to the default colours",
       {{0, 0, cell("a", {.fg = Color::rgb(255, 0, 0)})}, {1, 0, cell("b")}},
       "\x1b[1;1H\x1b[38;2;255;0;0;49ma\x1b[39;49mb\x1b[0m"},
      {"underline colour on its own",
       {{0, 0, cell("a", {.underline_color = Color::indexed(3)})},
        {1, 0, cell("b", {.underline_color = Color::rgb(1, 2, 3)})},
        {2, 0, cell("c", {.underline_color = Color::rgb(1, 2, 3)})},
        {3, 0, cell("d")}},
       "\x1b[1;1H\x1b[58;5;3ma\x1b[58;2;1;2;3mbc\x1b[59md\x1b[0m"},
      {"a named underline colour", {{0, 0, cell("a", {.underline_color = NamedColor::Magenta})}},
       "\x1b[1;1H\x1b[58;5;5ma\x1b[0m"},
  };
  for (const DrawRow& row : rows) EXPECT_EQ(draw(row.cells), row.expected) << row.name;
}

TEST(AnsiBackend, ModifierChangesInOrder) {
  const Modifier all = Modifier::kBold | Modifier::kDim | Modifier::kItalic | Modifier::kUnderlined |
                       Modifier::kSlowBlink | Modifier::kRapidBlink | Modifier::kReversed | Modifier::kHidden |
                       Modifier::kCrossedOut;
  struct Row {
    const char* name;
    Modifier from;
    Modifier to;
    std::string expected_between;  // what goes out between the two cells
  };
  const Row rows[] = {
      {"every addition, in order", Modifier(), all, "\x1b[7;1;3;4;2;9;5;6;8m"},
      {"every removal, in order", all, Modifier(), "\x1b[27;22;23;24;29;25;28m"},
      {"bold off keeps dim", Modifier::kBold | Modifier::kDim, Modifier::kDim, "\x1b[22;2m"},
      {"dim off keeps bold", Modifier::kBold | Modifier::kDim, Modifier::kBold, "\x1b[22;1m"},
      {"bold to dim", Modifier::kBold, Modifier::kDim, "\x1b[22;2m"},
      {"one blink off keeps the other", Modifier::kSlowBlink | Modifier::kRapidBlink, Modifier::kRapidBlink,
       "\x1b[25;6m"},
      {"an addition alone", Modifier::kItalic, Modifier::kItalic | Modifier::kUnderlined, "\x1b[4m"},
      {"hidden off", Modifier::kHidden, Modifier(), "\x1b[28m"},
      {"unchanged", Modifier::kBold, Modifier::kBold, ""},
  };
  for (const Row& row : rows) {
    // The first cell alone, without its closing reset.
    std::string first = draw({{0, 0, with_modifier("a", row.from)}});
    first.resize(first.size() - 4);
    EXPECT_EQ(draw({{0, 0, with_modifier("a", row.from)}, {1, 0, with_modifier("b", row.to)}}),
              first + row.expected_between + "b\x1b[0m")
        << row.name;
  }
}

TEST(AnsiBackend, EndsEachBatchWithOneReset) {
  const std::string bytes = draw({{0, 0, with_modifier("a", Modifier::kBold)},
                                  {1, 0, cell("b", {.fg = NamedColor::Red, .underline_color = NamedColor::Blue})},
                                  {2, 0, cell("c")}});
  EXPECT_TRUE(bytes.ends_with("c\x1b[0m")) << bytes;
  EXPECT_EQ(bytes.find("\x1b[0m"), bytes.size() - 4) << bytes;
  EXPECT_EQ(bytes.find("39m"), std::string::npos);  // the reset covers the colours, no 39/49/59 at the end
}

TEST(AnsiBackend, NoCellSymbolWritesAControlByteC1OrInvalidUtf8) {
  struct Row {
    const char* name;
    std::string symbol;
    std::string_view out;
  };
  const Row rows[] = {
      {"an escape sequence", "\x1b[2J", "\uFFFD"},
      {"C1 CSI", "\u009b", "\uFFFD"},
      {"C1 string terminator inside a grapheme", "a\u009c", "\uFFFD"},
      {"BEL", "\x07", "\uFFFD"},
      {"DEL", "\x7f", "\uFFFD"},
      {"NUL", std::string("\0", 1), "\uFFFD"},
      {"a byte that is not UTF-8", "\xff", "\uFFFD"},
      {"a cut sequence", "\xe4\xb8", "\uFFFD"},
      {"an overlong form of ESC", "\xc0\x9b", "\uFFFD"},
      {"an empty symbol is a blank", "", " "},
      {"plain text stays", "é", "é"},
      {"no-break space, past C1", "\u00a0", "\u00a0"},
      {"an emoji sequence stays", "👍🏽", "👍🏽"},
  };
  for (const Row& row : rows) {
    Cell c;
    c.symbol.assign(row.symbol, 1);
    EXPECT_EQ(draw({{0, 0, c}, {1, 0, cell("b")}}), "\x1b[1;1H" + std::string(row.out) + "b\x1b[0m") << row.name;
  }
}

TEST(AnsiBackend, OtherOperationsWriteTheirSequences) {
  AnsiBackend<StringWriter> backend = make_backend();
  ASSERT_TRUE(backend.draw({}).has_value());
  EXPECT_EQ(backend.writer().bytes(), "") << "an empty diff writes nothing";
  ASSERT_TRUE(backend.hide_cursor().has_value());
  ASSERT_TRUE(backend.show_cursor().has_value());
  ASSERT_TRUE(backend.set_cursor_position({3, 1}).has_value());
  ASSERT_TRUE(backend.clear().has_value());
  EXPECT_EQ(backend.writer().bytes(), "\x1b[?25l\x1b[?25h\x1b[2;4H\x1b[2J");
  EXPECT_EQ(backend.writer().flushes(), 0);
  ASSERT_TRUE(backend.flush().has_value());
  EXPECT_EQ(backend.writer().flushes(), 1);
  EXPECT_EQ(backend.size(), (IoResult<Size>(Size{80, 24})));
  EXPECT_EQ(backend.get_cursor_position().error(), std::errc::operation_not_supported);
}

}  // namespace
}  // namespace ow::tui
