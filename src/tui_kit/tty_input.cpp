#include "tui_kit/tty_input.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ow::tui {
namespace {

std::unexpected<std::error_code> last_error_tty_input() { return std::unexpected(std::error_code(errno, std::system_category())); }

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

TtyInput TtyInput::open() {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return standard_input();
  return adopt(fd);
}

TtyInput TtyInput::standard_input() { return TtyInput(STDIN_FILENO, false); }

TtyInput TtyInput::adopt(int fd) {
  set_nonblocking(fd);
  return TtyInput(fd, true);
}

TtyInput::TtyInput(TtyInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owned_(std::exchange(other.owned_, false)) {}

TtyInput& TtyInput::operator=(TtyInput&& other) noexcept {
  if (this != &other) {
    if (owned_ && fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

TtyInput::~TtyInput() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

IoResult<TtyInput::Chunk> TtyInput::read_available() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  if (!owned_) {
    // Blocking standard input: read only what poll says is there.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return last_error_tty_input();
    if (ready == 0) return Chunk{};
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_, sizeof buffer_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Chunk{};
    return last_error_tty_input();
  }
  if (n == 0) return Chunk{.bytes = {}, .more_available = false, .end_of_file = true};
  const auto count = static_cast<std::size_t>(n);
  return Chunk{.bytes = std::string_view(buffer_, count), .more_available = count == sizeof buffer_, .end_of_file = false};
}

}  // namespace ow::tui
