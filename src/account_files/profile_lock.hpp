// The lock of one account profile: first the profile's in-process mutex (threads of this
// process), then an exclusive advisory lock on "<profile>.lock" in the account directory (other
// processes: front ends, the auth command, session daemons). Both are polled to a deadline, never
// waited on without bound. A thread that asks again for a lock it holds waits out the deadline and
// fails, so multi-step work is done inside one hold.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/file_ops.hpp"
#include "core/ids/directories.hpp"

namespace ow::account_files {

struct LockError {
  struct Path {
    std::string message;   // the path-resolution error's text
  };
  struct Io {
    std::string message;   // the operating system's error with its operation and path
  };
  struct Timeout {
    std::string profile;
  };
  std::variant<Path, Io, Timeout> v;

  // "profile lock path error: {}", "profile lock i/o error: {}",
  // "timed out acquiring profile lock for {}"
  std::string display() const;
  bool is_timeout() const { return std::holds_alternative<Timeout>(v); }
};

// Waiting for each of the two levels: up to `timeout`, trying again every `poll`.
struct LockTiming {
  std::chrono::milliseconds timeout{10'000};
  std::chrono::milliseconds poll{50};
};

// The in-process side of one profile: a flag rather than a std::mutex, so that a hold may end on
// another thread than the one that took it.
struct ProfileMutex {
  std::mutex guard;
  bool held = false;
  bool try_take();
  void give_back();
};

// One per account kind and process; an entry is made the first time a name is locked and stays.
class LockTable {
 public:
  std::shared_ptr<ProfileMutex> entry(std::string_view profile);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ProfileMutex>, std::less<>> entries_;
};

// The proof of holding one profile's lock. Dropping it unlocks the file (a failure to unlock is
// ignored), closes it and frees the in-process mutex. The lock file is never deleted.
class ProfileLock {
 public:
  // `directory` resolves the account directory (made with mode 0700 and its missing parents).
  static std::expected<ProfileLock, LockError> acquire_with_timing(LockTable& table,
                                                                   const core::PathResult& directory,
                                                                   std::string_view profile, LockTiming timing = {});
  ProfileLock(ProfileLock&&) noexcept = default;
  ProfileLock& operator=(ProfileLock&&) noexcept;
  ~ProfileLock();

 private:
  ProfileLock(std::shared_ptr<ProfileMutex> mutex, base::UniqueFd file) : mutex_(std::move(mutex)), file_(std::move(file)) {}
  void release();

  std::shared_ptr<ProfileMutex> mutex_;
  base::UniqueFd file_;
};

}  // namespace ow::account_files
