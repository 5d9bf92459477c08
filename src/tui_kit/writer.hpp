// Where terminal bytes go: `FdWriter` collects them for one descriptor (standard error, where the
// interface draws) and hands them to the kernel in one write per flush; `StringWriter` keeps
// them for tests. Anything the backend and the escape builders produce goes through a writer, so
// a wrapper that adds its own sequences keeps them in order with the cells.
#pragma once

#include <unistd.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "tui_kit/backend.hpp"

namespace ow::tui {

template <class W>
concept Writer = requires(W& w, std::string_view bytes) {
  { w.write(bytes) } -> std::same_as<IoResult<void>>;
  { w.flush() } -> std::same_as<IoResult<void>>;
};

// Writes all of `bytes` to `fd`: EINTR is retried, a short write continued, and EAGAIN (a
// descriptor someone made non-blocking) waits until the descriptor takes more. The first other
// error is returned; what was written before it stays written.
IoResult<void> write_all(int fd, std::string_view bytes) noexcept;

class FdWriter {
 public:
  explicit FdWriter(int fd = STDERR_FILENO) noexcept : fd_(fd) {}

  // Only buffers; nothing reaches the descriptor before `flush`.
  IoResult<void> write(std::string_view bytes) {
    pending_.append(bytes);
    return {};
  }
  // The buffered bytes in one write where the kernel takes them at once. On an error the
  // unwritten rest is dropped and the error returned, so nothing is sent again unasked.
  IoResult<void> flush();

  int fd() const noexcept { return fd_; }
  std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  int fd_;
  std::string pending_;
};

class StringWriter {
 public:
  IoResult<void> write(std::string_view bytes) {
    bytes_.append(bytes);
    return {};
  }
  IoResult<void> flush() {
    ++flushes_;
    return {};
  }

  const std::string& bytes() const noexcept { return bytes_; }
  // The bytes written so far, leaving the writer empty.
  std::string take() { return std::exchange(bytes_, {}); }
  int flushes() const noexcept { return flushes_; }

 private:
  std::string bytes_;
  int flushes_ = 0;
};

static_assert(Writer<FdWriter>);
static_assert(Writer<StringWriter>);

}  // namespace ow::tui
