#include "daemon/process_files/startup_status.hpp"

#include <cerrno>
#include <limits>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/history/atomic_files.hpp"

namespace ow::daemon::startup_status {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStartupStatusTarget = "ostrawind_daemon::startup_status";
constexpr auto kThrottle = 250ms;

template <class Case>
std::unexpected<StartupStatusError> fail(Case c) {
  return std::unexpected(StartupStatusError{std::move(c)});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::expected<std::string, std::string> encode(const StartupStatus& status) {
  try {
    return rl::to_json_pretty(status);
  } catch (const rl::WriteError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::string StartupStatusError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, WriteFile>) {
          return "failed to write startup status file " + e.path.string() + ": " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, Json>) {
          return "failed to encode or decode startup status: " + e.cause;
        } else if constexpr (std::is_same_v<T, ReadFile>) {
          return "failed to read startup status file " + e.path.string() + ": " + e.error.os_message();
        } else {
          return "failed to prepare startup status directory: " + e.error.display();
        }
      },
      value);
}

fs::path path_for(const fs::path& sessions_dir, const core::SessionId& id) {
  return history::resolve_session_dir(sessions_dir, id) / "startup.json";
}

Result<void> write_status(const fs::path& sessions_dir, const core::SessionId& id, const StartupStatus& status) {
  const fs::path path = path_for(sessions_dir, id);
  auto bytes = encode(status);
  if (!bytes) return fail(StartupStatusError::Json{bytes.error()});
  auto written = history::write_atomic_bytes_preserving_parent(path, *bytes, 0600);
  if (!written) {
    if (written.error().error_number == ENOENT) {
      OW_LOG_DEBUG(kStartupStatusTarget, "skipping startup status write because its parent directory is absent",
                   {"path", path.string()});
      return {};
    }
    return fail(StartupStatusError::WriteFile{path, written.error()});
  }
  return {};
}

Result<void> write_starting(const fs::path& sessions_dir, const core::SessionId& id) {
  return write_status(sessions_dir, id, {StartupStatus::Starting{id.as_str(), StartupStatusCreator::parent_cli}});
}

Result<void> write_ready(const fs::path& sessions_dir, const core::SessionId& id, std::uint32_t pid, std::uint16_t port,
                         const fs::path& credential_file_path) {
  return write_status(sessions_dir, id, {StartupStatus::Ready{id.as_str(), pid, port, credential_file_path}});
}

Result<void> write_failed(const fs::path& sessions_dir, const core::SessionId& id, std::optional<std::uint32_t> pid,
                          std::string message, std::optional<fs::path> log_path) {
  return write_status(sessions_dir, id,
                      {StartupStatus::Failed{id.as_str(), pid, std::move(message), std::move(log_path)}});
}

std::expected<void, base::FileError> write_migrating(const fs::path& path, const StartupStatus& status) {
  auto bytes = encode(status);
  if (!bytes) return std::unexpected(base::FileError{"encode", path, 0, 0, bytes.error()});
  return history::write_atomic_bytes_preserving_parent(path, *bytes, 0600);
}

Result<StartupStatus> read(const fs::path& path) {
  auto text = base::read_file_nofollow(path);
  if (!text) return fail(StartupStatusError::ReadFile{path, text.error()});
  auto status = rl::try_from_json<StartupStatus>(*text);
  if (!status) return fail(StartupStatusError::Json{status.error().display()});
  return std::move(*status);
}

bool status_is_fresh(const StartupStatus& status, std::chrono::nanoseconds age) {
  const bool long_lived = std::holds_alternative<StartupStatus::Migrating>(status.v) ||
                          std::holds_alternative<StartupStatus::Unknown>(status.v);
  return age <= (long_lived ? std::chrono::nanoseconds(60s) : std::chrono::nanoseconds(30s));
}

ThrottledProgressWriter::ThrottledProgressWriter(fs::path path, std::string session_id,
                                                 std::shared_ptr<rt::Clock> clock)
    : path_(std::move(path)), session_id_(std::move(session_id)), clock_(std::move(clock)) {}

void ThrottledProgressWriter::observe_staged_bytes(std::uint64_t value) {
  // A smaller value means the counter behind the observations started over (a new file).
  if (last_bytes_ && value < *last_bytes_) bytes_base_ = saturating_add(bytes_base_, *last_bytes_);
  last_bytes_ = value;
  bytes_staged_ = std::max(bytes_staged_, saturating_add(value, bytes_base_));
}

void ThrottledProgressWriter::on_event(const MigrationProgressEvent& event) {
  if (stopped_) return;
  using E = MigrationProgressEvent;
  if (std::holds_alternative<E::LegacyMovedAside>(event.v) || std::holds_alternative<E::ConvertedPublished>(event.v)) {
    stopped_ = true;
    return;
  }
  bool must_write = false;
  if (const auto* started = std::get_if<E::PhaseStarted>(&event.v)) {
    must_write = started->phase != phase_;
    phase_ = started->phase;
  } else if (const auto* finished = std::get_if<E::PhaseFinished>(&event.v)) {
    must_write = true;
    phase_ = finished->phase;
  } else if (const auto* records = std::get_if<E::RecordsProgress>(&event.v)) {
    records_done_ = records->records_done;
    observe_staged_bytes(records->staged_bytes);
  } else if (const auto* staged = std::get_if<E::StagedBytesProgress>(&event.v)) {
    observe_staged_bytes(staged->staged_bytes);
  } else if (const auto* sublogs = std::get_if<E::SublogProgress>(&event.v)) {
    sublogs_done_ = sublogs->done;
    sublogs_total_ = sublogs->total;
  }
  const rt::Instant now = clock_->now();
  if (must_write || !last_write_ || now - *last_write_ >= kThrottle) write(now);
}

void ThrottledProgressWriter::write(rt::Instant now) {
  const StartupStatus status{StartupStatus::Migrating{session_id_, phase_, records_done_, records_total_, sublogs_done_,
                                                      sublogs_total_, bytes_staged_}};
  if (auto written = write_migrating(path_, status); !written) {
    if (written.error().error_number == ENOENT) {
      OW_LOG_DEBUG(kStartupStatusTarget, "skipping migration progress write because its parent directory is absent",
                   {"path", path_.string()}, {"error", written.error().os_message()});
    } else {
      OW_LOG_WARN(kStartupStatusTarget, "failed to write migration progress", {"path", path_.string()},
                  {"error", written.error().os_message()});
    }
  }
  // A failed write still opens a new window: nothing is retried.
  last_write_ = now;
}

}  // namespace ow::daemon::startup_status
