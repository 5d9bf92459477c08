#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/message/message.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/protections/scratch_space.hpp"
#include "daemon/public_history/public_history_service.hpp"

namespace ow::daemon::unused_session_cleanup {

namespace fs = std::filesystem;

namespace {

ReapOutcome kept(std::string_view reason) { return ReapOutcome{ReapOutcome::Kept{std::string(reason)}}; }

// The prefix and the suffix are ASCII, which no replacement of invalid UTF-8 touches: the raw
// bytes of a name answer as its text would.
bool is_goal_file_name(std::string_view name) { return name.starts_with("goal-") && name.ends_with(".md"); }

// By the message's kind alone (its index in core::Message::Kind, which is also what a lazily
// loaded log keeps for each record).
bool kind_shows_turn_activity(std::size_t kind) {
  return kind == history::kMessageKind<core::Message::User> || kind == history::kMessageKind<core::Message::Assistant> ||
         kind == history::kMessageKind<core::Message::CompactionFencepost> ||
         kind == history::kMessageKind<core::Message::LocalCommand>;
}

}  // namespace

std::expected<bool, base::FileError> session_dir_has_goal_file(const fs::path& session_dir) {
  std::error_code ec;
  fs::directory_iterator it(session_dir, ec);
  if (ec) return std::unexpected(base::FileError{"read_dir", session_dir, ec.value()});
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(base::FileError{"stat", it->path(), ec.value()});
    if (fs::is_regular_file(status) && is_goal_file_name(it->path().filename().string())) return true;
  }
  if (ec) return std::unexpected(base::FileError{"read_dir", session_dir, ec.value()});
  return false;
}

bool history_shows_turn_activity(const history::HistoryLog& history) {
  for (std::size_t i = 0; i < history.size(); ++i)
    if (kind_shows_turn_activity(history.kind_at(i))) return true;
  return false;
}

bool history_shows_turn_activity(std::span<const core::Message> messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const core::Message& m) { return kind_shows_turn_activity(m.value.index()); });
}

bool rewind_needs_usage_evidence(std::span<const core::Message> kept, bool usage_recorded) {
  return !usage_recorded && !history_shows_turn_activity(kept);
}

ReapOutcome reap_unused_session_on_shutdown(const ReapInputs& in) {
  const core::SessionId& id = in.session_id;
  if (auto owned = in.storage.acquire_ownership(id); !owned) {
    const auto& error = owned.error();
    const bool held = error.as<session_store::SessionStorageError::OwnedByAnotherDaemon>() ||
                      error.as<session_store::SessionStorageError::LockHeld>();
    return kept(held ? kLockHeldByAnotherOwner : kLockNotAcquired);
  }

  // The daemon removed its own record before this runs: one that is there belongs to someone else.
  auto record = registry::read_for_session(in.sessions_dir, id);
  if (record) return kept(kPublishedOwnerRecord);
  const auto* unread = record.error().as<registry::RegistryError::Read>();
  if (!unread || unread->error.error_number != ENOENT) return kept(kOwnerRecordNotValidated);

  auto metadata = session_metadata::read_session_metadata(in.sessions_dir, id);
  const bool unused = metadata && metadata->usage_tracking && !metadata->first_user_activity_at &&
                      !in.history_shows_turn_activity && !in.prompt_usage_evidence && !in.session_usage_evidence;
  if (!unused) return kept(kUsageEvidence);
  if (metadata->starred) return kept(kStarred);
  if (in.fenrock_managed) return kept(kFenrockManaged);

  const fs::path session_dir = session_store::resolve_session_dir(in.sessions_dir, id);
  auto scratch = protections::has_user_content(session_dir);
  if (!scratch) return kept(kScratchInspectionFailed);
  if (*scratch) return kept(kScratchContent);
  auto goal = session_dir_has_goal_file(session_dir);
  if (!goal) return kept(kGoalScanFailed);
  if (*goal) return kept(kGoalFile);

  if (auto reaped = in.storage.reap_session(id); !reaped) return ReapOutcome{ReapOutcome::Failed{reaped.error().display()}};
  if (in.public_history) {
    if (auto removed = in.public_history->remove_session_spool(id); !removed)
      return ReapOutcome{ReapOutcome::Failed{"failed to remove public history spool: " + removed.error().display()}};
  }
  return ReapOutcome{ReapOutcome::Reaped{}};
}

void release_reaped_session(const session_store::SessionStorage& storage, const core::SessionId& id) {
  const session_history::SessionStoreRoots& roots = storage.roots();
  // Unlinked while still locked: whoever opened the file before fails on our lock, and whoever
  // comes after finds no session to own.
  (void)::unlink(roots.lock_path(id).c_str());
  storage.release_ownership();
  (void)::rmdir(roots.migration_session(id).c_str());
}

}  // namespace ow::daemon::unused_session_cleanup
