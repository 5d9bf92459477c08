#include "account_files/profile_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace ow::account_files {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

void pause_until(SteadyClock::time_point deadline, std::chrono::milliseconds poll) {
  const auto left = deadline - SteadyClock::now();
  std::this_thread::sleep_for(std::min<SteadyClock::duration>(left, poll));
}

std::unexpected<LockError> lock_io(std::string operation, const fs::path& path, int error_number) {
  return std::unexpected(LockError{LockError::Io{base::FileError{std::move(operation), path, error_number}.display()}});
}

}  // namespace

std::string LockError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Path>) return "profile lock path error: " + e.message;
        else if constexpr (std::is_same_v<T, Io>) return "profile lock i/o error: " + e.message;
        else return "timed out acquiring profile lock for " + e.profile;
      },
      v);
}

bool ProfileMutex::try_take() {
  std::lock_guard lock(guard);
  if (held) return false;
  held = true;
  return true;
}

void ProfileMutex::give_back() {
  std::lock_guard lock(guard);
  held = false;
}

std::shared_ptr<ProfileMutex> LockTable::entry(std::string_view profile) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(profile);
  if (it == entries_.end()) it = entries_.emplace(std::string(profile), std::make_shared<ProfileMutex>()).first;
  return it->second;
}

std::expected<ProfileLock, LockError> ProfileLock::acquire_with_timing(LockTable& table, const core::PathResult& directory,
                                                                       std::string_view profile, LockTiming timing) {
  std::shared_ptr<ProfileMutex> mutex = table.entry(profile);
  if (!mutex->try_take()) {
    const auto deadline = SteadyClock::now() + timing.timeout;
    while (!mutex->try_take()) {
      if (SteadyClock::now() >= deadline) return std::unexpected(LockError{LockError::Timeout{std::string(profile)}});
      pause_until(deadline, timing.poll);
    }
  }
  // From here every failure frees the in-process mutex again.
  struct Untake {
    ProfileMutex* mutex;
    ~Untake() {
      if (mutex) mutex->give_back();
    }
  } untake{mutex.get()};

  if (!directory) return std::unexpected(LockError{LockError::Path{directory.error().display()}});
  // 0700: the directory holds bearer tokens.
  if (auto made = base::create_directories_durably(*directory, 0700); !made)
    return std::unexpected(LockError{LockError::Io{made.error().display()}});
  const fs::path path = *directory / (std::string(profile) + ".lock");
  // No O_TRUNC and never unlinked: another process may hold a lock on this very inode.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lock_io("open", path, errno);
  base::UniqueFd file(fd);
  const auto deadline = SteadyClock::now() + timing.timeout;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number != EWOULDBLOCK) return lock_io("flock", path, error_number);
    if (SteadyClock::now() >= deadline) return std::unexpected(LockError{LockError::Timeout{std::string(profile)}});
    pause_until(deadline, timing.poll);
  }
  untake.mutex = nullptr;
  return ProfileLock(std::move(mutex), std::move(file));
}

void ProfileLock::release() {
  if (file_.valid()) {
    (void)::flock(file_.get(), LOCK_UN);
    file_ = base::UniqueFd();
  }
  if (mutex_) {
    mutex_->give_back();
    mutex_.reset();
  }
}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
    file_ = std::move(other.file_);
  }
  return *this;
}

ProfileLock::~ProfileLock() { release(); }

}  // namespace ow::account_files
