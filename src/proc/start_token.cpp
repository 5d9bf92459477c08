#include "base/try.hpp"
#include "proc/start_token.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

namespace ow::proc {

std::string LivenessError::display() const {
  switch (kind) {
    case Kind::not_found:
      return "process " + std::to_string(pid) + " does not exist or is not ours";
    case Kind::probe:
      return "failed to probe process " + std::to_string(pid) + ": " + error.display();
    case Kind::unsupported:
      break;
  }
  return "process start time lookup is not implemented on this platform";
}

namespace {

std::expected<std::string, int> read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::expected<std::uint64_t, int> boot_time_seconds() {
  static const std::expected<std::uint64_t, int> cached = []() -> std::expected<std::uint64_t, int> {
    auto text = OW_TRY(read_small_file("/proc/stat"));
    std::string_view s = text;
    auto at = s.find("\nbtime ");
    if (at == std::string_view::npos) return std::unexpected(EINVAL);
    s.remove_prefix(at + 7);
    auto v = parse_u64(s.substr(0, s.find('\n')));
    if (!v) return std::unexpected(EINVAL);
    return *v;
  }();
  return cached;
}

// The fields after the command name; nothing when the text has no closing parenthesis.
std::optional<std::string_view> fields_after_name(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return stat.substr(close + 1);
}

// What one read of /proc/<pid>/stat tells.
struct StatSnapshot {
  std::uint64_t token = 0;
  char state = '?';
};

std::expected<std::string, LivenessError> read_stat(pid_t pid) {
  using Kind = LivenessError::Kind;
  if (pid <= 0) return std::unexpected(LivenessError{Kind::not_found, pid, {}});
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = read_small_file(path.c_str());
  if (!text) {
    if (text.error() == ENOENT || text.error() == ESRCH)
      return std::unexpected(LivenessError{Kind::not_found, pid, {}});
    return std::unexpected(LivenessError{Kind::probe, pid, SysError{text.error()}});
  }
  return std::move(*text);
}

std::expected<StatSnapshot, LivenessError> stat_snapshot(pid_t pid) {
  using Kind = LivenessError::Kind;
  auto text = OW_TRY(read_stat(pid));
  auto ticks = parse_stat_start_ticks(text);
  auto state = parse_stat_state(text);
  if (!ticks || !state) return std::unexpected(LivenessError{Kind::probe, pid, SysError{EINVAL}});
  auto btime = boot_time_seconds();
  if (!btime) return std::unexpected(LivenessError{Kind::probe, pid, SysError{btime.error()}});
  const auto hz = static_cast<unsigned __int128>(::sysconf(_SC_CLK_TCK));
  unsigned __int128 micros = static_cast<unsigned __int128>(*btime) * 1'000'000u +
                             static_cast<unsigned __int128>(*ticks) * 1'000'000u / (hz ? hz : 100);
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return StatSnapshot{micros > max ? max : static_cast<std::uint64_t>(micros), *state};
}

}  // namespace

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
  auto rest = fields_after_name(stat);
  if (!rest) return std::nullopt;
  // Field 3 (state) is the first after ')'; field 22 is the 20th.
  int field = 2;
  std::size_t i = 0;
  while (i < rest->size()) {
    while (i < rest->size() && (*rest)[i] == ' ') ++i;
    std::size_t start = i;
    while (i < rest->size() && (*rest)[i] != ' ' && (*rest)[i] != '\n') ++i;
    if (start == i) break;
    if (++field == 22) return parse_u64(rest->substr(start, i - start));
  }
  return std::nullopt;
}

std::optional<char> parse_stat_state(std::string_view stat) {
  auto rest = fields_after_name(stat);
  if (!rest) return std::nullopt;
  std::size_t i = 0;
  while (i < rest->size() && (*rest)[i] == ' ') ++i;
  if (i == rest->size() || (*rest)[i] == '\n') return std::nullopt;
  // One letter, then a separator.
  if (i + 1 < rest->size() && (*rest)[i + 1] != ' ' && (*rest)[i + 1] != '\n') return std::nullopt;
  return (*rest)[i];
}

bool stat_state_has_exited(char state) { return state == 'Z' || state == 'X'; }

std::expected<std::uint64_t, LivenessError> process_start_token(pid_t pid) {
  auto snapshot = OW_TRY(stat_snapshot(pid));
  return snapshot.token;
}

std::expected<bool, LivenessError> is_alive_and_matches(pid_t pid, std::optional<std::uint64_t> expected_token) {
  auto snapshot = stat_snapshot(pid);
  if (snapshot) {
    if (stat_state_has_exited(snapshot->state)) return false;
    return !expected_token || *expected_token == snapshot->token;
  }
  if (snapshot.error().kind == LivenessError::Kind::not_found) return false;
  if (snapshot.error().kind == LivenessError::Kind::unsupported) return probe_process_exists(pid);
  return std::unexpected(snapshot.error());
}

std::expected<bool, LivenessError> probe_process_exists(pid_t pid) {
  using Kind = LivenessError::Kind;
  if (pid <= 0) return std::unexpected(LivenessError{Kind::not_found, pid, {}});
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return false;
    return std::unexpected(LivenessError{Kind::probe, pid, SysError{errno}});
  }
  // Signal 0 reaches a zombie too. Where the state cannot be read the delivered signal is the
  // answer; a process gone between the two calls is gone.
  auto text = read_stat(pid);
  if (!text) return text.error().kind != Kind::not_found;
  auto state = parse_stat_state(*text);
  return !(state && stat_state_has_exited(*state));
}

}  // namespace ow::proc
