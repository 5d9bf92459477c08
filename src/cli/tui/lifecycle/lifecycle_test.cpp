#include "cli/tui/lifecycle/lifecycle.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace ow::cli::tui {
namespace {

constexpr std::string_view kQuery = "\x1b]11;?\x1b\\\x1b[c";
constexpr std::string_view kMouseOn = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";

// A real pseudo-terminal: the lifecycle gets the slave as its input and output, the test
// reads what reached the master.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  std::string drain() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  tcflag_t lflag() const {
    termios t{};
    ::tcgetattr(slave, &t);
    return t.c_lflag;
  }
};

LifecycleEnvironment environment(int in, int out, std::map<std::string, std::string> vars, bool duder = false) {
  LifecycleEnvironment env;
  env.input_fd = in;
  env.output_fd = out;
  env.getenv = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.in_duder_pane = [duder] { return duder; };
  return env;
}

const std::map<std::string, std::string> kXterm = {{"TERM", "xterm-256color"}};

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

TEST(TerminalLifecycle, EnterAndRestoreWriteTheModesInOrderAndGiveTheTerminalBack) {
  Pty pty;
  ASSERT_NE(pty.lflag() & ICANON, 0u);
  {
    auto guard = enter(config::TuiConfig{}, environment(pty.slave, pty.slave, kXterm));
    ASSERT_TRUE(guard) << guard.error().display();
    EXPECT_EQ(pty.drain(), cat({kQuery, "\x1b[>7u", "\x1b[?1049h", kMouseOn, "\x1b[?2004h"}));
    EXPECT_EQ(pty.lflag() & (ICANON | ECHO), 0u) << "raw mode";
    EXPECT_TRUE(lifecycle_entered());
    auto second = enter(config::TuiConfig{}, environment(pty.slave, pty.slave, kXterm));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "terminal lifecycle already entered");
  }
  EXPECT_EQ(pty.drain(), cat({"\x1b[?2026l", "\x1b]0;\x07", "\x1b[?2004l", kMouseOff, "\x1b[?1049l", "\x1b[<1u", "\x1b[?25h"}));
  EXPECT_EQ(pty.lflag() & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_FALSE(lifecycle_entered());
}

TEST(TerminalLifecycle, CapabilityFailuresWriteNothingAndLeaveTheFlagClear) {
  Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  struct Row {
    const char* name;
    int in, out;
    std::map<std::string, std::string> vars;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"stderr not a tty", pty.slave, pipe_fds[1], kXterm, "stage-1 capability failure: stderr is not a TTY"},
      {"stdin not a tty", pipe_fds[0], pty.slave, kXterm, "stage-1 capability failure: stdin is not a TTY"},
      {"dumb terminal", pty.slave, pty.slave, {{"TERM", "dumb"}},
       "stage-1 capability failure: terminal does not support 256 colors"},
      {"no TERM", pty.slave, pty.slave, {}, "stage-1 capability failure: terminal does not support 256 colors"},
  };
  for (const Row& row : rows) {
    auto guard = enter(config::TuiConfig{}, environment(row.in, row.out, row.vars));
    ASSERT_FALSE(guard) << row.name;
    EXPECT_EQ(guard.error().display(), row.text) << row.name;
    EXPECT_EQ(pty.drain(), "") << row.name;
    EXPECT_FALSE(lifecycle_entered()) << row.name;
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(TerminalLifecycle, ColorModeAltScreenAndKeyboardFlagsFollowTheEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> vars;
    config::TuiAltScreen alt;
    bool duder;
    bool alternate_screen;
    bool keyboard;
    ColorMode color;
  };
  using A = config::TuiAltScreen;
  const std::vector<Row> rows = {
      {"forced true colour with spaces, dumb TERM", {{"TERM", "dumb"}, {"OSTRAWIND_TUI_COLOR_MODE", " TrueColor "}},
       A::automatic, false, true, true, ColorMode::TrueColor},
      {"basic TERM with a 256-colour terminfo entry", {{"TERM", "xterm-256color"}, {"FORCE_COLOR", "1"}}, A::automatic,
       false, true, true, ColorMode::Ansi256},
      {"tmux, auto", {{"TERM", "xterm-256color"}, {"TMUX", "/tmp/t,1,0"}}, A::automatic, false, false, true,
       ColorMode::Ansi256},
      {"tmux, always", {{"TERM", "xterm-256color"}, {"TMUX", "/tmp/t,1,0"}}, A::always, false, true, true,
       ColorMode::Ansi256},
      {"zellij, auto", {{"TERM", "xterm-256color"}, {"ZELLIJ", "0"}}, A::automatic, false, false, true,
       ColorMode::Ansi256},
      {"never", kXterm, A::never, false, false, true, ColorMode::Ansi256},
      {"keyboard YES", {{"TERM", "xterm-256color"}, {"OSTRAWIND_TUI_DISABLE_KEYBOARD_ENHANCEMENT", "YES"}},
       A::automatic, false, true, false, ColorMode::Ansi256},
      {"keyboard 0", {{"TERM", "xterm-256color"}, {"OSTRAWIND_TUI_DISABLE_KEYBOARD_ENHANCEMENT", "0"}}, A::automatic,
       false, true, true, ColorMode::Ansi256},
      {"keyboard 0 in a duder pane", {{"TERM", "xterm-256color"}, {"OSTRAWIND_TUI_DISABLE_KEYBOARD_ENHANCEMENT", "0"}},
       A::automatic, true, true, false, ColorMode::Ansi256},
  };
  for (const Row& row : rows) {
    Pty pty;
    config::TuiConfig config;
    config.alt_screen = row.alt;
    auto guard = enter(config, environment(pty.slave, pty.slave, row.vars, row.duder));
    ASSERT_TRUE(guard) << row.name << ": " << guard.error().display();
    EXPECT_EQ(guard->alternate_screen(), row.alternate_screen) << row.name;
    EXPECT_EQ(guard->keyboard_enhancement(), row.keyboard) << row.name;
    EXPECT_EQ(guard->color_mode(), row.color) << row.name;
    const std::string bytes = pty.drain();
    EXPECT_EQ(bytes.find("\x1b[?1049h") != std::string::npos, row.alternate_screen) << row.name;
    EXPECT_EQ(bytes.find("\x1b[>7u") != std::string::npos, row.keyboard) << row.name;
  }
}

