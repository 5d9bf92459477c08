#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::shell_process {

std::string os_error_text(int error_number) {
  base::FileError error;
  error.error_number = error_number;
  return error.os_message();
}

std::string ShellCommandError::display() const {
  struct Visitor {
    std::string operator()(const Spawn& e) const { return fmt::format("failed to spawn bash: {}", e.os_error); }
    std::string operator()(const TimedOut& e) const {
      return fmt::format("shell command timed out after {}s", e.seconds);
    }
    std::string operator()(const Cancelled&) const { return "shell invocation was cancelled"; }
    std::string operator()(const CleanupJoin& e) const {
      return fmt::format("shell cancellation cleanup could not join the {} output pump", e.name);
    }
    std::string operator()(const ReadOutput& e) const {
      return fmt::format("failed to read shell output: {}", e.os_error);
    }
    std::string operator()(const Behavior& e) const { return e.message; }
    std::string operator()(const SpawnE2Big& e) const {
      return fmt::format("bash spawn failed E2BIG (dispatch={}, inline_script_len={})", e.dispatch,
                         e.inline_script_len);
    }
    std::string operator()(const TempfileWrite& e) const {
      return fmt::format("failed to write bash tempfile: {}", e.os_error);
    }
    std::string operator()(const ScriptTooLarge& e) const {
      return fmt::format("composed bash script too large: {} bytes exceeds {}-byte ceiling", e.length, e.ceiling);
    }
  };
  return std::visit(Visitor{}, v);
}

std::string OutputTee::debug() const {
  return fmt::format("OutputTee {{ stdout_path: \"{}\", stderr_path: \"{}\", truncate: {}, .. }}",
                     stdout_path.string(), stderr_path.string(), truncate);
}

FileTeeSink::~FileTeeSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, int> FileTeeSink::write_chunk(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    chunk.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

TeeSinkHandle open_tee_sink(const std::filesystem::path& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    const int err = errno;
    OW_LOG_WARN(kShellProcessTarget, "failed to open shell output tee; retaining output in memory",
                {"err", os_error_text(err)}, {"path", path.string()});
    return nullptr;
  }
  auto handle = std::make_shared<SharedTeeSink>();
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) handle->base_offset = static_cast<std::uint64_t>(st.st_size);
  handle->sink = std::make_unique<FileTeeSink>(fd);
  return handle;
}

namespace {

// Keeps the first `head_cap` bytes and the last `tail_cap` bytes of a stream.
class BoundedBuffer {
 public:
  BoundedBuffer(std::size_t head_cap, std::size_t tail_cap) : head_cap_(head_cap), tail_cap_(tail_cap) {}

  // True the first time bytes are dropped.
  bool append(std::string_view chunk) {
    if (head_.size() < head_cap_) {
      const std::size_t take = std::min(chunk.size(), head_cap_ - head_.size());
      head_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
    }
    if (chunk.empty()) return false;
    tail_.append(chunk);
    // Trim in batches so each byte moves a bounded number of times.
    if (tail_.size() > 2 * tail_cap_ + kReadBufferSize) {
      const std::size_t cut = tail_.size() - tail_cap_;
      tail_.erase(0, cut);
      const bool first = dropped_ == 0;
      dropped_ += cut;
      return first;
    }
    return false;
  }

  void finish(PumpOutput& out) {
    out.gap_at = head_.size();
    out.dropped = dropped_;
    out.bytes = std::move(head_);
    out.bytes.append(tail_);
  }

