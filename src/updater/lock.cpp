#include "updater/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/advisory_lock.hpp"
#include "base/errno_text.hpp"

namespace ow::updater {

namespace {

std::unexpected<UpdaterError> lock_fail(std::string message) {
  return std::unexpected(UpdaterError::make(UpdaterError::Kind::LockError, std::move(message)));
}

std::string os_text(int error_number) { return base::os_error_text(error_number); }

}  // namespace

UpdateLock::~UpdateLock() {
  if (fd_.get() >= 0) base::unlock_advisory(fd_.get());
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
  if (auto locked = base::lock_advisory(fd.get()); !locked)
    return lock_fail(locked.error().timed_out ? std::string("timed out acquiring update lock")
                                              : os_text(locked.error().error_number));
  return UpdateLock(std::move(fd));
}

}  // namespace ow::updater
