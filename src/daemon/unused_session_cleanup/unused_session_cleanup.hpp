// The never-used session reap: at a graceful shutdown, a session that shows no sign of use is
// removed (its storage and its public history spool) so that session lists do not fill with
// empty sessions. Any sign of use, any doubt about ownership and any failure to look keeps it,
// with the reason. Everything here blocks on the file system: run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/file_ops.hpp"
#include "core/ids/session_id.hpp"
#include "core/message/message.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/process_files/session_store.hpp"

namespace ow::daemon::public_history {
class PublicHistoryService;
}

namespace ow::daemon::unused_session_cleanup {

inline constexpr std::string_view kLockHeldByAnotherOwner = "session storage lock held by another owner";
inline constexpr std::string_view kLockNotAcquired = "session storage lock could not be acquired";
inline constexpr std::string_view kPublishedOwnerRecord = "session has a published owner record";
inline constexpr std::string_view kOwnerRecordNotValidated = "session owner record could not be validated";
inline constexpr std::string_view kUsageEvidence = "turn activity or conservative usage evidence";
inline constexpr std::string_view kStarred = "session is starred";
inline constexpr std::string_view kFenrockManaged = "Fenrock-managed session";
inline constexpr std::string_view kScratchInspectionFailed = "scratch inspection failed";
inline constexpr std::string_view kScratchContent = "scratch content";
inline constexpr std::string_view kGoalScanFailed = "saved goal scan failed";
inline constexpr std::string_view kGoalFile = "saved goal file";

// Whether the directory itself (not below it) holds a regular file named "goal-*.md"; a link
// or a directory of that name does not count.
std::expected<bool, base::FileError> session_dir_has_goal_file(const std::filesystem::path& session_dir);

// Whether the conversation shows that the session was used: a user message of any kind, an
// assistant reply, a compaction fencepost or a local command. Everything else (lifecycle, state
// updates, tool results, notifications, ...) is no evidence. The log form reads only the
// message kinds, so a lazily loaded log stays undecoded; call it under the conversation's lock.
bool history_shows_turn_activity(const history::HistoryLog& history);
bool history_shows_turn_activity(std::span<const core::Message> messages);

// Whether a rewind that keeps only `kept` must record the usage marker first, because it is
// about to remove the last evidence of use: never once usage is recorded.
bool rewind_needs_usage_evidence(std::span<const core::Message> kept, bool usage_recorded);

struct ReapInputs {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  // The daemon's own handle (a copy shares its lock): holding the session already counts.
  session_store::SessionStorage storage;
  // Absent: there is no spool to remove.
  std::shared_ptr<public_history::PublicHistoryService> public_history;
  bool history_shows_turn_activity = false;
  bool prompt_usage_evidence = false;
  bool session_usage_evidence = false;
  bool fenrock_managed = false;
};

struct ReapOutcome {
  struct Kept {
    std::string reason;
    friend bool operator==(const Kept&, const Kept&) = default;
  };
  struct Reaped {
    friend bool operator==(const Reaped&, const Reaped&) = default;
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Kept, Reaped, Failed> v;
  friend bool operator==(const ReapOutcome&, const ReapOutcome&) = default;
};

// The first rule that applies wins: ownership, the owner record, usage evidence, the star,
// Fenrock, the scratch space, a saved goal; otherwise the storage is removed, then the spool.
// A failed removal may leave part of the session behind.
ReapOutcome reap_unused_session_on_shutdown(const ReapInputs& inputs);

// After a reap, while `storage` still owns the session: removes the lock file, gives the
// ownership up, then removes the session's now empty migration directory, so that nothing of
// the session is left. Best effort: what cannot be removed stays.
void release_reaped_session(const session_store::SessionStorage& storage, const core::SessionId& id);

}  // namespace ow::daemon::unused_session_cleanup
