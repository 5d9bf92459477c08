#include "updater/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/errno_text.hpp"

namespace ow::updater {

namespace {

std::unexpected<UpdaterError> lock_fail(std::string message) {
  return std::unexpected(UpdaterError::make(UpdaterError::Kind::LockError, std::move(message)));
}

std::string os_text(int error_number) { return base::os_error_text(error_number); }

}  // namespace

UpdateLock::~UpdateLock() {
  if (fd_.get() >= 0) (void)::flock(fd_.get(), LOCK_UN);
}

std::expected<UpdateLock, UpdaterError> UpdateLock::acquire(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return lock_fail(os_text(ec.value()));
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return lock_fail(os_text(errno));
  if (::fchmod(fd.get(), 0600) != 0) return lock_fail(os_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return lock_fail(os_text(errno));
    if (std::chrono::steady_clock::now() >= deadline) return lock_fail("timed out acquiring update lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return UpdateLock(std::move(fd));
}

}  // namespace ow::updater
