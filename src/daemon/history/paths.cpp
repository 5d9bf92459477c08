#include "daemon/history/paths.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/file_ops.hpp"
#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "daemon/history/atomic_files.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::history {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFirstLineBudget = 16 * 1024 * 1024 + 1;

bool has_member(rl::JsonNode object, std::string_view key) {
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.key(i) == key) return true;
  return false;
}

}  // namespace

fs::path session_dir(const fs::path& sessions_dir, const core::SessionId& id) {
  return resolve_session_dir(sessions_dir, id);
}

Result<void> ensure_session_dir(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return {};
  auto created = base::create_directories_durably(dir, 0700);
  if (!created) return std::unexpected(HistoryError::io(dir, created.error()));
  if (*created && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(HistoryError::io(dir, base::FileError{"chmod", dir, errno}));
  return {};
}

bool has_format_manifest(const fs::path& dir) { return session_history::is_regular_file_at(dir / "format.json"); }

SessionLogFormat SessionLogFormat::detect(const fs::path& session_dir) {
  return {has_format_manifest(session_dir) ? V1 : Legacy};
}

FirstLine inspect_first_line(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FirstLine::Nothing;
  base::UniqueFd owned(fd);
  std::uint64_t budget = kFirstLineBudget;
  std::string pending;   // bytes read but not yet judged
  std::array<char, 65536> buffer;
  bool eof = false;
  for (;;) {
    std::size_t nl = pending.find('\n');
    while (nl == std::string::npos && !eof && pending.size() < budget) {
      const std::size_t want = std::min<std::uint64_t>(buffer.size(), budget - pending.size());
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FirstLine::Nothing;
      }
      if (n == 0) {
        eof = true;
        break;
      }
      const std::size_t before = pending.size();
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      nl = pending.find('\n', before);
    }
    if (pending.empty()) return FirstLine::Nothing;
    // A line that used up the whole budget without its line feed is too long to judge.
    if (nl == std::string::npos && pending.size() >= budget) return FirstLine::Nothing;
    const std::size_t line_len = nl == std::string::npos ? pending.size() : nl + 1;
    const std::string_view line = std::string_view(pending).substr(0, nl == std::string::npos ? line_len : nl);
    if (!base::is_valid_utf8(line)) return FirstLine::Nothing;
    const std::string_view text = base::trim_unicode_whitespace(line);
    if (text.empty()) {
      budget -= line_len;
      pending.erase(0, line_len);
      if (nl == std::string::npos) return FirstLine::Nothing;
      continue;
    }
    auto tree = rl::parse_json_text(text);
    if (!tree) return FirstLine::Nothing;
    const rl::JsonNode root = tree->root();
    if (root.kind() == rl::NodeKind::object && has_member(root, "lineage") && has_member(root, "public_payload") &&
        has_member(root, "message"))
      return FirstLine::V1Record;
    return FirstLine::OtherValue;
  }
}

std::uint64_t count_log_lines(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  base::UniqueFd owned(fd);
  std::array<char, 65536> buffer;
  std::uint64_t lines = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return lines;
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
  }
}

std::optional<std::string> last_complete_line(const fs::path& log) {
  const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A read-only probe: closed directly, outside the file-system seam that writers go through.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } owned{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return std::nullopt;
  // Reads backwards in chunks; `tail` holds the bytes from `pos` to the end of the file.
  constexpr std::size_t kChunk = 65536;
  std::string tail;
  std::uint64_t pos = static_cast<std::uint64_t>(st.st_size);
  std::size_t end = std::string::npos;   // offset in `tail` of the last line feed
  while (pos > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, pos));
    std::string chunk(n, '\0');
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::pread(fd, chunk.data() + got, n - got, static_cast<off_t>(pos - n + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    pos -= n;
    tail.insert(0, chunk);
    if (end != std::string::npos) {
      end += n;
    } else {
      end = tail.rfind('\n');
      if (end == std::string::npos) continue;
    }
    if (end > 0) {
      const std::size_t start = tail.rfind('\n', end - 1);
      if (start != std::string::npos) return tail.substr(start + 1, end - start - 1);
    }
  }
  if (end == std::string::npos) return std::nullopt;
  return tail.substr(0, end);
}

std::uint64_t next_record_index(const fs::path& log) {
  const auto line = last_complete_line(log);
  constexpr std::string_view kPrefix = "{\"index\":";
  if (!line || !line->starts_with(kPrefix)) return 0;
  std::uint64_t index = 0;
  const char* first = line->data() + kPrefix.size();
  const auto [ptr, ec] = std::from_chars(first, line->data() + line->size(), index);
  if (ec != std::errc() || ptr == first || index == std::numeric_limits<std::uint64_t>::max()) return 0;
  return index + 1;
}

}  // namespace ow::daemon::history
