// The durable rewind marker "rewind.pending.json": written before a rewind's first commit and
// removed after its last, so that a process killed between two domain commits leaves a record
// of what the session was being rewound to. A resume that finds it completes the rewind (it
// never undoes one), before the history is installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/record/decl.hpp"
#include "core/message/message.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/todo_store/todo_store.hpp"

namespace ow::daemon::session_resume {

inline constexpr std::string_view kRewindMarkerFileName = "rewind.pending.json";
inline std::filesystem::path rewind_marker_path(const std::filesystem::path& session_dir) {
  return session_dir / kRewindMarkerFileName;
}

// A hard link to the log as it was before the conversation's commit, so that a rollback puts
// the very same bytes back. Removed with the marker.
inline constexpr std::string_view kRewindBackupFileName = "log.jsonl.rewind-backup";
inline std::filesystem::path rewind_backup_path(const std::filesystem::path& session_dir) {
  return session_dir / kRewindBackupFileName;
}

// Digests are BLAKE3 over the compact JSON of each message followed by a line feed, of the
// messages as the log holds them (what a load reads back), so that the in-memory form of a
// message (unredacted, with pasted bytes) never decides whether a log still matches.
struct RewindMarker {
  std::uint64_t version = 1;
  std::uint64_t target_index = 0;
  std::vector<std::string> domains;   // the selected domains, in commit order
  std::uint64_t kept_len = 0;         // messages of the kept prefix
  std::string kept_digest;            // hex, of the first kept_len messages
  std::uint64_t before_len = 0;       // messages of the whole log when the rewind began
  std::string before_digest;          // hex, of the whole log when the rewind began
  std::optional<core::Message> appendix;
  friend bool operator==(const RewindMarker&, const RewindMarker&) = default;
};
OW_RL_DECLARE(RewindMarker);

// The digest of `messages` as described above (lower-case hex).
std::string digest_messages(std::span<const core::Message> messages);

// The todo list a replay of the todo deltas among messages [0, end) leaves, by id ascending:
// create inserts a pending todo, update sets the present fields, complete sets done, delete
// removes. Other deltas (context clears included) are not todo deltas and change nothing.
std::vector<todo_store::TodoRecord> replay_todos(std::span<const core::Message> messages, std::size_t end);

// Whether `todo_dir` is the session's own store ("todos" in the session directory); a store
// given with --todo-dir is shared with other sessions by design.
bool is_own_todo_dir(const std::filesystem::path& session_dir, const std::filesystem::path& todo_dir);

// Atomic replacement, mode 0600. Blocking. The error is the writer's text.
std::expected<void, std::string> write_rewind_marker(const std::filesystem::path& session_dir,
                                                     const RewindMarker& marker);
// Removes the log's backup link, then the marker, and syncs the directory; missing files are
// no error. Blocking.
std::expected<void, std::string> remove_rewind_marker(const std::filesystem::path& session_dir);

// What the resume did with a marker.
enum class InterruptedRewind { none, completed, discarded };

// Reads the marker of `session_dir` and, when there is one, completes the rewind it records:
// the log is rewritten to the kept prefix plus the appendix while it still is the log the
// rewind began from; the session's own todo store is rebuilt from the kept prefix; the queue
// is cleared; the marker is removed. A log that no longer starts with the kept prefix (or that
// moved on after the rewind) only loses the marker. Failures are logged and leave the marker
// for the next start. A record written afresh (the appendix) takes `capture` with the lineage of
// the log's last record. Blocking.
InterruptedRewind complete_interrupted_rewind(const std::filesystem::path& session_dir,
                                              std::optional<history::SessionCapture> capture);

}  // namespace ow::daemon::session_resume
