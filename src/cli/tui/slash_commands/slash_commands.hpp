// What a parsed slash line does on the client: the busy gate, the history record, and one
// handler per command, which flashes, opens a window or starts a daemon task. Runs on the
// render loop; the daemon is reached only through spawned tasks.
#pragma once

#include <string>
#include <string_view>

#include "cli/tui/link/external_event.hpp"
#include "cli/tui/link/state_refresh.hpp"
#include "cli/tui/slash_commands/table/command_table.hpp"
#include "cli/tui/slash_commands/table/switch_completion.hpp"

namespace ow::cli::tui::slash_commands {

struct SlashContext {
  AppState& state;
  TaskHandles tasks;
  StateRefreshRuntime& refresh;
  StateRefreshTaskSlot& state_refresh_task;
  rt::Instant now;
};

// Runs one parsed command; `line` is the submitted text, for the history record. The outcome
// always asks for a redraw.
ExternalEventOutcome handle_slash_submit(SlashContext& context, SlashSubmit submit, std::string_view line);

// The actions that need no daemon call; the ones the submit handler runs itself only log here.
bool commit_system_action(AppState& state, SystemAction action, rt::Instant now);

bool handle_goal_slash(SlashContext& context, GoalCommand command);
bool handle_fyi_slash(AppState& state, FyiCommand command, rt::Instant now);
bool handle_todo_slash_argument(AppState& state, std::string_view argument, rt::Instant now);
bool handle_jobs_slash_argument(SlashContext& context, std::string_view argument);

// The session is busy while a turn runs or a local shell command (either mode) does.
bool slash_session_busy(const AppState& state);

// The flash of a command whose window or feature this build does not have.
void flash_not_available(AppState& state, std::string_view name, rt::Instant now);
// Opens the rewind picker over the conversation, or flashes "Nothing to rewind to."; true when
// it opened.
bool open_rewind_picker(AppState& state, rt::Instant now);

}  // namespace ow::cli::tui::slash_commands
