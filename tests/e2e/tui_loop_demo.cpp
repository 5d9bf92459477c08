// A test-only program for the render loop on a real terminal: it enters the terminal
// lifecycle, runs the loop over a small fixture state with the cursor-guard backend on
// standard error, and echoes typed letters. 'q' quits; 'x' crashes as argv[1] says ("segv",
// "throw", "abort"); with "ticks" a 16 ms ticker feeds the external channel.
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "cli/tui/cursor_guard_backend/cursor_guard_backend.hpp"
#include "cli/tui/lifecycle/lifecycle.hpp"
#include "cli/tui/render_loop/run.hpp"
#include "rt/runtime.hpp"
#include "tui_kit/event_source.hpp"

namespace {

using namespace ow::cli::tui;
using ow::cli::tui::AppState;

struct Echo final : RenderLoopHandlers {
  std::string mode;
  std::string typed;
  std::optional<ow::tui::Position> render(AppState&, ow::tui::Frame& frame) override {
    const ow::tui::Rect area = frame.area();
    frame.buffer().set_string(0, 0, "ready", {});
    if (area.height > 1) frame.buffer().set_string(0, 1, typed, {});
    frame.buffer().set_string(0, static_cast<std::uint16_t>(area.height - 1),
                              std::to_string(area.width) + "x" + std::to_string(area.height), {});
    return ow::tui::Position{static_cast<std::uint16_t>(std::min<std::size_t>(typed.size(), area.width - 1u)),
                             static_cast<std::uint16_t>(area.height > 1 ? 1 : 0)};
  }
  TerminalAction handle_event(AppState&, const ow::tui::Event& event) override {
    if (event.get_if<ow::tui::Resize>()) return {TerminalAction::Resize{}};
    const auto* key = event.get_if<ow::tui::KeyEvent>();
    if (!key || key->code.kind() != ow::tui::KeyCodeKind::Char) return {TerminalAction::NoAction{}};
    const char32_t c = key->code.character();
    if (c == 'q') return {TerminalAction::Quit{}};
    if (c == 'x') crash();
    if (c < 0x80) typed.push_back(static_cast<char>(c));
    return {TerminalAction::TextInput{}};
  }
  DispatchFlags handle_terminal_event(AppState&, const TerminalAction&) override { return {false, true}; }
  void crash() {
    if (mode == "segv") std::raise(SIGSEGV);
    if (mode == "abort") std::abort();
    if (mode == "throw") throw std::runtime_error("boom");
  }
};

struct Ticks final : ExternalHandler<int> {
  ExternalFlags handle_external_event(AppState& state, int) override {
    state.frame_animating = true;
    return {};
  }
};

ow::rt::Task<void> tick(ow::rt::Clock& clock, ow::rt::mpsc::Sender<int> tx) {
  for (;;) {
    co_await ow::rt::sleep(clock, std::chrono::milliseconds(16));
    // Named, not awaited inside the condition: gcc 12 miscompiles `if (!co_await ...)` here
    // and the task dies on its first resume (see docs/HACKING.md).
    const auto sent = co_await tx.send(0);
    if (!sent) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "run";
  ow::config::TuiConfig config;
  auto guard = enter(config);
  if (!guard) {
    std::fprintf(stdout, "%s\n", guard.error().display().c_str());
    return 2;
  }
  ow::rt::RuntimeOptions options;
  options.flavor = ow::rt::RuntimeFlavor::current_thread;
  ow::rt::Runtime runtime(options);
  using Guarded = CursorGuardBackend<ow::tui::FdWriter>;
  RenderLoop<Guarded> loop(Guarded(Guarded::Inner(ow::tui::FdWriter(STDERR_FILENO))), runtime.clock());
  loop.set_resize_keyboard_repush([&] { guard->refresh_keyboard_enhancement_after_resize(); });
  AppState state;
  ow::tui::ReaderEventSource source;
  Echo echo;
  echo.mode = mode;
  Ticks ticks;
  auto [tx, rx] = ow::rt::mpsc::channel<int>(64);
  std::optional<ow::rt::JoinHandle<void>> ticker;
  if (mode == "ticks") ticker.emplace(runtime.spawn(tick(runtime.clock(), tx)));
  const auto result =
      runtime.block_on(run_with_event_sources(loop, state, {}, source, rx, echo, ticks, runtime.clock()));
  guard->restore();
  if (!result) {
    std::fprintf(stdout, "%s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
