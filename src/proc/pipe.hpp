// Pipe ends to and from a child process as async byte streams. Each read or write runs on the
// executor of the task that calls it (no runtime is remembered, so a pipe end may outlive one);
// reads and writes honour task cancellation.
#pragma once

#include "rt/task.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace ow::proc {

using rt::Task;

class PipeReader {
 public:
  // Takes ownership of fd (made non-blocking here).
  explicit PipeReader(int fd);
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to buffer.size() bytes; 0 means end of stream.
  Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer);
  // Everything up to end of stream.
  Task<std::expected<std::string, std::error_code>> read_to_end();
  void close();
  // The non-blocking descriptor, still owned here, for callers that poll it themselves (a
  // blocking-pool thread with no runtime); -1 once closed.
  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  explicit PipeWriter(int fd);
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  Task<std::expected<void, std::error_code>> write_all(std::string_view bytes);
  // Closing signals end of input to the child.
  void close();
  // The non-blocking descriptor, still owned here; -1 once closed.
  int native_handle() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ow::proc
