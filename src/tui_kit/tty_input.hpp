// Where terminal input is read: our own open file description of the controlling terminal,
// non-blocking. O_NONBLOCK is never set on standard input: its description is shared with the
// shell, and the flag would outlive us there. Without /dev/tty, standard input is read after
// poll(2) says it is readable, so a read never blocks and its flags stay as they are.
#pragma once

#include <string_view>

#include "tui_kit/backend.hpp"

namespace ow::tui {

class TtyInput {
 public:
  // Reads this much at most at a time, the size of the terminal driver's input buffer: a read
  // that fills it may have left more behind.
  static constexpr std::size_t kReadSize = 4096;

  // /dev/tty (O_RDWR | O_NOCTTY | O_CLOEXEC, then O_NONBLOCK on that descriptor), or standard
  // input when it cannot be opened.
  static TtyInput open();
  // Standard input, borrowed and left blocking.
  static TtyInput standard_input();
  // A descriptor of our own (a pty in tests); it is made non-blocking and closed with us.
  static TtyInput adopt(int fd);

  TtyInput(TtyInput&& other) noexcept;
  TtyInput& operator=(TtyInput&& other) noexcept;
  TtyInput(const TtyInput&) = delete;
  TtyInput& operator=(const TtyInput&) = delete;
  ~TtyInput();

  struct Chunk {
    std::string_view bytes;  // valid until the next read
    bool more_available = false;
    bool end_of_file = false;
  };
  // What can be read without waiting: nothing (empty bytes) when nothing is ready.
  IoResult<Chunk> read_available();

  int fd() const noexcept { return fd_; }
  // False for the standard input fallback.
  bool owns_descriptor() const noexcept { return owned_; }

 private:
  TtyInput(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}

  int fd_ = -1;
  bool owned_ = false;
  char buffer_[kReadSize];
};

}  // namespace ow::tui
