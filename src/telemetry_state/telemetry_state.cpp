#include "telemetry_state/telemetry_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <mutex>

#include "base/advisory_lock.hpp"
#include "base/file_ops.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "core/ids/directories.hpp"

namespace ow::telemetry_state {
namespace fs = std::filesystem;
using Kind = TelemetryStateError::Kind;

namespace {

std::unexpected<TelemetryStateError> fail(Kind kind, std::string message, int error_number = 0) {
  return std::unexpected(TelemetryStateError{kind, std::move(message), error_number});
}

std::string os_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

std::unexpected<TelemetryStateError> io(int error_number) {
  return fail(Kind::Io, "telemetry state i/o error: " + os_text(error_number), error_number);
}

std::unexpected<TelemetryStateError> content(std::string_view detail) {
  return fail(Kind::ContentValidation, "telemetry state content validation failed: " + std::string(detail));
}

std::unexpected<TelemetryStateError> unresolvable(std::string_view detail) {
  return fail(Kind::Unresolvable, "telemetry state could not be resolved: " + std::string(detail));
}

std::unexpected<TelemetryStateError> owner_mismatch(uid_t owner) {
  return fail(Kind::OwnerMismatch, fmt::format("telemetry state file owner uid ({}) does not match effective uid ({})",
                                               owner, ::geteuid()));
}

std::expected<void, TelemetryStateError> check_directory(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io(errno);
  if (st.st_uid != ::geteuid()) return owner_mismatch(st.st_uid);
  if (!S_ISDIR(st.st_mode)) return content("expected directory, found non-directory");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return fail(Kind::DirectoryMode, fmt::format("telemetry state directory mode allows group/other access (got 0o{:o}): {}",
                                                 st.st_mode, path.string()));
  return {};
}

std::expected<void, TelemetryStateError> check_file(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io(errno);
  if (st.st_uid != ::geteuid()) return owner_mismatch(st.st_uid);
  if (!S_ISREG(st.st_mode)) return fail(Kind::Symlink, "telemetry state file is a symlink: " + std::string(name));
  if ((st.st_mode & 07777) != 0600)
    return fail(Kind::FileMode, fmt::format("telemetry state file mode is not 0600 (got 0o{:o}): {}", st.st_mode, name));
  return {};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Opens the data root by walking down from its nearest existing ancestor with O_NOFOLLOW at
// every step, so that no component below that ancestor can be swapped for a link to
// somewhere else; `create` makes the missing components 0700.
std::expected<base::UniqueFd, TelemetryStateError> open_data_dir(const fs::path& root, bool create) {
  if (has_nul(root.native())) return unresolvable("path contains interior nul byte");
  fs::path ancestor = root.lexically_normal();
  while (ancestor.has_relative_path() && !ancestor.has_filename()) ancestor = ancestor.parent_path();
  std::deque<std::string> missing;
  for (;;) {
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) == 0) break;
    if (!ancestor.has_relative_path() || ancestor == ancestor.parent_path())
      return unresolvable("no existing ancestor found for path");
    missing.push_front(ancestor.filename().string());
    ancestor = ancestor.parent_path();
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(ancestor, ec);
  if (ec) return io(ec.value());
  base::UniqueFd dir(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return io(errno);
  fs::path current = canonical;
  for (const std::string& component : missing) {
    if (component == "." || component == "..") return unresolvable("no existing ancestor found for path");
    bool created = false;
    if (create) {
      if (::mkdirat(dir.get(), component.c_str(), 0700) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return io(errno);
      }
    }
    base::UniqueFd next(::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return io(errno);
    dir = std::move(next);
    current /= component;
    if (created && ::fchmod(dir.get(), 0700) != 0) return io(errno);
    OW_TRY(check_directory(dir.get(), current));
  }
  if (missing.empty())
    OW_TRY(check_directory(dir.get(), current));
  return dir;
}

std::expected<fs::path, TelemetryStateError> resolve_root() {
  auto root = core::data_root();
  if (!root) return unresolvable(root.error().display());
  return *root;
}

std::expected<TelemetryState, TelemetryStateError> read_state(int dir) {
  base::UniqueFd fd(::openat(dir, kStateFileName.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(Kind::Symlink, "telemetry state file is a symlink: " + std::string(kStateFileName));
    return io(errno);
  }
  OW_TRY(check_file(fd.get(), kStateFileName));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto state = rl::try_from_json<TelemetryState>(text);
  if (!state) return fail(Kind::Serialization, "telemetry state serialization error: " + state.error().display());
  OW_TRY(validate(*state));
  return std::move(*state);
}

// Holds the process-wide mutex and the exclusive lock on telemetry-state.lock; the lock goes
// before the mutex.
class AdvisoryLockGuard {
 public:
  AdvisoryLockGuard(std::unique_lock<std::mutex> mutex, base::UniqueFd file)
      : mutex_(std::move(mutex)), file_(std::move(file)) {}
  AdvisoryLockGuard(AdvisoryLockGuard&&) = default;
  ~AdvisoryLockGuard() {
    if (file_.valid()) base::unlock_advisory(file_.get());
    file_ = base::UniqueFd();
  }

 private:
  std::unique_lock<std::mutex> mutex_;
  base::UniqueFd file_;
};

std::mutex& process_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<AdvisoryLockGuard, TelemetryStateError> take_lock(int dir) {
  // A std::mutex cannot be poisoned: an exception inside the section unlocks it on unwinding.
  std::unique_lock mutex(process_mutex());
  base::UniqueFd fd(::openat(dir, kLockFileName.data(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return io(errno);
  if (::fchmod(fd.get(), 0600) != 0) return io(errno);
  OW_TRY(check_file(fd.get(), kLockFileName));
  auto locked = base::lock_advisory(fd.get(), {.exclusive = true, .retry = std::chrono::milliseconds(50),
                                               .patience = std::chrono::seconds(10)});
  if (!locked) {
    if (locked.error().timed_out) return fail(Kind::LockTimeout, "telemetry state advisory lock timeout");
    return io(locked.error().error_number);
  }
  return AdvisoryLockGuard(std::move(mutex), std::move(fd));
}

std::string temp_name() {
  static std::atomic<std::uint64_t> counter{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format(".{}.{}.{}.{}.tmp", kStateFileName, ::getpid(), nanos, counter.fetch_add(1));
}

std::expected<void, TelemetryStateError> write_state(int dir, const fs::path& dir_path, const TelemetryState& state) {
  std::string text;
  try {
    text = rl::to_json_pretty(state);
  } catch (const std::exception& e) {
    return fail(Kind::Serialization, std::string("telemetry state serialization error: ") + e.what());
  }
  std::string name;
  base::UniqueFd fd;
  for (int attempt = 0; attempt < 33 && !fd.valid(); ++attempt) {
    name = temp_name();
    fd = base::UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return io(errno);
  }
  if (!fd.valid())
    return fail(Kind::Io, "telemetry state i/o error: could not create unique temp file after retries", EEXIST);
  if (::fchmod(fd.get(), 0600) != 0) return io(errno);
  OW_TRY(check_file(fd.get(), name));
  auto durable = [&]() -> std::expected<void, TelemetryStateError> {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io(errno);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return io(errno);
    if (::renameat(dir, name.c_str(), dir, kStateFileName.data()) != 0) return io(errno);
    if (::fsync(dir) != 0) return io(errno);
    return {};
  }();
  if (!durable) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      const int error_number = errno;
      std::fprintf(stderr, "telemetry-state: failed to clean up temp file '%s': %s\n", (dir_path / name).c_str(),
                   os_text(error_number).c_str());
    }
    return std::unexpected(durable.error());
  }
  return {};
}

}  // namespace

TelemetryState TelemetryState::create_new() { return TelemetryState{1, base::new_uuid_v4().to_string(), std::nullopt}; }

std::expected<void, TelemetryStateError> validate(const TelemetryState& state) {
  if (state.version != 1)
    return fail(Kind::VersionMismatch, fmt::format("telemetry state file version mismatch: expected 1, got {}", state.version));
  auto uuid = base::parse_uuid(state.installation_id);
  if (!uuid) return content(uuid.error().display());
  if (uuid->version() != 4)
    return fail(Kind::UuidNotV4, "telemetry state uuid is not version 4: " + state.installation_id);
  const std::string canonical = uuid->to_string();
  if (canonical != state.installation_id)
    return content("installation_id is not in canonical form: expected " + canonical + ", got " + state.installation_id);
  return {};
}

std::expected<TelemetryState, TelemetryStateError> ensure_or_resolve_in(const fs::path& data_root) {
  auto dir = OW_TRY(open_data_dir(data_root, true));
  auto lock = take_lock(dir.get());
  if (!lock) return std::unexpected(lock.error());
  auto state = read_state(dir.get());
  if (state || !state.error().is_not_found()) return state;
  TelemetryState fresh = TelemetryState::create_new();
  OW_TRY(write_state(dir.get(), data_root, fresh));
  return fresh;
}

std::expected<TelemetryState, TelemetryStateError> lookup_in(const fs::path& data_root) {
  auto dir = OW_TRY(open_data_dir(data_root, false));
  return read_state(dir.get());
}

std::expected<TelemetryState, TelemetryStateError> ensure_or_resolve() {
  auto root = OW_TRY(resolve_root());
  return ensure_or_resolve_in(root);
}

std::expected<TelemetryState, TelemetryStateError> lookup() {
  auto root = OW_TRY(resolve_root());
  return lookup_in(root);
}

}  // namespace ow::telemetry_state
