#include "tui_kit/writer.hpp"

#include <poll.h>

#include <cerrno>

namespace ow::tui {

IoResult<void> write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
      continue;
    }
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

IoResult<void> FdWriter::flush() {
  if (pending_.empty()) return {};
  IoResult<void> result = write_all(fd_, pending_);
  pending_.clear();
  return result;
}

}  // namespace ow::tui
