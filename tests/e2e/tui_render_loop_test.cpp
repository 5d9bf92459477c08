// The render loop on a real pseudo-terminal: a test-only program enters the terminal
// lifecycle and runs the loop; the recording holds every byte it wrote, and `stty -a` tells
// whether the terminal was given back, after a quit and after each kind of crash.
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "pty.hpp"

namespace ow::e2e {
namespace {

constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view kFrameOpen = "\x1b[?2026h\x1b[?25l";
constexpr std::string_view kFrameClose = "\x1b[?25h\x1b[?2026l";

PtyOptions loop_demo(const char* mode, std::uint16_t columns = 20, std::uint16_t rows = 5) {
  PtyOptions options;
  options.argv = {OW_TUI_LOOP_DEMO, mode};
  options.columns = columns;
  options.rows = rows;
  return options;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Resident set size of a live process, in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

void expect_sane(PtyProcess& pty, const char* what) {
  const termios t = pty.settings();
  EXPECT_NE(t.c_lflag & ICANON, 0u) << what << ": icanon";
  EXPECT_NE(t.c_lflag & ECHO, 0u) << what << ": echo";
}

TEST(RenderLoopOnAPty, EntersDrawsInsideABracketAndRestoresInReverse) {
  PtyProcess pty(loop_demo("run"));
  ASSERT_TRUE(pty.read_until_contains(kFrameClose)) << ::testing::PrintToString(pty.recording());
  const std::string enter = std::string("\x1b[>7u") + "\x1b[?1049h" + std::string(kMouseOn) + "\x1b[?2004h";
  const std::string& rec = pty.recording();
  const std::size_t entered = rec.find(enter);
  ASSERT_NE(entered, std::string::npos) << ::testing::PrintToString(rec);
  const std::size_t frame = rec.find(kFrameOpen, entered);
  ASSERT_NE(frame, std::string::npos);
  // The frame: cells, then the cursor move, then show and end of the update.
  const std::string_view first_frame = std::string_view(rec).substr(frame);
  EXPECT_NE(first_frame.find("ready"), std::string_view::npos);
  EXPECT_NE(first_frame.find("\x1b[2;1H\x1b[?25h\x1b[?2026l"), std::string_view::npos)
      << ::testing::PrintToString(std::string(first_frame));

  pty.send("ab");
  ASSERT_TRUE(pty.read_until_contains("\x1b[2;3H\x1b[?25h\x1b[?2026l"));
  pty.send("q");
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ::testing::PrintToString(pty.recording());
  const std::string leave = std::string("\x1b[?2004l") + "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l" +
                            "\x1b[?1049l" + "\x1b[<1u" + "\x1b[?25h";
  EXPECT_TRUE(pty.recording().ends_with(leave)) << ::testing::PrintToString(pty.recording());
  expect_sane(pty, "quit");
}

TEST(RenderLoopOnAPty, InsideTmuxTheAlternateScreenIsNotEntered) {
  PtyOptions options = loop_demo("run");
  options.env.push_back("TMUX=/tmp/tmux-0/default,1,0");
  PtyProcess pty(options);
  ASSERT_TRUE(pty.read_until_contains(kFrameClose));
  pty.send("q");
  ASSERT_TRUE(pty.wait());
  EXPECT_EQ(pty.recording().find("\x1b[?1049h"), std::string::npos);
}

// With no input only the ticker can bring frames (no cell changes, so each is the cursor move
// and show alone); a ticker task that dies takes the process down with it.
TEST(RenderLoopOnAPty, TheTickerKeepsFramesComingWithoutInput) {
  PtyProcess pty(loop_demo("ticks"));
  ASSERT_TRUE(pty.read_until([](const std::string& r) { return count(r, "\x1b[2;1H\x1b[?25h") >= 5; }))
      << ::testing::PrintToString(pty.recording());
  pty.send("q");
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(RenderLoopOnAPty, ACrashGivesTheTerminalBackWithTheCursorShown) {
  struct Row {
    const char* mode;
    int signal;
  };
  for (const Row row : {Row{"segv", SIGSEGV}, Row{"throw", SIGABRT}, Row{"abort", SIGABRT}}) {
    PtyProcess pty(loop_demo(row.mode));
    ASSERT_TRUE(pty.read_until_contains(kFrameClose)) << row.mode;
    const std::size_t before = pty.recording().size();
    pty.send("x");
    const std::optional<int> status = pty.wait();
    ASSERT_TRUE(status) << row.mode;
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == row.signal) << row.mode << ": " << *status;
    const std::string_view after = std::string_view(pty.recording()).substr(before);
    EXPECT_NE(after.find("\x1b[?1049l"), std::string_view::npos) << row.mode << ::testing::PrintToString(std::string(after));
    // The previous terminate handler may print its message after the restore.
    EXPECT_NE(after.find("\x1b[?1049l\x1b[<1u\x1b[?25h"), std::string_view::npos) << row.mode;
    expect_sane(pty, row.mode);
  }
}

TEST(RenderLoopOnAPty, TinyWindowsDrawFrames) {
  for (const auto& [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{10, 3}, {1, 1}}) {
    PtyProcess pty(loop_demo("run", columns, rows));
    ASSERT_TRUE(pty.read_until_contains(kFrameClose)) << columns << "x" << rows;
    pty.send("q");
    const std::optional<int> status = pty.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << columns << "x" << rows << ": "
                                                                 << ::testing::PrintToString(pty.recording());
  }
}

TEST(RenderLoopOnAPty, AResizeStormLeavesItResponsiveAndTheLastFrameMatchesTheLastSize) {
  PtyProcess pty(loop_demo("run", 40, 10));
  ASSERT_TRUE(pty.read_until_contains(kFrameClose));
  // A warm-up storm first, so the buffers have grown to the largest size once.
  for (int i = 0; i < 100; ++i) pty.resize(static_cast<std::uint16_t>(20 + i % 40), static_cast<std::uint16_t>(5 + i % 10));
  const std::size_t warm = pty.recording().size();
  pty.resize(41, 10);
  ASSERT_TRUE(pty.read_until([warm](const std::string& r) { return r.find("41x10", warm) != std::string::npos; }));
  const long before = rss_kib(pty.pid());
  for (int i = 0; i < 1000; ++i) {
    pty.resize(static_cast<std::uint16_t>(20 + i % 40), static_cast<std::uint16_t>(5 + i % 10));
  }
  pty.resize(33, 7);
  ASSERT_TRUE(pty.read_until_contains("33x7")) << "the last frame shows the last size";
  const long after = rss_kib(pty.pid());
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 2048) << "RSS " << before << " KiB before, " << after << " KiB after";
  pty.send("q");
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string& rec = pty.recording();
  EXPECT_EQ(count(rec, "\x1b[>7u"), count(rec, "\x1b[<1u")) << "every pop has its push";
  expect_sane(pty, "storm");
}

TEST(RenderLoopOnAPty, DumbTerminalIsRefusedBeforeAnyByte) {
  PtyOptions options = loop_demo("run");
  options.env = {"PATH=/usr/bin:/bin", "TERM=dumb", "LANG=C.UTF-8"};
  PtyProcess pty(options);
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
  // Only the message on standard output (the pty turns its newline into CR LF).
  EXPECT_EQ(pty.recording(), "stage-1 capability failure: terminal does not support 256 colors\r\n");
}

}  // namespace
}  // namespace ow::e2e
