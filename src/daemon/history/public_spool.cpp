#include "daemon/history/public_spool.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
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

// Four independent multiply lanes, so that hashing keeps up with reading the page cache; it
// guards against changes, not against someone forging a collision with write access to the log.
std::uint64_t add_line_hash(std::uint64_t hash, std::string_view line) {
  constexpr std::uint64_t kMul = 0xff51afd7ed558ccdULL;
  auto word = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  auto mix = [](std::uint64_t h, std::uint64_t v) {
    h = (h ^ v) * kMul;
    return h ^ (h >> 31);
  };
  std::uint64_t lane[4] = {0x243f6a8885a308d3ULL ^ line.size(), 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                           0x082efa98ec4e6c89ULL};
  const char* p = line.data();
  std::size_t n = line.size();
  for (; n >= 32; p += 32, n -= 32)
    for (int i = 0; i < 4; ++i) lane[i] = mix(lane[i], word(p + 8 * i));
  for (int i = 0; n >= 8; p += 8, n -= 8, ++i) lane[i] = mix(lane[i], word(p));
  std::uint64_t last = 0;
  std::memcpy(&last, p, n);
  lane[3] = mix(lane[3], last ^ (static_cast<std::uint64_t>(n) << 56));
  std::uint64_t h = mix(mix(mix(lane[0], lane[1]), lane[2]), lane[3]);
  return mix(hash * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL, h);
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
