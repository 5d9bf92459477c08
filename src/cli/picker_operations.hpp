// What the sessions picker does to a session besides opening it: stop its live daemon, and
// delete a stored session after proving no process still owns it. Each refusal is a text the
// picker shows as is; nothing is removed on any refusal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids/session_id.hpp"
#include "proc/start_token.hpp"

namespace ow::cli::picker {

// `continue` and `attach` without an id, when standard input or output is not a terminal.
inline constexpr std::string_view kNeedsTerminalText =
    "the session picker needs an interactive terminal; pass a session id";
bool stdio_is_terminal();

// The current start token of a pid; tests give fixed ones.
using StartTokenQuery = std::function<std::expected<std::uint64_t, proc::LivenessError>(pid_t)>;
std::expected<std::uint64_t, proc::LivenessError> system_start_token(pid_t pid);

// nullopt: the session may be deleted; else the refusal.
std::optional<std::string> verify_session_deletable(const std::filesystem::path& sessions_dir,
                                                    const core::SessionId& id,
                                                    const StartTokenQuery& start_token = system_start_token);

struct Deleted {
  // The session is gone; set when its public-history spool stayed behind.
  std::optional<std::string> spool_error;
};
// The history, the record and the public-history spool, under the session's ownership lock,
// with the identity check run again under it.
std::expected<Deleted, std::string> delete_session_from_picker(const std::filesystem::path& sessions_dir,
                                                               const core::SessionId& id,
                                                               const StartTokenQuery& start_token = system_start_token);
// The picker's status line for a delete: "Session <id> deleted.", or why it was not.
std::string delete_status_text(const core::SessionId& id, const std::expected<Deleted, std::string>& outcome);

// True when the session's registry record can no longer be read.
bool session_record_gone(const std::filesystem::path& sessions_dir, const core::SessionId& id);

enum class StopOutcome { gone, still_present, no_record };
// The plain shutdown request (10 s), then up to 5 s for the daemon to remove its record.
std::expected<StopOutcome, std::string> terminate_live_session_and_wait(const std::filesystem::path& sessions_dir,
                                                                        const core::SessionId& id);

}  // namespace ow::cli::picker
