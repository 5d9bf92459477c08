// The terminal device itself: raw input by termios (no bytes are written for it), the window
// size, and discarding input that is waiting to be read.
#pragma once

#include <termios.h>
#include <unistd.h>

#include "tui_kit/backend.hpp"
#include "tui_kit/geometry.hpp"

namespace ow::tui {

// Raw mode on one terminal descriptor (standard input by default). `enable` saves the current
// settings and applies a raw copy of them (cfmakeraw); `disable` puts back exactly the saved
// settings. Both do nothing when the mode is already as asked, so pausing and resuming around a
// child program work by calling them again. Dropping an enabled value disables it.
class RawMode {
 public:
  explicit RawMode(int fd = STDIN_FILENO) noexcept : fd_(fd) {}
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode() { (void)disable(); }

  IoResult<void> enable();
  IoResult<void> disable();

  bool enabled() const noexcept { return enabled_; }
  int fd() const noexcept { return fd_; }
  // The settings from before the last `enable`, for an emergency restore.
  const termios& saved() const noexcept { return saved_; }

 private:
  int fd_;
  bool enabled_ = false;
  termios saved_{};
};

// The window size of the terminal behind `fd` (TIOCGWINSZ); a terminal that reports no
// columns or no rows counts as no answer (ENOTTY).
IoResult<Size> window_size(int fd);
// Asks standard error, then standard input, then /dev/tty; the first answer wins.
IoResult<Size> window_size();

// Discards input queued on the terminal (tcflush TCIFLUSH) three times with 5 ms between
// the attempts, since a terminal may still be delivering a reply or a mouse report; the
// result of the last attempt.
IoResult<void> flush_pending_input(int fd = STDIN_FILENO);

}  // namespace ow::tui
