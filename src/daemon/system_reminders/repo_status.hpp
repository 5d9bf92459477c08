// The source-control reminders: the repository status of a directory (at session start, after
// a change of working directory, after a context reset), the notice that Git metadata changed
// outside the session, and the latch that switches the pre-turn reminders off for the session
// once the working directory and the project lie in repositories of different kinds.
//
// Builders that probe a repository or the file system block: call them on the blocking pool.
// The session-state lock is held only to read the latch, the touched files and the stored
// fingerprint; probes run outside it. None of them fails: what cannot be told is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/source_control/repo_latch.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::system_reminders {

using source_control::RepoLatchProbe;

// The session's probe with the kinds of both directories compared (blocking).
RepoLatchProbe resolved_repo_latch_probe(const state::AppState& app);
// The session scratch write that latches the pre-turn reminders off.
core::StateDelta repo_latch_disable_delta();

// Nothing outside any repository or without the kind's definition.
std::optional<core::Message> build_repository_status_message(const std::filesystem::path& directory,
                                                             core::SystemReminderReason reason);
// The status of the directory just entered; the latch is not consulted.
std::optional<core::Message> build_cwd_repository_status_message(const std::filesystem::path& new_directory);
// The status of the session's working directory, unless the latch suppresses it.
std::optional<core::Message> build_cwd_scoped_repository_status_message(const state::AppState& app,
                                                                        core::SystemReminderReason reason);
bool has_session_start_repository_status(std::span<const core::Message> conversation);

struct MetadataObservation {
  std::optional<core::Message> message;   // none on the first observation of the directory
  core::StateDelta delta;                 // the git_metadata_observed_v1 to store
};
// Nothing outside Git, without the definition, or when the stored fingerprint still holds.
std::optional<MetadataObservation> build_repository_metadata_changed_message(const state::AppState& app,
                                                                             const std::filesystem::path& directory);

// What the prompt route persists with the turn's first records, in order.
struct PreTurnChangeReminders {
  std::vector<core::Message> messages;
  std::vector<core::StateDelta> deltas;
};
// The touched files and Git metadata changed outside the session, each when enabled and the
// latch lets them; the latch delta itself on the first move across repository kinds.
PreTurnChangeReminders build_pre_turn_change_reminders(const state::AppState& app);

}  // namespace ow::daemon::system_reminders
