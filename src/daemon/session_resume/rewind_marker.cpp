#include "daemon/session_resume/rewind_marker.hpp"

#include <errno.h>

#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/fs_seam.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::session_resume {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kRewindMarkerTarget = "ostrawind_daemon::rewind";

bool has_domain(const RewindMarker& marker, std::string_view domain) {
  return std::ranges::find(marker.domains, domain) != marker.domains.end();
}
}  // namespace

OW_RL_DEFINE(RewindMarker,
  record<RewindMarker>("RewindMarker",
    field<&RewindMarker::version>("version"),
    field<&RewindMarker::target_index>("target_index"),
    field<&RewindMarker::domains>("domains"),
    field<&RewindMarker::kept_len>("kept_len"),
    field<&RewindMarker::kept_digest>("kept_digest"),
    field<&RewindMarker::before_len>("before_len"),
    field<&RewindMarker::before_digest>("before_digest"),
    field<&RewindMarker::appendix>("appendix")))

std::string digest_messages(std::span<const core::Message> messages) {
  base::Blake3 hasher;
  std::string line;
  for (const core::Message& m : messages) {
    line.clear();
    rl::append_json(line, m);
    line.push_back('\n');
    hasher.update(std::string_view(line));
  }
  const base::Blake3Digest digest = hasher.finish();
  return base::hex_encode(digest);
}

std::vector<todo_store::TodoRecord> replay_todos(std::span<const core::Message> messages, std::size_t end) {
  using Delta = core::StateDelta;
  std::map<std::uint64_t, todo_store::TodoRecord> todos;
  end = std::min(end, messages.size());
  for (std::size_t i = 0; i < end; ++i) {
    const auto* update = std::get_if<core::Message::StateUpdate>(&messages[i].value);
    if (!update) continue;
    const auto& v = update->delta.v;
    if (const auto* c = std::get_if<Delta::TodoCreate>(&v)) {
      todos[c->id] = todo_store::TodoRecord{c->id, c->title, c->description, core::TodoStatus::pending, c->dependencies};
    } else if (const auto* u = std::get_if<Delta::TodoUpdate>(&v)) {
      auto it = todos.find(u->id);
      if (it == todos.end()) continue;
      if (u->status) it->second.status = *u->status;
      if (u->title) it->second.title = *u->title;
      if (u->description) it->second.description = *u->description;
    } else if (const auto* done = std::get_if<Delta::TodoComplete>(&v)) {
      if (auto it = todos.find(done->id); it != todos.end()) it->second.status = core::TodoStatus::done;
    } else if (const auto* gone = std::get_if<Delta::TodoDeleted>(&v)) {
      todos.erase(gone->id);
    }
  }
  std::vector<todo_store::TodoRecord> out;
  out.reserve(todos.size());
  for (auto& [id, record] : todos) out.push_back(std::move(record));
  return out;
}

bool is_own_todo_dir(const fs::path& session_dir, const fs::path& todo_dir) {
  const auto normal = [](const fs::path& p) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(p, ec);
    if (ec) out = p;
    out = out.lexically_normal();
    if (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
    return out;
  };
  return normal(todo_dir) == normal(session_dir / "todos");
}

std::expected<void, std::string> write_rewind_marker(const fs::path& session_dir, const RewindMarker& marker) {
  auto written = history::write_atomic_json(rewind_marker_path(session_dir), marker, 0600);
  if (!written) return std::unexpected(history::atomic_write_error_text(written.error()));
  return {};
}

std::expected<void, std::string> remove_rewind_marker(const fs::path& session_dir) {
  bool removed = false;
  for (const fs::path& path : {rewind_backup_path(session_dir), rewind_marker_path(session_dir)}) {
    if (base::file_system().unlink(path.c_str()) == 0) {
      removed = true;
    } else if (errno != ENOENT) {
      return std::unexpected(base::FileError{"unlink", path, errno}.display());
    }
  }
  if (!removed) return {};
  if (auto synced = base::sync_directory(session_dir); !synced) return std::unexpected(synced.error().display());
  return {};
}

