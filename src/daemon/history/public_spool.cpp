#include "daemon/history/public_spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ow::daemon::history {

namespace {

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::optional<PreparedPublicSpool>& slot() {
  static std::optional<PreparedPublicSpool> s;
  return s;
}

// The range's lines as the load hashed them: every piece before a line feed, and a last piece
// without one unless it is empty.
bool range_matches(int fd, const SpooledRange& range) {
  constexpr std::size_t kChunk = 1024 * 1024;
  std::string buffer;
  std::uint64_t hash = 0;
  std::uint64_t at = range.begin;
  std::size_t from = 0;
  while (at < range.end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, range.end - at));
    const std::size_t old = buffer.size();
    buffer.resize(old + want);
    const ssize_t n = ::pread(fd, buffer.data() + old, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) {
      buffer.resize(old);
      continue;
    }
    if (n <= 0) return false;
    buffer.resize(old + static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', from)) != std::string::npos; from = start) {
      hash = add_line_hash(hash, std::string_view(buffer).substr(start, nl - start));
      start = nl + 1;
    }
    buffer.erase(0, start);
    from = buffer.size();
  }
  if (!buffer.empty()) hash = add_line_hash(hash, buffer);
  return hash == range.hash;
}

}  // namespace

std::uint64_t add_line_hash(std::uint64_t hash, std::string_view line) {
  const std::uint64_t h = std::hash<std::string_view>{}(line) ^ (line.size() * 0xff51afd7ed558ccdULL);
  return (hash ^ h) * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL;
}

void offer_prepared_public_spool(PreparedPublicSpool spool) {
  std::optional<PreparedPublicSpool> old;
  std::lock_guard lock(slot_mutex());
  old = std::exchange(slot(), std::move(spool));
}

std::optional<PreparedPublicSpool> take_prepared_public_spool(int log_fd) {
  std::optional<PreparedPublicSpool> taken;
  {
    std::lock_guard lock(slot_mutex());
    if (!slot()) return std::nullopt;
    taken = std::exchange(slot(), std::nullopt);
  }
  struct stat st{};
  if (::fstat(log_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != taken->dev || st.st_ino != taken->ino)
    return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < taken->prefix_bytes || (!taken->ends_at_line_feed && size != taken->prefix_bytes)) return std::nullopt;
  // The ranges are checked side by side; the log's bytes are in the page cache after the load.
  std::atomic<bool> same{true};
  {
    std::vector<std::jthread> checks;
    for (const SpooledRange& range : taken->ranges)
      checks.emplace_back([&same, log_fd, &range] {
        if (!range_matches(log_fd, range)) same = false;
      });
  }
  if (!same) return std::nullopt;
  return taken;
}

void discard_prepared_public_spool() {
  std::optional<PreparedPublicSpool> old;
  std::lock_guard lock(slot_mutex());
  old = std::exchange(slot(), std::nullopt);
}

}  // namespace ow::daemon::history
