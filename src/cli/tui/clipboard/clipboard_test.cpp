#include "cli/tui/clipboard/clipboard.hpp"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace ow::cli::tui {
namespace {

using O = ClipboardWriteOutcome;

class FakeDesktop final : public core::SystemClipboard {
 public:
  struct Handle final : core::ClipboardHandle {
    FakeDesktop* owner;
    explicit Handle(FakeDesktop* o) : owner(o) {}
    std::expected<void, core::ClipboardFailure> set_text(std::string_view text) override {
      if (owner->fail) return std::unexpected(core::ClipboardFailure{core::ClipboardFailure::Kind::Unknown, "no display"});
      owner->texts.emplace_back(text);
      return {};
    }
  };
  std::expected<std::unique_ptr<core::ClipboardHandle>, core::ClipboardFailure> open() override {
    return std::make_unique<Handle>(this);
  }
  std::vector<std::string> texts;
  bool fail = false;
};

// A real pseudo-terminal: what the program writes to the slave is read back from the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

ClipboardEnvironment terminal_env() {
  ClipboardEnvironment env;
  env.stderr_is_terminal = true;
  return env;
}

TEST(ClipboardCopy, EscapeFormsOnARealTerminal) {
  const std::string b64 = "aGkb";  // base64 of "hi" ESC
  struct Row {
    const char* name;
    std::optional<std::string> tmux, sty;
    std::string bytes;
    ClipboardTransport transport;
    std::string status;
  };
  const std::string osc = "\x1b]52;c;" + b64 + "\a";
  const std::string doubled = "\x1b\x1b]52;c;" + b64 + "\a";
  const std::vector<Row> rows = {
      {"plain", std::nullopt, std::nullopt, osc, ClipboardTransport::plain, "Copied 3 bytes via OSC-52."},
      {"empty TMUX is not tmux", std::string(), std::nullopt, osc, ClipboardTransport::plain,
       "Copied 3 bytes via OSC-52."},
      {"screen", std::nullopt, std::string("1.pts"), "\x1bP" + doubled + "\x1b\\", ClipboardTransport::screen_wrapped,
       "Copied 3 bytes via screen-wrapped OSC-52."},
      {"tmux wins over screen", std::string("/tmp/t,1,0"), std::string("1.pts"), "\x1bPtmux;" + doubled + "\x1b\\",
       ClipboardTransport::tmux_wrapped,
       "Copied 3 bytes via tmux-wrapped OSC-52. Check tmux set-clipboard/passthrough settings."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pty pty;
    FakeDesktop desktop;
    ClipboardEnvironment env = terminal_env();
    env.tmux = row.tmux;
    env.sty = row.sty;
    const O outcome = copy_text_to_clipboard("hi\x1b", 100, env, pty.slave, desktop);
    EXPECT_EQ(pty.drain(), row.bytes);
    const auto* sent = std::get_if<O::SentByEscape>(&outcome.v);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->transport, row.transport);
    EXPECT_EQ(clipboard_status_text(outcome), row.status);
    EXPECT_TRUE(reports_confirmed_copy(outcome));
    EXPECT_TRUE(desktop.texts.empty());
  }
}

TEST(ClipboardCopy, TheCapIsInclusiveAndNothingIsWrittenOverIt) {
  Pty pty;
  FakeDesktop desktop;
  EXPECT_TRUE(std::holds_alternative<O::SentByEscape>(copy_text_to_clipboard("abcd", 4, terminal_env(), pty.slave, desktop).v));
  pty.drain();
  const O over = copy_text_to_clipboard("abcde", 4, terminal_env(), pty.slave, desktop);
  EXPECT_EQ(clipboard_status_text(over), "Selection is 5 bytes; copy size cap is 4 bytes");
  EXPECT_FALSE(reports_confirmed_copy(over));
  EXPECT_EQ(pty.drain(), "");
  EXPECT_TRUE(desktop.texts.empty());
}

TEST(ClipboardCopy, FallbacksWithoutATerminalOrAfterAFailedWrite) {
  struct Row {
    const char* name;
    bool terminal;
    bool remote;
    bool desktop_fails;
    std::string status;
    bool copied_locally;
  };
  const std::vector<Row> rows = {
      {"redirected, local", false, false, false, "Copied 2 bytes via desktop clipboard.", true},
      {"redirected, desktop fails", false, false, true, "Clipboard copy failed: desktop clipboard failed: Unknown error while interacting with the clipboard: no display.", false},
      {"redirected, remote", false, true, false,
       "Clipboard copy failed: stderr is not a TTY and no confirmed local desktop clipboard is available.", false},
      {"write fails, local", true, false, false,
       "Copied 2 bytes via desktop clipboard after OSC-52 failed: Bad file descriptor.", true},
      {"write fails, desktop fails", true, false, true,
       "Clipboard copy failed: OSC-52 failed: Bad file descriptor; desktop clipboard failed: Unknown error while interacting with the clipboard: no display.", false},
      {"write fails, remote", true, true, false, "Clipboard copy failed: OSC-52 write failed: Bad file descriptor.", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDesktop desktop;
    desktop.fail = row.desktop_fails;
    ClipboardEnvironment env;
    env.stderr_is_terminal = row.terminal;
    if (row.remote) env.ssh_connection = "";  // set, even empty, means remote
    // A closed descriptor makes the write fail for real.
    const O outcome = copy_text_to_clipboard("ok", 100, env, /*terminal_fd=*/-1, desktop);
    EXPECT_EQ(clipboard_status_text(outcome), row.status);
    EXPECT_EQ(reports_confirmed_copy(outcome), row.copied_locally);
    EXPECT_EQ(desktop.texts, row.copied_locally ? std::vector<std::string>{"ok"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace ow::cli::tui