 private:
  std::size_t head_cap_;
  std::size_t tail_cap_;
  std::string head_;
  std::string tail_;
  std::uint64_t dropped_ = 0;
};

// Finds the last boundary line across chunk edges: the wrapper prints its own after all the
// command's output, so a later one replaces an earlier one.
class BoundaryScan {
 public:
  explicit BoundaryScan(std::string line) : line_(std::move(line)) {}
  // True when `found` moved.
  bool feed(std::string_view chunk, std::uint64_t chunk_offset, std::optional<std::uint64_t>& found) {
    if (line_.empty()) return false;
    std::string window = carry_;
    window.append(chunk);
    const std::uint64_t window_offset = chunk_offset - carry_.size();
    const std::size_t at = window.rfind(line_);
    const bool moved = at != std::string::npos && (!found || window_offset + at > *found);
    if (moved) found = window_offset + at;
    const std::size_t keep = line_.size() - 1;
    carry_ = window.size() > keep ? window.substr(window.size() - keep) : window;
    return moved;
  }

 private:
  std::string line_;
  std::string carry_;
};

std::expected<void, int> write_to_sink(const TeeSinkHandle& sink, const std::string& chunk) {
  std::lock_guard lock(sink->mutex);
  if (!sink->sink) return std::unexpected(EBADF);
  return sink->sink->write_chunk(chunk);
}

}  // namespace

rt::Task<std::expected<PumpOutput, int>> pump_pipe(std::optional<proc::PipeReader> pipe, PumpOptions options) {
  PumpOutput out;
  if (!pipe) co_return out;
  TeeSinkHandle sink = options.sink;
  if (!sink && options.tee_path) {
    const std::filesystem::path path = *options.tee_path;
    const bool truncate = options.truncate;
    auto open_job = rt::spawn_blocking([path, truncate] { return open_tee_sink(path, truncate); }, "shell tee open");
    auto opened = co_await open_job.join();
    if (opened) sink = std::move(*opened);
  }
  BoundedBuffer kept(options.head_cap, options.tail_cap);
  BoundaryScan scan(options.boundary_line);
  std::uint64_t teed = 0;
  std::vector<char> buffer(kReadBufferSize);
  const std::span<char> window(buffer.data(), buffer.size());
  for (;;) {
    auto read = co_await pipe->read_some(window);
    if (!read) co_return std::unexpected(read.error().value());
    const std::size_t n = *read;
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), n);
    const std::uint64_t chunk_offset = out.total;
    out.total += n;
    if (options.track_boundary) {
      if (scan.feed(chunk, chunk_offset, out.last_boundary) && options.boundary_mark && sink) {
        options.boundary_mark->file_offset.store(static_cast<std::int64_t>(sink->base_offset + *out.last_boundary));
      }
    }
    if (kept.append(chunk)) {
      OW_LOG_WARN(kShellProcessTarget, "shell output exceeded its in-memory bound; keeping head and tail",
                  {"channel", options.channel}, {"head_bytes", options.head_cap}, {"tail_bytes", options.tail_cap});
    }
    if (!sink) continue;
    std::size_t tee_len = n;
    bool capped = false;
    if (teed + n > options.tee_cap) {
      tee_len = static_cast<std::size_t>(options.tee_cap - teed);
      capped = true;
    }
    if (tee_len > 0) {
      std::string copy(chunk.substr(0, tee_len));
      TeeSinkHandle target = sink;
      auto write_job =
          rt::spawn_blocking([target, copy = std::move(copy)] { return write_to_sink(target, copy); }, "shell tee write");
      auto joined = co_await write_job.join();
      std::optional<std::string> failure;
      if (!joined) {
        failure = fmt::format("shell output tee task failed: {}", joined.error().message);
      } else if (!*joined) {
        failure = os_error_text(joined->error());
      }
      if (failure) {
        OW_LOG_WARN(kShellProcessTarget, "failed to append shell output tee; continuing in memory", {"err", *failure});
        sink.reset();
        continue;
      }
      teed += tee_len;
    }
    if (capped) {
      OW_LOG_WARN(kShellProcessTarget, "shell output tee reached its size cap; later output is not written",
                  {"channel", options.channel}, {"cap_bytes", options.tee_cap});
      sink.reset();
    }
  }
  kept.finish(out);
  co_return out;
}

}  // namespace ow::daemon::shell_process
