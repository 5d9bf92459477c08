#include "launch_approvals/launch_approvals.hpp"

#include "base/advisory_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/digest.hpp"
#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "core/ids/project_key.hpp"

namespace ow::launch_approvals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loads and saves take milliseconds; a lock still held after this is someone else's stuck
// process, and the caller is told rather than left waiting.
constexpr auto kLockPatience = 5s;
constexpr auto kLockRetry = 20ms;

LaunchApprovalError unreadable(std::string_view why) {
  return LaunchApprovalError{"launch approvals file is unreadable: " + std::string(why)};
}

// A whole-file advisory lock on the store's lock file, released when the value goes away.
class LockGuard {
 public:
  static std::expected<LockGuard, LaunchApprovalError> acquire(const fs::path& store, bool exclusive) {
    const fs::path lock_path = store.parent_path() / kLockFileName;
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return std::unexpected(LaunchApprovalError{"cannot open " + lock_path.string() + ": " + base::errno_text(errno)});
    LockGuard guard(fd);
    auto locked = base::lock_advisory(fd, {.exclusive = exclusive, .retry = kLockRetry, .patience = kLockPatience});
    if (locked) return guard;
    if (locked.error().timed_out)
      return std::unexpected(LaunchApprovalError{lock_path.string() + " is held by another process"});
    return std::unexpected(
        LaunchApprovalError{"cannot lock " + lock_path.string() + ": " + base::errno_text(locked.error().error_number)});
  }
  LockGuard(LockGuard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() {
    if (fd_ >= 0) ::close(fd_);   // closing the only descriptor releases the lock
  }

 private:
  explicit LockGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

bool store_absent(const fs::path& file) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  return status.type() == fs::file_type::not_found;
}

// The store's content without taking the lock; none on disk reads as an empty store.
std::expected<LaunchApprovalsFileV1, LaunchApprovalError> read_unlocked(const fs::path& file) {
  if (store_absent(file)) return LaunchApprovalsFileV1{};
  auto text = base::read_file_nofollow(file);
  if (!text) return std::unexpected(unreadable(text.error().display()));
  auto parsed = rl::try_from_json<LaunchApprovalsFileV1>(*text);
  if (!parsed) return std::unexpected(unreadable(parsed.error().display()));
  if (parsed->version != 1)
    return std::unexpected(unreadable("unsupported version " + std::to_string(parsed->version)));
  return std::move(*parsed);
}

}  // namespace

std::string launch_digest(std::string_view bytes) {
  const base::Sha256Digest digest = base::sha256(bytes);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::expected<LaunchApprovalStore, LaunchApprovalError> LaunchApprovalStore::for_project(const fs::path& config_dir,
                                                                                         const fs::path& project_dir) {
  auto key = core::canonical_project_key(project_dir);
  if (!key) return std::unexpected(LaunchApprovalError{key.error().display()});
  return LaunchApprovalStore(config_dir / "projects" / *key / kStoreFileName);
}

std::expected<LaunchApprovalsFileV1, LaunchApprovalError> LaunchApprovalStore::load() const {
  // Nothing to lock when nothing was ever saved: no directory is created just to read.
  if (store_absent(file_)) return LaunchApprovalsFileV1{};
  auto lock = LockGuard::acquire(file_, false);
  if (!lock) return std::unexpected(unreadable(lock.error().display()));
  return read_unlocked(file_);
}

CheckResult LaunchApprovalStore::check(std::string_view kind, std::string_view name, std::string_view digest) const {
  auto store = load();
  if (!store) return CheckResult{CheckStatus::store_unreadable, store.error().display()};
  for (const LaunchApprovalRecordV1& r : store->approvals) {
    if (r.kind == kind && r.name == name && r.digest == digest) return CheckResult{CheckStatus::approved, {}};
  }
  return CheckResult{CheckStatus::not_approved, {}};
}

std::expected<void, LaunchApprovalError> LaunchApprovalStore::record(std::string_view kind, std::string_view name,
                                                                     std::string_view digest) const {
  const fs::path dir = file_.parent_path();
  if (auto made = base::create_directories_durably(dir, 0700); !made)
    return std::unexpected(LaunchApprovalError{made.error().display()});
  auto lock = LockGuard::acquire(file_, true);
  if (!lock) return std::unexpected(lock.error());
  auto store = OW_TRY(read_unlocked(file_));
  std::erase_if(store.approvals,
                [&](const LaunchApprovalRecordV1& r) { return r.kind == kind && r.name == name; });
  store.approvals.push_back(
      LaunchApprovalRecordV1{std::string(kind), std::string(name), std::string(digest), base::now_utc()});
  std::sort(store.approvals.begin(), store.approvals.end(),
            [](const LaunchApprovalRecordV1& a, const LaunchApprovalRecordV1& b) {
              return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
            });
  store.version = 1;
  std::string text = rl::to_json_pretty(store);
  text += '\n';
  if (auto written = base::write_file_atomic_exact_mode(file_, text, 0600); !written)
    return std::unexpected(LaunchApprovalError{written.error().display()});
  return {};
}

}  // namespace ow::launch_approvals
