// The terminal toolkit on a real pseudo-terminal: the demo program enters the terminal's modes,
// draws a frame with the real backend on standard error and leaves; the recording holds every
// byte it wrote, and `stty -a` tells whether the terminal was given back. Also the background
// query, with the test answering as the terminal.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "pty.hpp"
#include "tui_kit/emergency.hpp"
#include "tui_kit/escape.hpp"

namespace ow::e2e {
namespace {

namespace escape = tui::escape;

constexpr std::string_view kEnter =
    "\x1b[>7u"
    "\x1b[?1049h"
    "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h"
    "\x1b[?2004h";
// The demo's frame on a 20 x 5 terminal: the first frame clears, then the red bold text at
// (1, 1) with its one cursor move, the closing reset, and the cursor shown at (1, 2).
constexpr std::string_view kFrame =
    "\x1b[2J"
    "\x1b[2;2H\x1b[1m\x1b[38;5;1;49mostrawind 中\x1b[0m"
    "\x1b[?25h\x1b[3;2H";
constexpr std::string_view kLeave =
    "\x1b[?2004l"
    "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l"
    "\x1b[?1049l"
    "\x1b[<1u"
    "\x1b[?25h";

PtyOptions demo(const char* mode) {
  PtyOptions options;
  options.argv = {OW_TUI_DEMO, mode};
  options.columns = 20;
  options.rows = 5;
  return options;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

void expect_sane_terminal(const PtyProcess& pty) {
  const std::string stty = stty_all(pty.slave_path());
  EXPECT_TRUE(stty_has(stty, "icanon")) << stty;
  EXPECT_TRUE(stty_has(stty, "echo")) << stty;
  EXPECT_TRUE(stty_has(stty, "opost")) << stty;
}

TEST(TerminalOnAPty, EntersDrawsAndLeavesInReverseOrder) {
  PtyProcess pty(demo("frame"));
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status.has_value()) << "the demo did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << pty.recording();
  EXPECT_EQ(pty.recording(), std::string(kEnter) + std::string(kFrame) + std::string(kLeave));
  expect_sane_terminal(pty);
}

TEST(TerminalOnAPty, ACrashGivesTheTerminalBackOnce) {
  struct Row {
    const char* mode;
    int signal;
  };
  for (const Row row : {Row{"segv", SIGSEGV}, Row{"terminate", SIGABRT}}) {
    PtyProcess pty(demo(row.mode));
    const std::optional<int> status = pty.wait();
    ASSERT_TRUE(status.has_value()) << row.mode << ": the demo did not end";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal) << row.mode << ": status " << *status;
    const std::string& recording = pty.recording();
    const std::string before = std::string(kEnter) + std::string(kFrame);
    ASSERT_TRUE(recording.starts_with(before)) << row.mode << ": " << recording;
    const std::string_view after = std::string_view(recording).substr(before.size());
    // The title clear in front, then the restore, once.
    const std::string restore = escape::clear_window_title(escape::Passthrough::None) +
                                std::string(tui::kEmergencyRestoreBytes);
    EXPECT_TRUE(after.starts_with(restore)) << row.mode << ": " << ::testing::PrintToString(std::string(after));
    EXPECT_EQ(count(after, tui::kEmergencyRestoreBytes), 1u) << row.mode;
    EXPECT_EQ(count(after, escape::kShowCursor), 1u) << row.mode;
    expect_sane_terminal(pty);
  }
}

TEST(TerminalOnAPty, TheEmergencyTitleClearFollowsTheMultiplexer) {
  PtyOptions options = demo("segv");
  options.env.push_back("TMUX=/tmp/tmux-0/default,1,0");
  PtyProcess pty(options);
  ASSERT_TRUE(pty.wait().has_value());
  EXPECT_NE(pty.recording().find("\x1bPtmux;\x1b\x1b]0;\x07\x1b\\" + std::string(tui::kEmergencyRestoreBytes)),
            std::string::npos)
      << ::testing::PrintToString(pty.recording());
}

std::string hex(std::string_view bytes) {
  std::string out;
  char pair[3];
  for (const char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
    out += pair;
  }
  return out;
}

TEST(BackgroundQuery, TheTestAnswersAsTheTerminal) {
  const std::string query = std::string(escape::kBackgroundColorQuery) + std::string(escape::kPrimaryDeviceAttributesQuery);
  struct Row {
    const char* name;
    std::string reply;  // empty: the terminal stays silent
    std::string expected;
  };
  const Row rows[] = {
      {"white", "\x1b]11;rgb:ffff/ffff/ffff\x1b\\\x1b[?62;22c", "background=light other= failure="},
      {"black", "\x1b]11;rgb:0000/0000/0000\x07\x1b[?62;22c", "background=dark other= failure="},
      {"only the device attributes", "\x1b[?6c",
       "background=dark other= failure=the terminal did not report its background colour"},
      {"silence until the deadline", "", "background=dark other= failure=no reply before the deadline"},
      {"typing before the reply is handed back", "ab\x1b]11;rgb:ffff/ffff/ffff\x07\x1b[?6c",
       "background=light other=" + hex("ab") + " failure="},
      {"a malformed colour", "\x1b]11;rgb:zz/zz/zz\x07\x1b[?6c",
       "background=dark other= failure=malformed background colour reply"},
  };
  for (const Row& row : rows) {
    PtyProcess pty(demo("background"));
    ASSERT_TRUE(pty.read_until_contains(query)) << row.name << ": " << ::testing::PrintToString(pty.recording());
    if (!row.reply.empty()) pty.send(row.reply);
    ASSERT_TRUE(pty.wait().has_value()) << row.name;
    EXPECT_NE(pty.recording().find(row.expected + "\r\n"), std::string::npos)
        << row.name << ": " << ::testing::PrintToString(pty.recording());
  }
}

}  // namespace
}  // namespace ow::e2e
