#include "cli/commands/cleanup/cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include "base/file_ops.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/public_history/public_history_service.hpp"
#include "daemon/unused_session_cleanup/unused_session_cleanup.hpp"
#include "proc/start_token.hpp"

namespace ow::cli::commands::cleanup {
namespace fs = std::filesystem;

namespace {

using daemon::session_discovery::SessionSummary;
using Kind = SessionOutcome::Kind;

std::string os_text(int error) { return base::FileError{"", {}, error}.os_message(); }

bool write_text(std::FILE* stream, std::string_view text, int* error = nullptr) {
  const bool ok = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  if (!ok && error) *error = errno;
  return ok;
}

CommandOutcome write_or_fail(std::FILE* stream, const std::string& text, std::string_view what) {
  int error = 0;
  if (!write_text(stream, text, &error)) return report("failed to write " + std::string(what) + " to output: " + os_text(error));
  return {};
}

void warn(const std::string& line) { (void)write_text(stderr, "warning: " + line + "\n"); }

std::optional<base::Timestamp> mtime_of(const fs::path& path, int* error = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return base::Timestamp{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

__int128 nanos_between(base::Timestamp from, base::Timestamp to) {
  return (static_cast<__int128>(to.seconds) - from.seconds) * 1'000'000'000 +
         (static_cast<__int128>(to.nanos) - from.nanos);
}

// A start-up state that says a daemon is coming up now; an age that cannot be told counts as fresh.
std::optional<std::string> startup_retains(const fs::path& dir, base::Timestamp now) {
  const fs::path path = dir / "startup.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto status = daemon::startup_status::read(path);
  if (!status) {
    if (status.error().as<daemon::startup_status::StartupStatusError::Json>())
      return "startup.json malformed: " + status.error().display();
    return "startup.json unreadable: " + status.error().display();
  }
  using S = daemon::startup_status::StartupStatus;
  if (std::holds_alternative<S::Ready>(status->v) || std::holds_alternative<S::Failed>(status->v)) return std::nullopt;
  auto written = mtime_of(path);
  if (!written || *written > now) return std::string("fresh startup state");
  const auto age = nanos_between(*written, now);
  if (age > std::numeric_limits<std::int64_t>::max()) return std::nullopt;  // older than any window
  if (daemon::startup_status::status_is_fresh(*status, std::chrono::nanoseconds(static_cast<std::int64_t>(age))))
    return std::string("fresh startup state");
  return std::nullopt;
}

struct Activity {
  base::Timestamp last;
  bool starred = false;
};

// The last activity and the star as the files say now, or the reason to keep the session.
std::expected<Activity, std::string> activity_now(const fs::path& sessions_dir, const core::SessionId& id,
                                                  const fs::path& dir) {
  auto metadata = daemon::session_metadata::read_session_metadata(sessions_dir, id);
  if (metadata) {
    if (metadata->session_id != id) return std::unexpected(std::string("session.json session id mismatch"));
    return Activity{metadata->last_activity_at, metadata->starred};
  }
  const auto* read = metadata.error().as<daemon::session_metadata::SessionMetadataError::Read>();
  if (!read || read->error.error_number != ENOENT)
    return std::unexpected("session.json unreadable: " + metadata.error().display());
  int error = 0;
  auto written = mtime_of(dir / "log.jsonl", &error);
  if (!written) return std::unexpected("legacy log.jsonl unreadable: " + os_text(error));
  if (written->seconds < 0) return std::unexpected(std::string("legacy log.jsonl mtime predates the epoch"));
  return Activity{*written, false};
}

SessionOutcome verify_owned(const daemon::session_store::SessionStorage& storage, const fs::path& sessions_dir,
                            const core::SessionId& id, const CleanupSessionsArgs& args, base::Timestamp now) {
  const auto retained = [](std::string reason) { return SessionOutcome{Kind::retained, std::move(reason)}; };
  auto record = daemon::registry::read_for_session(sessions_dir, id);
  if (record) {
    // A record whose process is known to be gone is stale (an exec run leaves one behind): it owns
    // nothing, and the registry's own sweep would delete it. Any doubt keeps the session.
    auto alive = proc::is_alive_and_matches(static_cast<pid_t>(record->pid), record->process_start_token);
    if (!alive || *alive) return retained("live owner record");
  } else {
    const auto* unread = record.error().as<daemon::registry::RegistryError::Read>();
    if (!unread || unread->error.error_number != ENOENT)
      return retained("owner record could not be validated: " + record.error().display());
  }

  const fs::path dir = storage.resolve_dir(id);
  if (auto reason = startup_retains(dir, now)) return retained(std::move(*reason));
  auto activity = activity_now(sessions_dir, id, dir);
  if (!activity) return retained(std::move(activity.error()));
  if (!older_than(now, activity->last, args.older_than)) return retained("not old enough");
  if (activity->starred && !args.delete_starred) return retained("session is starred");

  if (auto reaped = storage.reap_session(id); !reaped)
    return SessionOutcome{Kind::failed, "namespace cleanup failed: " + reaped.error().display()};
  SessionOutcome deleted{Kind::deleted, {}};
  // The scrubbed copies that history checkpoints made would otherwise outlive the session.
  daemon::public_history::PublicHistoryService spools(daemon::public_history::private_spool_root(sessions_dir));
  if (auto removed = spools.remove_session_spool(id); !removed)
    deleted.text = "session " + id.as_str() + " deleted, but its public history spool could not be removed: " +
                   removed.error().display();
  return deleted;
}

CommandOutcome run_sessions(const CleanupSessionsArgs& args) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!dir) return report("failed to resolve sessions dir: " + dir.error().display());
  const auto found = daemon::session_discovery::discover_resumable_sessions(*dir);
  const std::vector<SelectedSession> selected = select_sessions(*dir, found, args, base::now_utc());
  std::uint64_t total = 0;
  for (const auto& s : selected) total += s.bytes;
  const std::string summary = summary_line(true, selected.size(), total, "session", "sessions");
  if (args.dry_run) return write_or_fail(stdout, summary + "\n", "summary");
  auto cancelled = confirm_deletion(summary, "sessions", args.yes, terminal, stdin, stderr);
  if (!cancelled) return report(cancelled.error());
  if (*cancelled) return write_or_fail(stderr, "cleanup cancelled; no sessions deleted.\n", "cancel notice");

  std::vector<std::string> failures;
  std::uint64_t deleted = 0;
  std::uint64_t reclaimed = 0;
  for (const auto& s : selected) {
    const std::string& id = s.summary.session_id.as_str();
    const SessionOutcome outcome = reverify_and_delete(*dir, s.summary.session_id, args, base::now_utc());
    std::string line;
    switch (outcome.kind) {
      case Kind::deleted:
        ++deleted;
        reclaimed += s.bytes;
        if (!outcome.text.empty()) warn(outcome.text);
        continue;
      case Kind::retained:
        line = "retained session " + id + ": " + outcome.text;
        break;
      case Kind::skipped:
        line = "skipped session " + id + ": session storage lock held (the session may be resuming)";
        break;
      case Kind::failed:
        line = "failed to delete session " + id + ": " + outcome.text;
        break;
    }
    warn(line);
    failures.push_back(std::move(line));
  }
  if (auto written = write_or_fail(stdout, summary_line(false, deleted, reclaimed, "session", "sessions") + "\n",
                                   "summary");
      !written)
    return written;
  if (!failures.empty())
    return report(std::to_string(failures.size()) + " of " + std::to_string(selected.size()) +
                  " selected session(s) could not be deleted");
  return {};
}

CommandOutcome run_logs(const CleanupLogsArgs& args) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  auto dir = daemon::path_helpers::resolve_log_dir(args.logs_dir);
  if (!dir) return report("failed to resolve log dir: " + dir.error().display());
  const base::Timestamp now = base::now_utc();
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec == std::errc::no_such_file_or_directory)
    return write_or_fail(stdout, summary_line(args.dry_run, 0, 0, "log file", "log files") + "\n", "summary");
  if (ec) return report("failed to read log dir " + dir->string() + ": " + os_text(ec.value()));

