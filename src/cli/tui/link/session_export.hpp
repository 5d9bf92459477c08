// The conversation's session export: the same page `ostrawind export-session` writes, put next
// to the session's files under a name with the local time, off the render loop.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/tui/link/state_refresh.hpp"
#include "core/ids/session_id.hpp"
#include "rt/task.hpp"

namespace ow::cli::tui {

// Blocking: writes "export-{id}-{label}.html" into the canonical sessions directory (an existing
// file of that name is not replaced) and returns its path, or the failure's text.
std::expected<std::filesystem::path, std::string> export_session_from_tui(const std::filesystem::path& sessions_dir,
                                                                          const core::SessionId& session_id,
                                                                          const std::string& label);

// The time label of an export started now: local "%Y%m%d-%H%M%S".
std::string export_time_label(std::chrono::system_clock::time_point now);

// The failure of a job that never returned.
std::string export_worker_failure(const rt::JoinError& error);

// Runs the export on the blocking pool and sends `SessionExported`. Returns at once.
void spawn_export_session(TaskHandles tasks, core::SessionId session_id, std::filesystem::path sessions_dir);

}  // namespace ow::cli::tui
