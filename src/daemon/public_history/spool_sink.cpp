#include "daemon/public_history/spool_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>

#include "base/record/api.hpp"

namespace ow::daemon::public_history {

namespace fs = std::filesystem;

void PartOutput::add(core::PublicHistoryItemV1&& item, std::size_t want_first) {
  if (write_error) return;
  auto line = rl::try_to_json(item);
  if (!line) {
    write_error = line.error().what();
    return;
  }
  sizes.push_back(line->size());
  lines += *line;
  lines += '\n';
  if (first.size() < want_first) first.push_back(std::move(item));
}

void SpoolSink::take_async(std::vector<PartOutput> parts) {
  wait();
  for (const auto& part : parts) queued += part.sizes.size();
  writing = std::move(parts);
  writer = std::jthread([this] {
    try {
      take(writing);
    } catch (...) {
      writer_failure = std::current_exception();
    }
  });
}

void SpoolSink::wait() {
  if (writer.joinable()) writer.join();
  if (writer_failure) std::rethrow_exception(std::exchange(writer_failure, nullptr));
}

void SpoolSink::take(std::vector<PartOutput>& parts) {
  for (auto& part : parts) {
    if (part.write_error && !write_error) write_error = std::move(part.write_error);
    if (write_error) return;
    for (auto& item : part.first)
      if (first.size() < kFirstItems) first.push_back(std::move(item));
    sizes.insert(sizes.end(), part.sizes.begin(), part.sizes.end());
    bytes += part.lines.size();
    // Past the budget the capture fails anyway: the file stops growing.
    if (!io_error && bytes <= kSpoolBudgetBytes) {
      auto written = base::write_all(
          fd, std::span(reinterpret_cast<const std::uint8_t*>(part.lines.data()), part.lines.size()), *path);
      if (!written) io_error = std::move(written.error());
    }
    std::string().swap(part.lines);
  }
}

void adopt_prepared(history::PreparedPublicSpool& prepared, SpoolSink& sink) {
  sink.sizes = std::move(prepared.sizes);
  sink.first = std::move(prepared.first);
  sink.bytes = prepared.bytes;
  sink.queued = sink.sizes.size();
  if (sink.bytes > kSpoolBudgetBytes) return;   // the capture fails anyway
  if (::lseek(sink.fd, static_cast<off_t>(sink.bytes), SEEK_SET) < 0)
    sink.io_error = base::FileError{"write", *sink.path, errno};
}

namespace {

// A checkpoint file still being filled from a load's spool, by path, so that its pages wait for
// it. Never destroyed: a copy may outlive the service and runs until the process ends.
struct PendingCopy {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

struct PendingCopies {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<PendingCopy>> by_path;
};

PendingCopies& pending_copies() {
  static auto* copies = new PendingCopies;
  return *copies;
}

bool pwrite_all(int fd, const char* data, std::size_t size, std::uint64_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The load's parts, in order, from the start of `to`.
bool copy_parts(const std::vector<base::UniqueFd>& parts, const std::vector<std::uint64_t>& part_bytes, int to) {
  std::string buffer(1024 * 1024, '\0');
  std::uint64_t at = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::uint64_t done = 0; done < part_bytes[p];) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), part_bytes[p] - done));
      const ssize_t n = ::pread(parts[p].get(), buffer.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !pwrite_all(to, buffer.data(), static_cast<std::size_t>(n), at)) return false;
      done += static_cast<std::uint64_t>(n);
      at += static_cast<std::uint64_t>(n);
    }
  }
  return true;
}

}  // namespace

void await_copy(const fs::path& path) {
  std::shared_ptr<PendingCopy> copy;
  {
    PendingCopies& all = pending_copies();
    std::lock_guard lock(all.mutex);
    auto found = all.by_path.find(path);
    if (found == all.by_path.end()) return;
    copy = found->second;
  }
  std::unique_lock lock(copy->mutex);
  copy->done_cv.wait(lock, [&] { return copy->done; });
}

void start_copy(std::vector<base::UniqueFd> parts, std::vector<std::uint64_t> part_bytes, base::UniqueFd to,
                fs::path path) {
  auto copy = std::make_shared<PendingCopy>();
  {
    PendingCopies& all = pending_copies();
    std::lock_guard lock(all.mutex);
    all.by_path[path] = copy;
  }
  auto run = [parts = std::move(parts), part_bytes = std::move(part_bytes), to = std::move(to), path, copy]() mutable {
    const bool ok = copy_parts(parts, part_bytes, to.get());
    parts.clear();
    if (!ok || !to.close(path)) {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
    {
      PendingCopies& all = pending_copies();
      std::lock_guard lock(all.mutex);
      all.by_path.erase(path);
    }
    std::lock_guard lock(copy->mutex);
    copy->done = true;
    copy->done_cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    run();   // no thread to be had: copied here
  }
}

}  // namespace ow::daemon::public_history