  struct Selected {
    fs::path path;
    std::uint64_t bytes = 0;
  };
  std::vector<Selected> selected;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const base::Timestamp written{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                  static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    if (written.seconds < 0 || !older_than(now, written, args.older_than)) continue;
    selected.push_back({path, static_cast<std::uint64_t>(st.st_size)});
  }
  std::uint64_t total = 0;
  for (const auto& s : selected) total += s.bytes;
  const std::string summary = summary_line(true, selected.size(), total, "log file", "log files");
  if (args.dry_run) return write_or_fail(stdout, summary + "\n", "summary");
  auto cancelled = confirm_deletion(summary, "log files", args.yes, terminal, stdin, stderr);
  if (!cancelled) return report(cancelled.error());
  if (*cancelled) return write_or_fail(stderr, "cleanup cancelled; no log files deleted.\n", "cancel notice");

  std::uint64_t deleted = 0;
  std::uint64_t reclaimed = 0;
  std::uint64_t failed = 0;
  for (const auto& s : selected) {
    if (::unlink(s.path.c_str()) != 0) {
      warn("failed to delete log file " + s.path.string() + ": " + os_text(errno));
      ++failed;
      continue;
    }
    ++deleted;
    reclaimed += s.bytes;
  }
  if (auto written = write_or_fail(stdout, summary_line(false, deleted, reclaimed, "log file", "log files") + "\n",
                                   "summary");
      !written)
    return written;
  if (failed > 0)
    return report(std::to_string(failed) + " of " + std::to_string(selected.size()) +
                  " selected log file(s) could not be deleted");
  return {};
}

}  // namespace

