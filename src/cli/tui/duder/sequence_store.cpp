#include "cli/tui/duder/sequence_store.hpp"

#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_ops.hpp"

namespace ow::cli::tui::duder {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockTimedOut = "duder sequence reservation lock timed out";
constexpr std::string_view kMalformed = "duder sequence state is malformed";
constexpr std::string_view kExhausted = "duder sequence counter is exhausted";

std::string read_failure(const std::error_code& ec) { return "could not read duder sequence state: " + ec.message(); }

std::expected<void, std::string> private_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(read_failure(ec));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(read_failure(std::error_code(errno, std::generic_category())));
  return {};
}

// The locked file: closing it drops the lock.
class SequenceLock {
 public:
  explicit SequenceLock(int fd) : fd_(fd) {}
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;
  ~SequenceLock() {
    (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
  }

 private:
  int fd_;
};

std::expected<int, std::string> take_lock(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(read_failure(std::error_code(errno, std::generic_category())));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return std::unexpected(read_failure(std::error_code(err, std::generic_category())));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::unexpected(std::string(kLockTimedOut));
    }
    std::this_thread::yield();
  }
}

// The number stored under `field`, none when the file is missing.
std::expected<std::optional<std::uint64_t>, std::string> read_counter(const fs::path& file, std::string_view field) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(read_failure(std::error_code(errno, std::generic_category())));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(read_failure(std::error_code(err, std::generic_category())));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  const auto* object = ec ? nullptr : value.if_object();
  if (!object) return std::unexpected(std::string(kMalformed));
  const auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const boost::json::value* v = object->if_contains(key);
    if (!v) return std::nullopt;
    if (const auto* u = v->if_uint64()) return *u;
    if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
  };
  const std::optional<std::uint64_t> version = number("schema_version");
  const std::optional<std::uint64_t> counter = number(field);
  if (version != 1u || !counter) return std::unexpected(std::string(kMalformed));
  return counter;
}

std::expected<void, std::string> write_counter(const fs::path& file, std::string_view field, std::uint64_t value) {
  const std::string text = "{\"schema_version\":1,\"" + std::string(field) + "\":" + std::to_string(value) + "}";
  if (auto written = base::write_file_atomic_exact_mode(file, text, 0600); !written)
    return std::unexpected("could not persist duder sequence state: " + written.error().display());
  return {};
}

}  // namespace

std::string encode_pane_id(std::string_view pane_id) {
  if (pane_id.empty()) return "%00";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : pane_id) {
    const auto b = static_cast<unsigned char>(c);
    const bool kept = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' ||
                      b == '.' || b == '_';
    if (kept) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

std::expected<std::uint64_t, std::string> FileSequenceStore::reserve(std::uint64_t minimum) {
  const fs::path dir = directory();
  if (auto made = private_directory(dir); !made) return std::unexpected(made.error());
  auto fd = take_lock(dir / "reservation.lock");
  if (!fd) return std::unexpected(fd.error());
  const SequenceLock lock(*fd);
  if (auto made = private_directory(dir / "panes"); !made) return std::unexpected(made.error());
  auto hwm = read_counter(dir / "hwm.json", "hwm");
  if (!hwm) return std::unexpected(hwm.error());
  auto floor = read_counter(pane_file(), "floor");
  if (!floor) return std::unexpected(floor.error());
  std::uint64_t base = hwm->value_or(0);
  if (*floor) base = std::max(base, **floor);
  if (base == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string(kExhausted));
  const std::uint64_t next = std::max(base + 1, minimum);
  if (auto w = write_counter(dir / "hwm.json", "hwm", next); !w) return std::unexpected(w.error());
  if (auto w = write_counter(pane_file(), "floor", next); !w) return std::unexpected(w.error());
  return next;
}

}  // namespace ow::cli::tui::duder
