#include "base/advisory_lock.hpp"

#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace ow::base {

std::expected<void, AdvisoryLockFailure> lock_advisory(int fd, const AdvisoryLockWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.patience;
  for (;;) {
    if (::flock(fd, (wait.exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return {};
    const int error_number = errno;
    if (error_number != EWOULDBLOCK && error_number != EINTR)
      return std::unexpected(AdvisoryLockFailure{false, error_number});
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(AdvisoryLockFailure{true, 0});
    std::this_thread::sleep_for(wait.retry);
  }
}

void unlock_advisory(int fd) noexcept { (void)::flock(fd, LOCK_UN); }

}  // namespace ow::base
