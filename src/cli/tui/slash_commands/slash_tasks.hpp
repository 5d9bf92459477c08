// The daemon work of /goal, /mcp and local shell commands, each in a detached task of its own.
// The goal and shell tasks report with exactly one external event; the MCP toggle reports
// nothing (the server's new state arrives through the event stream) and only logs a failure.
#pragma once

#include <string>

#include "cli/tui/link/state_refresh.hpp"

namespace ow::cli::tui::slash_commands {

// Sets the goal, then submits its text as a prompt.
void spawn_goal_set_and_prompt(TaskHandles tasks, std::string text);
// Resumes the goal, then submits its summary as a prompt unless the daemon queued the resume.
void spawn_goal_resume_and_prompt(TaskHandles tasks);
void spawn_goal_pause(TaskHandles tasks);
void spawn_goal_clear(TaskHandles tasks);
// `action` is "enable" or "disable".
void spawn_mcp_toggle(TaskHandles tasks, std::string server, std::string action);
// Runs a local shell command (`visible`: its output is shared with the agent) and reports the
// answer, or the error's text, as LocalShellCompleted.
void spawn_local_shell(TaskHandles tasks, std::string command, bool visible);

}  // namespace ow::cli::tui::slash_commands
