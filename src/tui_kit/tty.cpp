#include "tui_kit/tty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <ctime>

namespace ow::tui {
namespace {

std::unexpected<std::error_code> last_error() { return std::unexpected(std::error_code(errno, std::system_category())); }

int tcsetattr_retrying(int fd, const termios& settings) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &settings);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

IoResult<void> RawMode::enable() {
  if (enabled_) return {};
  termios current{};
  if (::tcgetattr(fd_, &current) != 0) return last_error();
  termios raw = current;
  ::cfmakeraw(&raw);
  if (tcsetattr_retrying(fd_, raw) != 0) return last_error();
  saved_ = current;
  enabled_ = true;
  return {};
}

IoResult<void> RawMode::disable() {
  if (!enabled_) return {};
  if (tcsetattr_retrying(fd_, saved_) != 0) return last_error();
  enabled_ = false;
  return {};
}

IoResult<Size> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return last_error();
  if (ws.ws_col == 0 || ws.ws_row == 0) return std::unexpected(std::make_error_code(std::errc::inappropriate_io_control_operation));
  return Size{ws.ws_col, ws.ws_row};
}

IoResult<Size> window_size() {
  IoResult<Size> size = window_size(STDERR_FILENO);
  if (size) return size;
  size = window_size(STDIN_FILENO);
  if (size) return size;
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return size;
  IoResult<Size> from_tty = window_size(tty);
  ::close(tty);
  return from_tty ? from_tty : size;
}

IoResult<void> flush_pending_input(int fd) {
  int rc = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      timespec pause{.tv_sec = 0, .tv_nsec = 5'000'000};
      while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
      }
    }
    rc = ::tcflush(fd, TCIFLUSH);
  }
  if (rc != 0) return last_error();
  return {};
}

}  // namespace ow::tui