namespace {

enum class LogStand { before, after, moved_on, prefix_lost };

LogStand judge_log(const RewindMarker& marker, const std::vector<core::Message>& log) {
  const std::span<const core::Message> all(log);
  if (log.size() < marker.kept_len || digest_messages(all.first(marker.kept_len)) != marker.kept_digest)
    return LogStand::prefix_lost;
  const std::size_t after_len = marker.kept_len + (marker.appendix ? 1 : 0);
  if (log.size() == after_len && (!marker.appendix || log.back() == *marker.appendix)) return LogStand::after;
  if (log.size() == marker.before_len && digest_messages(all) == marker.before_digest) return LogStand::before;
  return LogStand::moved_on;
}

// The steps of the completion; each is idempotent, so a kill here repeats them at the next start.
std::expected<void, std::string> roll_forward(const fs::path& session_dir, const RewindMarker& marker,
                                              std::vector<core::Message> log, LogStand stand,
                                              std::optional<history::SessionCapture> capture) {
  std::vector<core::Message> kept(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(marker.kept_len));
  if (has_domain(marker, "conversation") && stand == LogStand::before) {
    std::vector<core::Message> list = kept;
    if (marker.appendix) list.push_back(*marker.appendix);
    // The appendix joins the lineage the log's records were written under.
    if (capture && history::SessionLogFormat::detect(session_dir).is_v1()) {
      if (auto line = history::last_complete_line(history::log_path(session_dir))) {
        if (auto record = session_history::from_line(*line)) capture->lineage = record->lineage;
      }
    }
    if (auto r = history::rewrite_truncated(session_dir, list, capture); !r)
      return std::unexpected("failed to persist history: " + r.error().display());
  }
  if (has_domain(marker, "todos")) {
    const auto store = todo_store::open_todo_storage(session_dir / "todos");
    if (auto r = todo_store::rebuild_todos(store, replay_todos(kept, kept.size())); !r)
      return std::unexpected(r.error().display());
  }
  if (has_domain(marker, "notifications")) {
    if (auto r = persist_queue(session_dir, {}); !r)
      return std::unexpected("failed to persist notification queue: " + r.error().display());
  }
  return {};
}

}  // namespace

InterruptedRewind complete_interrupted_rewind(const fs::path& session_dir,
                                              std::optional<history::SessionCapture> capture) {
  const fs::path path = rewind_marker_path(session_dir);
  auto bytes = base::read_file_nofollow(path);
  if (!bytes) {
    if (bytes.error().error_number != ENOENT)
      OW_LOG_ERROR(kRewindMarkerTarget, "failed to read interrupted rewind marker", {"err", bytes.error().display()},
                   {"path", path.string()});
    return InterruptedRewind::none;
  }
  auto marker = rl::try_from_json<RewindMarker>(*bytes);
  if (!marker) {
    // A marker is written whole by rename; one that does not parse was not written by us.
    OW_LOG_ERROR(kRewindMarkerTarget, "failed to parse interrupted rewind marker; leaving it in place",
                 {"err", marker.error().display()}, {"path", path.string()});
    return InterruptedRewind::none;
  }
  auto log = history::load_history_snapshot_from_path(history::log_path(session_dir));
  if (!log) {
    OW_LOG_ERROR(kRewindMarkerTarget, "failed to read history for interrupted rewind", {"err", log.error().display()});
    return InterruptedRewind::none;
  }
  const LogStand stand = judge_log(*marker, *log);
  if (stand == LogStand::prefix_lost || stand == LogStand::moved_on) {
    if (stand == LogStand::prefix_lost) {
      OW_LOG_WARN(kRewindMarkerTarget, "discarding interrupted rewind marker; history does not start with its kept prefix",
                  {"target_index", marker->target_index});
    } else {
      // Every domain committed, the marker's removal failed, and the session went on.
      OW_LOG_WARN(kRewindMarkerTarget, "discarding interrupted rewind marker; history moved on after the rewind",
                  {"target_index", marker->target_index});
    }
    if (auto removed = remove_rewind_marker(session_dir); !removed)
      OW_LOG_ERROR(kRewindMarkerTarget, "failed to remove interrupted rewind marker", {"err", removed.error()});
    return InterruptedRewind::discarded;
  }
  std::string domains;
  for (const std::string& d : marker->domains) domains.append(domains.empty() ? "" : ",").append(d);
  OW_LOG_WARN(kRewindMarkerTarget, "completing interrupted rewind", {"target_index", marker->target_index}, {"domains", domains});
  if (auto done = roll_forward(session_dir, *marker, std::move(*log), stand, std::move(capture)); !done) {
    OW_LOG_ERROR(kRewindMarkerTarget, "failed to complete interrupted rewind; the marker stays for the next start",
                 {"err", done.error()});
    return InterruptedRewind::none;
  }
  if (auto removed = remove_rewind_marker(session_dir); !removed) {
    OW_LOG_ERROR(kRewindMarkerTarget, "failed to remove interrupted rewind marker", {"err", removed.error()});
  }
  return InterruptedRewind::completed;
}

}  // namespace ow::daemon::session_resume
