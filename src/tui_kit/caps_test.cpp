#include "tui_kit/caps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::tui {
namespace {

TEST(ColorSupport, DetectedFromTheEnvironment) {
  struct Row {
    const char* name;
    ColorEnvironment env;
    bool tty;
    ColorSupport expected;
  };
  const Row rows[] = {
      {"xterm-256color on a terminal", {.term = "xterm-256color"}, true, ColorSupport::Ansi256},
      {"xterm", {.term = "xterm"}, true, ColorSupport::Basic},
      {"TERM unset", {}, true, ColorSupport::Basic},
      {"dumb", {.term = "dumb"}, true, ColorSupport::None},
      {"not a terminal", {.term = "xterm-256color"}, false, ColorSupport::None},
      {"COLORTERM truecolor", {.term = "xterm", .colorterm = "truecolor"}, true, ColorSupport::TrueColor},
      {"COLORTERM 24bit", {.term = "xterm-256color", .colorterm = "24bit"}, true, ColorSupport::TrueColor},
      {"COLORTERM is exact", {.term = "xterm", .colorterm = "TrueColor"}, true, ColorSupport::Basic},
      {"COLORTERM on dumb", {.term = "dumb", .colorterm = "truecolor"}, true, ColorSupport::None},
      {"iTerm", {.term = "xterm", .term_program = "iTerm.app"}, true, ColorSupport::TrueColor},
      {"WezTerm", {.term = "xterm", .term_program = "WezTerm"}, true, ColorSupport::TrueColor},
      {"vscode", {.term = "xterm", .term_program = "vscode"}, true, ColorSupport::TrueColor},
      {"ghostty", {.term = "xterm", .term_program = "ghostty"}, true, ColorSupport::TrueColor},
      {"another program", {.term = "xterm", .term_program = "Apple_Terminal"}, true, ColorSupport::Basic},
      {"a direct TERM", {.term = "xterm-direct"}, true, ColorSupport::TrueColor},
      {"256color must end the name", {.term = "xterm-256color-italic"}, true, ColorSupport::Basic},
      {"FORCE_COLOR 0", {.force_color = "0", .term = "xterm-256color"}, true, ColorSupport::None},
      {"FORCE_COLOR empty", {.force_color = "", .term = "xterm-256color"}, true, ColorSupport::Basic},
      {"FORCE_COLOR 1 off a terminal", {.force_color = "1"}, false, ColorSupport::Basic},
      {"FORCE_COLOR 2", {.force_color = "2", .term = "dumb"}, false, ColorSupport::Ansi256},
      {"FORCE_COLOR 3", {.force_color = "3"}, false, ColorSupport::TrueColor},
      {"FORCE_COLOR 9", {.force_color = "9"}, false, ColorSupport::TrueColor},
      {"FORCE_COLOR true", {.force_color = "true"}, false, ColorSupport::Basic},
      {"FORCE_COLOR false", {.force_color = "false", .colorterm = "truecolor"}, true, ColorSupport::None},
      {"FORCE_COLOR other text", {.force_color = "yes"}, false, ColorSupport::Basic},
      {"FORCE_COLOR 00", {.force_color = "00", .term = "xterm-256color"}, true, ColorSupport::None},
      {"FORCE_COLOR huge", {.force_color = "99999999999999999999"}, false, ColorSupport::TrueColor},
      {"FORCE_COLOR wins over CLICOLOR_FORCE", {.force_color = "0", .clicolor_force = "1"}, true, ColorSupport::None},
      {"CLICOLOR_FORCE off a terminal", {.clicolor_force = "1", .term = "xterm"}, false, ColorSupport::Basic},
      {"CLICOLOR_FORCE keeps what TERM declares", {.clicolor_force = "1", .term = "xterm-256color"}, false,
       ColorSupport::Ansi256},
      {"CLICOLOR_FORCE on dumb", {.clicolor_force = "1", .term = "dumb"}, true, ColorSupport::Basic},
      {"CLICOLOR_FORCE 0", {.clicolor_force = "0", .term = "xterm"}, false, ColorSupport::None},
      {"CLICOLOR_FORCE empty", {.clicolor_force = "", .term = "xterm"}, false, ColorSupport::None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(to_string(detect_color_support(row.env, row.tty)), std::string(to_string(row.expected))) << row.name;
  }
}

TEST(ColorSupport, TerminfoColoursOfRealEntries) {
  struct Row {
    std::string term;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {"xterm-256color", 256},
      {"xterm", 8},
      {"dumb", std::nullopt},  // loads, has no colours
      {"no-such-terminal-here", std::nullopt},
      {"", std::nullopt},
      {"../xterm", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(terminfo_max_colors(row.term), row.expected) << row.term;
  // The state of the library is left as it was: asking again gives the same.
  EXPECT_EQ(terminfo_max_colors("xterm-256color"), 256);
}

TEST(Background, ParsedFromTheColourReply) {
  struct Row {
    std::string_view reply;
    std::optional<Background> expected;
  };
  const Row rows[] = {
      {"rgb:ffff/ffff/ffff", Background::Light},
      {"rgb:0000/0000/0000", Background::Dark},
      {"rgb:f/f/f", Background::Light},
      {"rgb:ff/ff/ff", Background::Light},
      {"rgb:fff/fff/fff", Background::Light},
      {"rgb:FFFF/FFFF/FFFF", Background::Light},
      {"rgb:1e1e/1e1e/2e2e", Background::Dark},   // a dark theme
      {"rgb:fdfd/f6f6/e3e3", Background::Light},  // a light one
      {"rgb:0000/ffff/0000", Background::Light},  // green weighs most
      {"rgb:ffff/0000/ffff", Background::Dark},
      {"rgb:8000/8000/8000", Background::Light},  // just above one half
      {"rgb:7fff/7fff/7fff", Background::Dark},
      {"rgb:zz/zz/zz", std::nullopt},
      {"rgb:fffff/0/0", std::nullopt},
      {"rgb:ff/ff", std::nullopt},
      {"rgb:ff/ff/ff/ff", std::nullopt},
      {"rgb://", std::nullopt},
      {"rgba:ffff/ffff/ffff/ffff", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_background_color(row.reply), row.expected) << row.reply;
}

TEST(Background, ScannerSeparatesRepliesFromOtherInput) {
  struct Row {
    const char* name;
    std::vector<std::string_view> reads;
    bool done;
    std::optional<std::string> color;
    std::string other;
  };
  const Row rows[] = {
      {"colour with ST, then DA1", {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c"}, true, "rgb:ffff/ffff/ffff", ""},
      {"colour with BEL", {"\x1b]11;rgb:0/0/0\x07\x1b[?1;2c"}, true, "rgb:0/0/0", ""},
      {"only DA1", {"\x1b[?6c"}, true, std::nullopt, ""},
      {"typing before, between and after",
       {"ab\x1b]11;rgb:0/0/0\x07", "c\x1b[?6c", "d"},
       true,
       "rgb:0/0/0",
       "abcd"},
      {"bytes after DA1 in the same read", {"\x1b[?6cxy\x1b[A"}, true, std::nullopt, "xy\x1b[A"},
      {"split inside every part",
       {"\x1b", "]1", "1;rgb:ff", "/ff/ff\x1b", "\\", "\x1b[", "?6", "2c"},
       true,
       "rgb:ff/ff/ff",
       ""},
      {"an arrow key is other input", {"\x1b[A\x1b[?6c"}, true, std::nullopt, "\x1b[A"},
      {"another private reply is other input", {"\x1b[?7u\x1b[?6c"}, true, std::nullopt, "\x1b[?7u"},
      {"silence", {}, false, std::nullopt, ""},
      {"a reply cut by the deadline goes to the decoder", {"\x1b]11;rgb:ff"}, false, std::nullopt, "\x1b]11;rgb:ff"},
      {"a lone ESC at the deadline", {"q\x1b"}, false, std::nullopt, "q\x1b"},
      {"a colour cut short by another sequence", {"\x1b]11;rgb:f\x1b[?6c"}, true, "rgb:f", ""},
  };
  for (const Row& row : rows) {
    BackgroundReplyScanner scanner;
    for (const std::string_view read : row.reads) scanner.feed(read);
    scanner.finish();
    EXPECT_EQ(scanner.done(), row.done) << row.name;
    EXPECT_EQ(scanner.color_reply(), row.color) << row.name;
    EXPECT_EQ(scanner.other_input(), row.other) << row.name;
  }
}

TEST(Background, AnEndlessReplyIsNotKeptForever) {
  BackgroundReplyScanner scanner;
  std::string flood = "\x1b]11;";
  flood.append(100'000, 'x');
  scanner.feed(flood);
  scanner.feed("\x1b[?6c");
  EXPECT_TRUE(scanner.done());
  EXPECT_FALSE(scanner.color_reply().has_value());
  EXPECT_EQ(scanner.other_input(), flood);
}

}  // namespace
}  // namespace ow::tui
