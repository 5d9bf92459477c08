// `continue <id>`: reattach to the session's daemon while it runs, or resume the stopped
// session over its saved history with a new daemon. The checks before a resume make sure no
// other process still owns the session.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_types.hpp"
#include "cli/report.hpp"
#include "core/ids/session_id.hpp"

namespace ow::cli {

struct DaemonLogEntry {
  std::string name;
  std::filesystem::file_time_type modified;
};

// The daemon log directory's regular files; the first file-system error.
std::expected<std::vector<DaemonLogEntry>, std::string> list_daemon_logs(const std::filesystem::path& dir);

// True when a log "<anything>-<pid>.log" is at most 4 whole seconds old (one dated in the
// future lets the resume go on).
bool recent_daemon_exit(const std::vector<DaemonLogEntry>& logs, std::uint32_t pid,
                        std::filesystem::file_time_type now);

// Nothing, or the refusal; deletes a stale starting or migrating status.
std::expected<void, std::string> check_resume_startup_state(const std::filesystem::path& session_dir,
                                                            const core::SessionId& id);

// Why `id` cannot be resumed when it has no session.json: it is not stored at all, or it is a
// run of `ostrawind exec`, which writes none. Nothing when session.json exists.
std::optional<std::string> missing_session_text(const std::filesystem::path& sessions_dir, const core::SessionId& id);

CommandOutcome continue_session(const ContinueArgs& args, const std::optional<std::filesystem::path>& config_dir);

}  // namespace ow::cli
