#include "tui_kit/escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ow::tui::escape {
namespace {

struct BytesRow {
  const char* name;
  std::string actual;
  std::string_view expected;
};

TEST(Escape, ModeAndCursorSequencesAreByteExact) {
  const BytesRow rows[] = {
      {"hide cursor", std::string(kHideCursor), "\x1b[?25l"},
      {"show cursor", std::string(kShowCursor), "\x1b[?25h"},
      {"clear all", std::string(kClearAll), "\x1b[2J"},
      {"enter alternate screen", std::string(kEnterAlternateScreen), "\x1b[?1049h"},
      {"leave alternate screen", std::string(kLeaveAlternateScreen), "\x1b[?1049l"},
      {"mouse on", std::string(kEnableMouseCapture), "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"},
      {"mouse off", std::string(kDisableMouseCapture), "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"},
      {"paste on", std::string(kEnableBracketedPaste), "\x1b[?2004h"},
      {"paste off", std::string(kDisableBracketedPaste), "\x1b[?2004l"},
      {"push keyboard flags", std::string(kPushKeyboardFlags), "\x1b[>7u"},
      {"push keyboard flags built", push_keyboard_flags(kKeyboardFlags), "\x1b[>7u"},
      {"push other flags", push_keyboard_flags(31), "\x1b[>31u"},
      {"pop keyboard flags", std::string(kPopKeyboardFlags), "\x1b[<1u"},
      {"begin synchronized update", std::string(kBeginSynchronizedUpdate), "\x1b[?2026h"},
      {"end synchronized update", std::string(kEndSynchronizedUpdate), "\x1b[?2026l"},
      {"bell", std::string(kBell), "\x07"},
      {"background query", std::string(kBackgroundColorQuery), "\x1b]11;?\x1b\\"},
      {"device attributes", std::string(kPrimaryDeviceAttributesQuery), "\x1b[c"},
      {"cursor at the origin", cursor_position({0, 0}), "\x1b[1;1H"},
      {"cursor: row first, both 1-based", cursor_position({9, 4}), "\x1b[5;10H"},
      {"cursor at the largest position", cursor_position({65535, 65535}), "\x1b[65536;65536H"},
  };
  for (const BytesRow& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(Escape, PassthroughFollowsTmuxThenScreen) {
  struct Row {
    std::optional<std::string_view> tmux;
    std::optional<std::string_view> sty;
    Passthrough expected;
  };
  const Row rows[] = {
      {std::nullopt, std::nullopt, Passthrough::None},
      {"/tmp/tmux-0/default,1,0", std::nullopt, Passthrough::Tmux},
      {std::nullopt, "123.pts-0.host", Passthrough::Screen},
      {"/tmp/tmux-0/default,1,0", "123.pts-0.host", Passthrough::Tmux},
      {"", "123.pts-0.host", Passthrough::Screen},
      {"", "", Passthrough::None},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(passthrough_for(row.tmux, row.sty), row.expected)
        << row.tmux.value_or("(unset)") << " / " << row.sty.value_or("(unset)");
  }
}

TEST(Escape, WindowTitleInEachForm) {
  const BytesRow rows[] = {
      {"plain", *window_title("█ ostrawind", Passthrough::None), "\x1b]0;\xe2\x96\x88 ostrawind\x07"},
      {"tmux doubles the ESC of the inner sequence", *window_title("a b", Passthrough::Tmux),
       "\x1bPtmux;\x1b\x1b]0;a b\x07\x1b\\"},
      {"GNU screen", *window_title("a b", Passthrough::Screen), "\x1bka b\x1b\\"},
      {"clear, plain", clear_window_title(Passthrough::None), "\x1b]0;\x07"},
      {"clear, tmux", clear_window_title(Passthrough::Tmux), "\x1bPtmux;\x1b\x1b]0;\x07\x1b\\"},
      {"clear, screen", clear_window_title(Passthrough::Screen), "\x1bk\x1b\\"},
      {"the empty title is the clear", *window_title("", Passthrough::None), "\x1b]0;\x07"},
  };
  for (const BytesRow& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(Escape, WindowTitleRefusesControlBytesC1AndInvalidUtf8) {
  const std::string_view refused[] = {
      "a\x1b]0;evil\x07",  // ESC
      "a\tb",              // TAB
      "a\nb",
      std::string_view("a\0b", 3),
      "a\x7f",
      "a\u009c",  // C1 string terminator
      "a\u0080",
      "a\u009f",
      "a\xff",       // not UTF-8
      "a\xc3",       // cut sequence
      "a\xed\xa0\x80",  // surrogate
  };
  for (const std::string_view title : refused) {
    for (const Passthrough passthrough : {Passthrough::None, Passthrough::Tmux, Passthrough::Screen}) {
      const auto result = window_title(title, passthrough);
      ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(std::string(title));
      EXPECT_EQ(result.error().display(), "terminal title contains control bytes");
    }
  }
  // The first code points past C1 are fine.
  EXPECT_TRUE(window_title("\u00a0\u00e9", Passthrough::None).has_value());
}

TEST(Escape, ProgramStatusWrapsThePayload) {
  EXPECT_EQ(program_status("state=blocked:kind=question:app=ostrawind:msg=cGxhbiByZXZpZXc="),
            "\x1b]7501;state=blocked:kind=question:app=ostrawind:msg=cGxhbiByZXZpZXc=\x1b\\");
}

TEST(Escape, LinkOpenerAndCloser) {
  EXPECT_EQ(link_opener(0, "https://example.com/a"), "\x1b]8;id=L0;https://example.com/a\x1b\\");
  EXPECT_EQ(link_opener(4294967295u, "http://x"), "\x1b]8;id=L4294967295;http://x\x1b\\");
  EXPECT_EQ(kLinkCloser, "\x1b]8;;\x1b\\");
  EXPECT_EQ(kLinkCloser.size(), 7u);
}

TEST(Escape, LinkUrlEncoding) {
  struct Row {
    const char* name;
    std::string_view url;
    std::string_view encoded;
  };
  const Row rows[] = {
      {"the copied set", "aZ09!#$&'()*+,-./:;=?@[]_~", "aZ09!#$&'()*+,-./:;=?@[]_~"},
      {"space", "https://x/a b", "https://x/a%20b"},
      {"an escape is kept", "https://x/%41", "https://x/%41"},
      {"an escape keeps its lower case", "https://x/%e9%Ab", "https://x/%e9%Ab"},
      {"a percent sign and one hex digit at the end", "https://x/%4", "https://x/%254"},
      {"a lone percent sign at the end", "https://x/%", "https://x/%25"},
      {"a percent sign before non-hex", "https://x/%zz", "https://x/%25zz"},
      {"quote, angle brackets, backslash", "\"<>\\", "%22%3C%3E%5C"},
      {"caret, grave accent, braces, bar", "^`{}|", "%5E%60%7B%7D%7C"},
      {"control bytes", std::string_view("\x1b\x07\0\x7f", 4), "%1B%07%00%7F"},
      {"every byte of a non-ASCII character", "é中", "%C3%A9%E4%B8%AD"},
      {"invalid UTF-8 bytes", "\xff\xc2", "%FF%C2"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(encode_link_url(row.url), row.encoded) << row.name;
}

TEST(Escape, ClipboardCopyInEachForm) {
  // "hi\x1b" in base64 is "aGkb".
  const BytesRow rows[] = {
      {"plain", clipboard_copy("hi\x1b", Passthrough::None), "\x1b]52;c;aGkb\x07"},
      {"tmux", clipboard_copy("hi\x1b", Passthrough::Tmux), "\x1bPtmux;\x1b\x1b]52;c;aGkb\x07\x1b\\"},
      {"screen", clipboard_copy("hi\x1b", Passthrough::Screen), "\x1bP\x1b\x1b]52;c;aGkb\x07\x1b\\"},
      {"empty text", clipboard_copy("", Passthrough::None), "\x1b]52;c;\x07"},
      {"padding", clipboard_copy("a", Passthrough::None), "\x1b]52;c;YQ==\x07"},
  };
  for (const BytesRow& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
  // A text of "?" is still a copy, never the read query.
  EXPECT_EQ(clipboard_copy("?", Passthrough::None), "\x1b]52;c;Pw==\x07");
}

}  // namespace
}  // namespace ow::tui::escape
