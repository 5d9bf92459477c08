// Applies one terminal action to the interface state: edits and history recall in the prompt,
// the prompt's road to the daemon, local shell commands, the quit and detach double presses
// and the turn keys. Runs on the render loop; the daemon is reached only through spawned tasks.
#pragma once

#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/render_loop/event_handler.hpp"

namespace ow::config {
struct TuiConfig;
}

namespace ow::cli::tui {

class Clipboard;

struct TerminalOutcome {
  bool redraw = false;
  friend bool operator==(const TerminalOutcome&, const TerminalOutcome&) = default;
};

struct TerminalContext {
  AppState& state;
  const config::TuiConfig& config;
  TaskHandles tasks;
  StateRefreshRuntime& refresh;
  rt::Instant now;
  StateRefreshTaskSlot* state_refresh_task = nullptr;  // the loop's state-refresh slot
  Clipboard* clipboard = nullptr;                      // none: standard error and the desktop
};

TerminalOutcome handle_terminal_event(TerminalContext& context, TerminalAction action);
TerminalOutcome submit_prompt(TerminalContext& context);
TerminalOutcome submit_shell_command(TerminalContext& context);
// One editing input of the prompt box, with history recall on Up and Down at its edges; true
// when consumed.
bool handle_prompt_input(AppState& state, const ::ow::tui::Input& input);

}  // namespace ow::cli::tui
