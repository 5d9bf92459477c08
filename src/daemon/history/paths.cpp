#include "daemon/history/paths.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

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

}  // namespace ow::daemon::history