TEST(TerminalLifecycle, PauseAndResumeAreIdempotentAndAPausedGuardRestoresOnlyTheInput) {
  Pty pty;
  {
    config::TuiConfig config;
    config.terminal_titles = false;
    auto guard = enter(config, environment(pty.slave, pty.slave, kXterm));
    ASSERT_TRUE(guard);
    (void)pty.drain();
    guard->resume();  // without a pause: nothing
    EXPECT_EQ(pty.drain(), "");
    guard->pause();
    guard->pause();
    EXPECT_EQ(pty.drain(), cat({kMouseOff, "\x1b[?2004l", "\x1b[?1049l", "\x1b[<1u", "\x1b[?25h"}));
    EXPECT_NE(pty.lflag() & ICANON, 0u);
    guard->resume();
    guard->resume();
    EXPECT_EQ(pty.drain(), cat({"\x1b[>7u", "\x1b[?1049h", "\x1b[?25l", kMouseOn, "\x1b[?2004h"}));
    EXPECT_EQ(pty.lflag() & ICANON, 0u);
    guard->refresh_keyboard_enhancement_after_resize();
    EXPECT_EQ(pty.drain(), "\x1b[<1u\x1b[>7u");
    guard->pause();
    (void)pty.drain();
  }
  EXPECT_EQ(pty.drain(), "\x1b[?2026l") << "a paused guard turns nothing on or off again";
  EXPECT_NE(pty.lflag() & ICANON, 0u);
}

TEST(DuderEnv, PresentOnlyWithTheFlagAndBothValues) {
  struct Row {
    const char* flag;
    const char* bin;
    const char* pane;
    bool present;
  };
  for (const Row& row : {Row{"1", "/usr/bin/duder", "p1", true}, Row{"0", "/usr/bin/duder", "p1", false},
                         Row{"1", "", "p1", false}, Row{"1", "/usr/bin/duder", nullptr, false},
                         Row{"1", "/usr/bin/duder", "p\xff", false}}) {
    ::setenv("DUDER_ENV", row.flag, 1);
    ::setenv("DUDER_BIN_PATH", row.bin, 1);
    if (row.pane) ::setenv("DUDER_PANE_ID", row.pane, 1); else ::unsetenv("DUDER_PANE_ID");
    const std::optional<DuderEnv> env = DuderEnv::from_process();
    EXPECT_EQ(env.has_value(), row.present) << row.flag << " " << row.bin << " " << (row.pane ? row.pane : "-");
    if (env) {
      EXPECT_EQ(*env, (DuderEnv{row.bin, row.pane}));
    }
  }
  ::unsetenv("DUDER_ENV");
  ::unsetenv("DUDER_BIN_PATH");
  ::unsetenv("DUDER_PANE_ID");
}

}  // namespace
}  // namespace ow::cli::tui
