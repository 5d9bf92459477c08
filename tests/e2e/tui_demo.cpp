// A small program on the terminal toolkit, built only with the tests, for the pty tests: it
// enters the terminal's modes, draws with the real backend on standard error, and leaves them
// again, or dies on the way.
//
//   ow_tui_demo frame       enter, draw one frame, leave in reverse order, exit 0
//   ow_tui_demo segv        enter, draw, then a segmentation fault
//   ow_tui_demo terminate   enter, draw, then std::terminate
//   ow_tui_demo background  raw mode, ask for the background, leave raw mode, print the answer
//   ow_tui_demo input       raw mode, ask for the background, turn on paste and mouse reports,
//                           print every event as one line until Ctrl+C, then how fd 0's
//                           flags looked before, during and after the reader
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "tui_kit/ansi_backend.hpp"
#include "tui_kit/caps.hpp"
#include "tui_kit/emergency.hpp"
#include "tui_kit/escape.hpp"
#include "tui_kit/event_source.hpp"
#include "tui_kit/terminal.hpp"
#include "tui_kit/tty.hpp"
#include "tui_kit/writer.hpp"

namespace {

using namespace ow::tui;

int fail(const char* what, std::error_code error) {
  std::fprintf(stdout, "ow_tui_demo: %s: %s\n", what, error.message().c_str());
  return 1;
}

// Each mode command written and flushed on its own, as the interface does.
bool send(FdWriter& out, std::string_view sequence) { return out.write(sequence) && out.flush(); }

// The modes in the order they are entered; leaving goes backwards.
struct Modes {
  std::string_view on;
  std::string_view off;
};
constexpr Modes kModes[] = {
    {escape::kPushKeyboardFlags, escape::kPopKeyboardFlags},
    {escape::kEnterAlternateScreen, escape::kLeaveAlternateScreen},
    {escape::kEnableMouseCapture, escape::kDisableMouseCapture},
    {escape::kEnableBracketedPaste, escape::kDisableBracketedPaste},
};

void paint(Frame& frame) {
  frame.buffer().set_string(1, 1, "ostrawind 中", {.fg = NamedColor::Red, .add_modifier = Modifier::kBold});
  frame.set_cursor_position({1, 2});
}

[[noreturn]] void crash_with_segfault() {
  // Both volatile: the store must happen, and through a pointer the compiler cannot see.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

int run_frame(std::string_view mode) {
  RawMode raw(STDIN_FILENO);
  if (IoResult<void> entered = raw.enable(); !entered) return fail("raw mode", entered.error());
  install_emergency_handlers();
  arm_emergency_restore(escape::clear_window_title(escape::passthrough_from_environment()), STDIN_FILENO, &raw.saved());

  FdWriter out(STDERR_FILENO);
  for (const Modes& m : kModes) send(out, m.on);
  Terminal<AnsiBackend<FdWriter>> terminal{AnsiBackend<FdWriter>(FdWriter(STDERR_FILENO))};
  if (IoResult<void> drawn = terminal.draw(paint); !drawn) return fail("draw", drawn.error());

  if (mode == "segv") crash_with_segfault();
  if (mode == "terminate") std::terminate();

  disarm_emergency_restore();
  for (auto m = std::rbegin(kModes); m != std::rend(kModes); ++m) send(out, m->off);
  send(out, escape::kShowCursor);
  (void)flush_pending_input(STDIN_FILENO);
  (void)raw.disable();
  return 0;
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

int run_background() {
  RawMode raw(STDIN_FILENO);
  if (IoResult<void> entered = raw.enable(); !entered) return fail("raw mode", entered.error());
  const BackgroundProbe probe = query_background(STDIN_FILENO, STDERR_FILENO);
  (void)raw.disable();
  std::printf("background=%s other=%s failure=%s\n", probe.background == Background::Dark ? "dark" : "light",
              hex(probe.other_input).c_str(), probe.failure.c_str());
  return 0;
}

// Raw mode turns off output processing: every line ends in CR LF.
void say(const std::string& line) {
  std::fprintf(stdout, "%s\r\n", line.c_str());
  std::fflush(stdout);
}

std::string describe(const InputItem& item) {
  if (const Event* event = item.get_if<Event>()) return "event: " + to_string(*event);
  if (const ReadError* error = item.get_if<ReadError>()) return "read error: " + error->error.message();
  return "end of stream";
}

bool is_ctrl_c(const InputItem& item) {
  const Event* event = item.get_if<Event>();
  const KeyEvent* key = event != nullptr ? event->get_if<KeyEvent>() : nullptr;
  return key != nullptr && key->code == KeyCode::character('c') && key->modifiers == KeyModifiers::kCtrl;
}

int run_input() {
  const int flags_before = ::fcntl(STDIN_FILENO, F_GETFL);
  RawMode raw(STDIN_FILENO);
  if (IoResult<void> entered = raw.enable(); !entered) return fail("raw mode", entered.error());
  const BackgroundProbe probe = query_background(STDIN_FILENO, STDERR_FILENO);
  FdWriter out(STDERR_FILENO);
  send(out, escape::kEnableMouseCapture);
  send(out, escape::kEnableBracketedPaste);

  int flags_during = -1;
  {
    // Keys typed while the background was asked for come first.
    ReaderEventSource source(probe.other_input);
    source.arm();
    EventReader& reader = *source.reader();
    flags_during = ::fcntl(STDIN_FILENO, F_GETFL);
    const bool reader_nonblocking = (::fcntl(reader.input_fd(), F_GETFL) & O_NONBLOCK) != 0;
    const bool own_description = reader.input_fd() != STDIN_FILENO;
    say(std::string("ready own-description=") + (own_description ? "yes" : "no") +
        " reader-nonblocking=" + (reader_nonblocking ? "yes" : "no"));
    for (;;) {
      const std::optional<InputItem> item = reader.poll_event(std::nullopt);
      if (!item) continue;
      if (is_ctrl_c(*item)) break;
      say(describe(*item));
      if (!item->get_if<Event>()) break;
    }
  }
  const int flags_after = ::fcntl(STDIN_FILENO, F_GETFL);

  send(out, escape::kDisableBracketedPaste);
  send(out, escape::kDisableMouseCapture);
  char line[160];
  std::snprintf(line, sizeof line, "fd0 flags before=%x during=%x after=%x", static_cast<unsigned>(flags_before),
                static_cast<unsigned>(flags_during), static_cast<unsigned>(flags_after));
  say(line);
  say("bye");
  (void)flush_pending_input(STDIN_FILENO);
  (void)raw.disable();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "frame" || mode == "segv" || mode == "terminate") return run_frame(mode);
  if (mode == "background") return run_background();
  if (mode == "input") return run_input();
  std::fprintf(stdout, "usage: ow_tui_demo frame|segv|terminate|background|input\n");
  return 2;
}