std::string_view noun_for_count(std::uint64_t count, std::string_view singular, std::string_view plural) {
  return count == 1 ? singular : plural;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  std::size_t unit = 0;
  double divisor = 1024.0;
  while (unit + 1 < std::size(kUnits) && (bytes >> (10 * unit)) > 0xFFFFF) {
    ++unit;
    divisor *= 1024.0;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / divisor, kUnits[unit]);
  return text;
}

std::string summary_line(bool would, std::uint64_t count, std::uint64_t bytes, std::string_view singular,
                         std::string_view plural) {
  return std::string(would ? "would delete " : "deleted ") + std::to_string(count) + " " +
         std::string(noun_for_count(count, singular, plural)) + (would ? ", reclaiming " : ", reclaimed ") +
         size_text(bytes) + " (" + std::to_string(bytes) + (bytes == 1 ? " byte)" : " bytes)");
}

std::uint64_t directory_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      total += directory_size(it->path());
    else if (S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

std::expected<bool, std::string> confirm_deletion(std::string_view summary, std::string_view plural, bool yes,
                                                  bool stdin_is_terminal, std::FILE* in, std::FILE* err) {
  if (yes) return false;
  if (!stdin_is_terminal)
    return std::unexpected("refusing to delete " + std::string(plural) +
                           " non-interactively. Re-run with --yes to confirm, or run from an interactive terminal.");
  int error = 0;
  if (!write_text(err, std::string(summary) + ". Proceed? [y/N]: ", &error))
    return std::unexpected("failed to write confirmation prompt: " + os_text(error));
  std::string answer;
  char* line = nullptr;
  std::size_t capacity = 0;
  if (::getline(&line, &capacity, in) >= 0) answer = line;
  std::free(line);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!answer.empty() && is_space(answer.back())) answer.pop_back();
  std::size_t start = 0;
  while (start < answer.size() && is_space(answer[start])) ++start;
  answer.erase(0, start);
  for (char& c : answer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(answer == "y" || answer == "yes");
}

bool older_than(base::Timestamp now, base::Timestamp last, std::chrono::nanoseconds duration) {
  return nanos_between(last, now) > duration.count();
}

std::vector<SelectedSession> select_sessions(const fs::path& sessions_dir, const std::vector<SessionSummary>& found,
                                             const CleanupSessionsArgs& args, base::Timestamp now) {
  std::vector<SelectedSession> selected;
  for (const SessionSummary& s : found) {
    if (s.is_live || (s.starred && !args.delete_starred) || !older_than(now, s.last_activity_at, args.older_than))
      continue;
    selected.push_back({s, directory_size(daemon::history::resolve_session_dir(sessions_dir, s.session_id))});
  }
  return selected;
}

SessionOutcome reverify_and_delete(const fs::path& sessions_dir, const core::SessionId& id,
                                   const CleanupSessionsArgs& args, base::Timestamp now) {
  const daemon::session_store::SessionStorage storage(sessions_dir);
  // Never waited for: a held lock is a daemon that owns or is resuming the session.
  if (!storage.acquire_ownership(id)) return SessionOutcome{Kind::skipped, {}};
  SessionOutcome outcome = verify_owned(storage, sessions_dir, id, args, now);
  if (outcome.kind == Kind::deleted)
    daemon::unused_session_cleanup::release_reaped_session(storage, id);
  else
    storage.release_ownership();
  return outcome;
}

CommandOutcome run(const CleanupArgs& args) {
  if (const auto* sessions = std::get_if<CleanupSessionsArgs>(&args.command)) return run_sessions(*sessions);
  return run_logs(std::get<CleanupLogsArgs>(args.command));
}

}  // namespace ow::cli::commands::cleanup
