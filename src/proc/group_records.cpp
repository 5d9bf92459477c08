#include "proc/group_records.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <vector>

namespace ow::proc {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_small(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

struct ProcEntry {
  pid_t pid = 0;
  StatIds ids;
};

// Every process /proc shows now; one that exits while it is read is simply missing.
std::vector<ProcEntry> scan_processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = parse_pid(it->path().filename().native());
    if (!pid) continue;
    const std::optional<std::string> stat = read_small(it->path() / "stat");
    if (!stat) continue;
    if (const std::optional<StatIds> ids = parse_stat_ids(*stat)) out.push_back({*pid, *ids});
  }
  return out;
}

}  // namespace

fs::path group_records_dir(const fs::path& session_dir) { return session_dir / kGroupRecordsDirName; }

std::optional<StatIds> parse_stat_ids(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S ppid pgrp session ...": skip the state, then read three numbers.
  long long values[4] = {};
  for (long long& value : values) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    const std::string_view field = rest.substr(0, space);
    if (field.empty()) return std::nullopt;
    if (&value != &values[0]) {
      const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    }
    rest.remove_prefix(field.size());
  }
  return StatIds{static_cast<pid_t>(values[1]), static_cast<pid_t>(values[2]), static_cast<pid_t>(values[3])};
}

GroupRecord& GroupRecord::operator=(GroupRecord&& other) noexcept {
  if (this != &other) {
    forget();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void GroupRecord::forget() {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  path_.clear();
}

std::expected<GroupRecord, std::string> GroupRecord::write(const fs::path& dir, pid_t pgid) {
  const pid_t session = ::getsid(pgid);
  if (session < 0) return std::unexpected("process " + std::to_string(pgid) + ": " + std::strerror(errno));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const fs::path path = dir / std::to_string(pgid);
  // A record of the same id is an earlier group of that id, ended already: its file is stale.
  (void)::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  const std::string text = std::to_string(session) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  if (!written) {
    (void)::unlink(path.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(err));
  }
  return GroupRecord(path);
}

GroupSweep end_recorded_groups(const fs::path& dir) {
  struct Entry {
    fs::path file;
    std::optional<pid_t> pgid, session;   // none: the record is unreadable and only removed
  };
  GroupSweep sweep;
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Entry entry{it->path(), parse_pid(it->path().filename().native()), std::nullopt};
    const std::optional<std::string> text = entry.pgid ? read_small(entry.file) : std::nullopt;
    if (text) entry.session = parse_pid(*text);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return sweep;
  const std::vector<ProcEntry> processes = scan_processes();
  std::map<pid_t, StatIds> by_pid;
  for (const ProcEntry& p : processes) by_pid.emplace(p.pid, p.ids);
  for (const Entry& entry : entries) {
    if (entry.pgid && entry.session) {
      const pid_t pgid = *entry.pgid, session = *entry.session;
      bool any = false;
      bool orphaned = true;
      for (const ProcEntry& p : processes) {
        if (p.ids.pgrp != pgid || p.ids.session != session) continue;
        any = true;
        const auto parent = by_pid.find(p.ids.ppid);
        if (parent != by_pid.end() && parent->second.session == session && parent->second.pgrp != pgid) orphaned = false;
      }
      // A live process of the session still parents the group: whoever that is owns it, and the
      // record stays until the group has gone.
      if (any && !orphaned) {
        ++sweep.left;
        continue;
      }
      if (any && ::kill(-pgid, SIGKILL) == 0) ++sweep.ended;
    }
    if (::unlink(entry.file.c_str()) == 0) ++sweep.removed;
  }
  return sweep;
}

}  // namespace ow::proc
