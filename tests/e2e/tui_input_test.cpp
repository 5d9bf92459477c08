// Terminal input end to end: the demo program reads its terminal with the toolkit's event
// reader and prints every event as one line. On a pty the test types raw bytes, answers the
// background query and resizes the window; in tmux it clicks, types and pastes as tmux does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <regex>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "pty.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

PtyOptions demo_input(std::vector<std::string> argv = {OW_TUI_DEMO, "input"}) {
  PtyOptions options;
  options.argv = std::move(argv);
  options.columns = 80;
  options.rows = 24;
  return options;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// The lines in this order, each after the one before.
void expect_in_order(const std::string& recording, const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (const std::string& line : lines) {
    const std::size_t at = recording.find(line + "\r\n", from);
    ASSERT_NE(at, std::string::npos) << "missing after offset " << from << ": " << line << "\nrecording:\n" << recording;
    from = at + line.size();
  }
}

// The "fd0 flags before=.. during=.. after=.." line, as three numbers.
std::vector<unsigned> fd0_flags(const std::string& recording) {
  std::smatch m;
  const std::regex line("fd0 flags before=([0-9a-f]+) during=([0-9a-f]+) after=([0-9a-f]+)");
  if (!std::regex_search(recording, m, line)) return {};
  return {static_cast<unsigned>(std::stoul(m[1], nullptr, 16)), static_cast<unsigned>(std::stoul(m[2], nullptr, 16)),
          static_cast<unsigned>(std::stoul(m[3], nullptr, 16))};
}

void expect_fd0_untouched(const std::string& recording) {
  const std::vector<unsigned> flags = fd0_flags(recording);
  ASSERT_EQ(flags.size(), 3u) << recording;
  EXPECT_EQ(flags[1], flags[0]);
  EXPECT_EQ(flags[2], flags[0]);
  EXPECT_EQ(flags[0] & O_NONBLOCK, 0u);
}

void expect_clean_exit(PtyProcess& pty) {
  const std::optional<int> status = pty.wait();
  ASSERT_TRUE(status.has_value()) << pty.recording();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pty.recording();
}

TEST(InputOnAPty, DecodesWhatTheTerminalSendsAndLeavesStandardInputsFlagsAlone) {
  PtyProcess pty(demo_input());
  // A key typed while the background query waits belongs to the first reader.
  ASSERT_TRUE(pty.read_until_contains("\x1b[c"));
  pty.send("x\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62;22c");
  ASSERT_TRUE(pty.read_until_contains("ready own-description=yes reader-nonblocking=yes\r\n"));

  pty.send("\x1b[121;6u");
  pty.send("\x1b[121:89;6u");
  pty.send("\x1b[13;2u");
  pty.send("\x1b[Z");
  pty.send("\x1b[1;6R");
  pty.send("\x1b[97;1:3u");
  pty.send("\x1b[57399u");
  pty.send("\x1b[<0;10;5M\x1b[<0;10;5m\x1b[<64;1;1M\x1b[<35;3;3M");
  pty.send("\x1b[200~pasted \x1b text\x1b[201~");
  pty.send("\x1b]0;unasked\x07");
  pty.send("\x1b[I");
  ASSERT_TRUE(pty.read_until_contains("event: focus gained\r\n"));
  pty.send("\x03");
  expect_clean_exit(pty);

  expect_in_order(pty.recording(), {
                                       "event: key Char('x')",
                                       "event: key Char('y') ctrl+shift",
                                       "event: key Char('Y') ctrl+shift",
                                       "event: key Enter shift",
                                       "event: key BackTab shift",
                                       "event: key F(3) ctrl+shift",
                                       "event: key Char('a') release",
                                       "event: key Char('0') keypad",
                                       "event: mouse down(left) 9,4",
                                       "event: mouse up(left) 9,4",
                                       "event: mouse scroll-up 0,0",
                                       "event: mouse moved 2,2",
                                       "event: paste \"pasted \\x1b text\"",
                                       "event: focus gained",
                                       "bye",
                                   });
  EXPECT_EQ(count(pty.recording(), "event: "), 14u) << pty.recording();
  expect_fd0_untouched(pty.recording());
}

TEST(InputOnAPty, WithoutDevTtyStandardInputIsReadAndKeepsBlocking) {
  // A session of its own has no controlling terminal, so /dev/tty cannot be opened; the pty
  // is still its standard input.
  PtyProcess pty(demo_input({"/usr/bin/setsid", "-w", OW_TUI_DEMO, "input"}));
  ASSERT_TRUE(pty.read_until_contains("ready own-description=no reader-nonblocking=no\r\n")) << pty.recording();
  pty.send("k");
  pty.send("\x1b[A");
  ASSERT_TRUE(pty.read_until_contains("event: key Up\r\n")) << pty.recording();
  pty.send("\x03");
  expect_clean_exit(pty);
  expect_in_order(pty.recording(), {"event: key Char('k')", "event: key Up", "bye"});
  expect_fd0_untouched(pty.recording());
}

TEST(InputOnAPty, AWindowChangeGivesOneResizeWithTheNewSize) {
  PtyProcess pty(demo_input());
  ASSERT_TRUE(pty.read_until_contains("ready "));
  pty.resize(100, 30);
  ASSERT_TRUE(pty.read_until_contains("event: resize 100x30\r\n")) << pty.recording();
  pty.send("q\x03");
  expect_clean_exit(pty);
  EXPECT_EQ(count(pty.recording(), "event: resize"), 1u) << pty.recording();
  expect_in_order(pty.recording(), {"event: resize 100x30", "event: key Char('q')", "bye"});
}

bool have_tmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

TEST(InputInTmux, ClicksTypingAndPastesArriveAsTmuxSendsThem) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  TmuxSession tmux({.command = {OW_TUI_DEMO, "input"}});
  ASSERT_TRUE(tmux.wait_for(std::regex("ready own-description=yes")));

  tmux.send_bytes("\x1b[<0;10;5M");
  EXPECT_TRUE(tmux.wait_for(std::regex("event: mouse down\\(left\\) 9,4")));

  tmux.send_literal("héllo");
  EXPECT_TRUE(tmux.wait_for(std::regex("event: key Char\\('o'\\)")));

  tmux.paste("one\ntwo");
  EXPECT_TRUE(tmux.wait_for(std::regex("event: paste \"one.*two\"")));

  tmux.send_keys({"C-c"});
  ASSERT_TRUE(tmux.wait_for(std::regex("bye")));
  const std::string screen = tmux.screen();
  EXPECT_EQ(count(screen, "event: key Char("), 5u) << screen;
  for (const char* c : {"h", "é", "l", "o"}) {
    EXPECT_NE(screen.find(std::string("event: key Char('") + c + "')"), std::string::npos) << c << "\n" << screen;
  }
  EXPECT_EQ(count(screen, "event: paste "), 1u) << screen;
  EXPECT_EQ(count(screen, "event: "), 7u) << screen;
}

}  // namespace
}  // namespace ow::e2e
