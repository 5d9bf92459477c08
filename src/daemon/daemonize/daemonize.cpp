#include "daemon/daemonize/daemonize.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/record/api.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "session_history/startup_wait.hpp"
#include "session_history/store.hpp"

namespace ow::daemon::daemonize {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string seconds_text(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::string timestamp_text(const base::Timestamp& t) { return base::format_rfc3339(t); }

}  // namespace

std::string DaemonizeError::display() const {
  struct Visitor {
    std::string operator()(const Fcntl& e) const { return "fcntl on listener fd failed: " + e.error.display(); }
    std::string operator()(const Fork& e) const { return "fork failed: " + e.error.display(); }
    std::string operator()(const WaitIntermediate& e) const {
      return "waitpid on intermediate child failed: " + e.error.display();
    }
    std::string operator()(const IntermediateExit& e) const {
      return "intermediate child exited abnormally: " + e.status.display();
    }
    std::string operator()(const RegistryTimeout& e) const {
      return "daemon failed to write registry within " + seconds_text(e.budget) + "; " + e.reason;
    }
    std::string operator()(const HealthTimeout& e) const {
      return "daemon wrote registry but /health never responded within " + seconds_text(e.limit);
    }
    std::string operator()(const StartupFailed& e) const { return "daemon reported startup failure: " + e.message; }
    std::string operator()(const IdentityMismatch& e) const {
      return "daemon /health identity did not match registry record: " + e.detail;
    }
    std::string operator()(const Registry& e) const { return "failed to read registry file: " + e.error.display(); }
    std::string operator()(const Io& e) const { return "io error: " + e.message; }
    std::string operator()(const Nul& e) const { return "nul byte in exec argument: " + e.argument; }
  };
  return std::visit(Visitor{}, value);
}

std::chrono::milliseconds probe_backoff(std::uint32_t attempt) {
  if (attempt >= 8) return 500ms;
  const double ms = std::round(25.0 * std::pow(1.5, static_cast<double>(attempt)));
  return std::min(std::chrono::milliseconds(static_cast<std::int64_t>(ms)), std::chrono::milliseconds(500));
}

std::vector<std::string> daemon_arguments(const DaemonizeRequest& r, const std::string& log_file) {
  std::vector<std::string> a{"ostrawind",
                             "daemon",
                             "--listener-fd",
                             "3",
                             "--session-id",
                             r.session_id.as_str(),
                             "--sessions-dir",
                             r.sessions_dir.string(),
                             "--log-dir",
                             r.log_dir.string(),
                             "--project-dir",
                             r.project_dir.string(),
                             "--credential-file",
                             r.credential_file.string(),
                             "--log-file",
                             log_file};
  const auto pair = [&](const char* option, std::string value) {
    a.emplace_back(option);
    a.push_back(std::move(value));
  };
  if (r.parent_session_id) pair("--parent-session-id", r.parent_session_id->as_str());
  if (r.project_config_dir) pair("--project-config-dir", r.project_config_dir->string());
  if (r.global_config_dir) pair("--global-config-dir", r.global_config_dir->string());
  if (r.facet) pair("--facet", *r.facet);
  if (r.initiation_prompt) pair("--initiation-prompt", *r.initiation_prompt);
  if (r.resume) a.emplace_back("--resume");
  if (r.todo_dir) pair("--todo-dir", r.todo_dir->string());
  if (r.fenrock_services_bootstrap_file)
    pair("--fenrock-services-bootstrap-file", r.fenrock_services_bootstrap_file->string());
  for (const auto& d : r.skills_dirs) pair("--skills-dir", d);
  for (const auto& d : r.facets_dirs) pair("--facets-dir", d);
  for (const auto& d : r.subagents_dirs) pair("--subagents-dir", d);
  if (r.isolated) a.emplace_back("--isolated");
  pair("--harness-type", r.harness_type);
  if (!r.orchestrators.empty()) {
    std::string joined;
    for (const auto& name : r.orchestrators) joined += (joined.empty() ? "" : ",") + name;
    pair("--orchestrator", joined);
  }
  return a;
}

std::chrono::seconds registry_budget(const DaemonizeRequest& request) {
  if (!request.resume) return 30s;
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(request.sessions_dir);
  if (roots.locate(request.session_id) != session_history::SessionLocation::Legacy) return 30s;
  std::error_code ec;
  const auto size = fs::file_size(roots.legacy_session(request.session_id) / "log.jsonl", ec);
  const std::uint64_t bytes = ec ? 0 : size;
  constexpr std::uint64_t kChunk = 64ull << 20;
  const std::uint64_t chunks = std::max<std::uint64_t>(1, (bytes + kChunk - 1) / kChunk);
  return std::chrono::seconds(std::min<std::uint64_t>(600, chunks * 60));
}

std::optional<std::string> identity_difference(const core::SessionRecord& record, const core::HealthResponse& reply) {
  if (record.session_id != reply.session_id)
    return "session_id expected " + record.session_id.as_str() + ", got " + reply.session_id.as_str();
  if (record.pid != reply.pid)
    return "pid expected " + std::to_string(record.pid) + ", got " + std::to_string(reply.pid);
  if (record.process_start_token != reply.process_start_token)
    return "process_start_token expected " + optional_number(record.process_start_token) + ", got " +
           optional_number(reply.process_start_token);
  if (record.port != reply.port)
    return "port expected " + std::to_string(record.port) + ", got " + std::to_string(reply.port);
  if (record.project_path != reply.project_path)
    return "project_path expected " + record.project_path.string() + ", got " + reply.project_path.string();
  if (!(record.parent_session_id == reply.parent_session_id)) return std::string("parent_session_id differed");
  if (record.started_at != base::Timestamp(reply.started_at))
    return "started_at expected " + timestamp_text(record.started_at) + ", got " +
           timestamp_text(base::Timestamp(reply.started_at));
  return std::nullopt;
}

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether /proc/locks lists an flock held by `pid` on the file with this device and inode.
// Reading the table does not touch the lock, unlike a probe with flock of our own, which could
// briefly take the lock from under a daemon that is about to acquire it.
bool holds_flock(pid_t pid, dev_t device, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string id, kind, advisory, mode, owner, where;
    if (!(fields >> id >> kind)) continue;
    if (kind == "->") continue;  // a waiter, not a holder
    if (kind != "FLOCK" || !(fields >> advisory >> mode >> owner >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long node = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &node) != 3) continue;
    if (owner != std::to_string(pid)) continue;
    if (makedev(major, minor) == device && node == inode) return true;
  }
  return false;
}

void pause_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// SIGTERM, up to 2 s polled every 25 ms, then SIGKILL.
void terminate_stuck(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 2s;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return;
      }
      pause_for(25ms);
      continue;
    }
    if (r == pid) return;
    if (errno != ECHILD) return;
    if (gone(pid)) return;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      const auto until = Clock::now() + 2s;
      while (!gone(pid) && Clock::now() < until) pause_for(25ms);
      return;
    }
    pause_for(25ms);
  }
}

// One GET /health; the parsed reply, or nothing for any failure of the attempt.
std::optional<core::HealthResponse> probe_health(std::uint16_t port, const std::string& token) {
  base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{.fd = sock.get(), .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, 200) != 1) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return std::nullopt;
  }
  if (::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) & ~O_NONBLOCK) != 0) return std::nullopt;
  const timeval read_limit{.tv_sec = 1, .tv_usec = 500000};
  const timeval write_limit{.tv_sec = 0, .tv_usec = 500000};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0 ||
      ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit) != 0)
    return std::nullopt;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "User-Agent: ostrawind-probe\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  // A health reply is small; a peer that streams without end is not our daemon.
  constexpr std::size_t kReplyCap = 1 << 20;
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.size() > kReplyCap) return std::nullopt;
  }
  if (!reply.starts_with("HTTP/1.1 200")) return std::nullopt;
  const auto split = reply.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  auto parsed = rl::try_from_json<core::HealthResponse>(std::string_view(reply).substr(split + 4));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string progress_text(const session_history::MigrationWaitSnapshot& s) {
  if (s.phase == session_history::MigrationProgressPhase::subagents) {
    if (s.sublogs_total) return std::to_string(s.sublogs_done) + "/" + std::to_string(*s.sublogs_total) + " subagent logs";
    return std::to_string(s.sublogs_done) + " subagent logs";
  }
  return std::to_string(s.records_done) + " records";
}

// The registry phase's view of start-up statuses: failure, migration progress and its lines.
class StatusWatch {
 public:
  explicit StatusWatch(std::string session_id) : session_id_(std::move(session_id)) {}

  // The failure message when the daemon reported one.
  std::optional<std::string> observe(const fs::path& status_path, Clock::time_point now) {
    auto status = startup_status::read(status_path);
    if (!status) return std::nullopt;
    if (const auto* failed = std::get_if<startup_status::StartupStatus::Failed>(&status->v)) return failed->message;
    const auto* m = std::get_if<startup_status::StartupStatus::Migrating>(&status->v);
    if (m == nullptr) return std::nullopt;
    const session_history::MigrationWaitSnapshot snapshot{.phase = m->phase,
                                                          .records_done = m->records_done,
                                                          .records_total = std::nullopt,
                                                          .sublogs_done = m->sublogs_done,
                                                          .sublogs_total = m->sublogs_total,
                                                          .bytes_staged = m->bytes_staged};
    const std::optional<session_history::MigrationWaitSnapshot> before = last_;
    if (session_history::migration_wait_advanced(last_, snapshot)) {
      last_advance_ = now;
      if (!seen_) first_seen_ = now;
      seen_ = true;
      last_ = snapshot;
    }
    const bool first_migrating = !migrating_seen_;
    migrating_seen_ = true;
    if (!last_line_ || now - *last_line_ >= 5s || first_migrating || !before || before->phase != snapshot.phase) {
      const std::string line = "Migrating session " + session_id_ + "\u2026 " + progress_text(snapshot) + "\n";
      (void)!::write(2, line.data(), line.size());
      last_line_ = now;
    }
    return std::nullopt;
  }

  bool seen() const { return seen_; }
  Clock::time_point first_seen() const { return first_seen_; }
  Clock::time_point last_advance() const { return last_advance_; }

 private:
  std::string session_id_;
  bool seen_ = false;
  bool migrating_seen_ = false;
  Clock::time_point first_seen_{};
  Clock::time_point last_advance_{};
  std::optional<session_history::MigrationWaitSnapshot> last_;
  std::optional<Clock::time_point> last_line_;
};

std::optional<std::string> failed_message(const fs::path& status_path) {
  auto status = startup_status::read(status_path);
  if (!status) return std::nullopt;
  if (const auto* failed = std::get_if<startup_status::StartupStatus::Failed>(&status->v)) return failed->message;
  return std::nullopt;
}

}  // namespace

std::optional<pid_t> storage_lock_holder(const fs::path& lock_path) {
  const auto text = read_text(lock_path);
  if (!text) return std::nullopt;
  const auto pid = parse_signed(*text);
  if (!pid || *pid <= 0 || *pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return std::nullopt;
  if (!holds_flock(static_cast<pid_t>(*pid), st.st_dev, st.st_ino)) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

std::expected<SpawnedDaemon, DaemonizeError> wait_until_ready(const ReadinessInputs& in) {
  using session_history::MigrationWaitVerdict;
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(in.sessions_dir);
  const auto since = [](Clock::time_point t) { return std::chrono::nanoseconds(Clock::now() - t); };

  // Until the record appears.
  const auto start = Clock::now();
  StatusWatch watch(in.session_id.as_str());
  fs::path session_dir;
  for (std::uint32_t attempt = 0;; ++attempt) {
    session_dir = roots.v1_session_if_manifest(in.session_id);
    if (auto failed = watch.observe(session_dir / "startup.json", Clock::now()))
      return std::unexpected(DaemonizeError{DaemonizeError::StartupFailed{std::move(*failed)}});
    std::error_code ec;
    if (fs::exists(session_dir / "record.json", ec)) break;
    const auto verdict = session_history::migration_wait_deadline(
        watch.seen(), since(start), since(watch.first_seen()), since(watch.last_advance()), in.budget, 60s, 600s);
    if (verdict == MigrationWaitVerdict::Wait) {
      pause_for(probe_backoff(attempt));
      continue;
    }
    if (auto failed = watch.observe(session_dir / "startup.json", Clock::now()))
      return std::unexpected(DaemonizeError{DaemonizeError::StartupFailed{std::move(*failed)}});
    DaemonizeError::RegistryTimeout timeout{in.budget, "check logs"};
    if (verdict == MigrationWaitVerdict::Stalled) timeout = {60s, "migration stalled"};
    if (verdict == MigrationWaitVerdict::CeilingExceeded) timeout = {600s, "migration exceeded ceiling"};
    if (const auto holder = storage_lock_holder(roots.lock_path(in.session_id))) {
      terminate_stuck(*holder);
      timeout.reason = "startup child pid " + std::to_string(*holder) + " was terminated after timeout (registry " +
                       in.record_path.string() + ")";
    }
    return std::unexpected(DaemonizeError{std::move(timeout)});
  }

  // Until /health confirms the record.
  auto record = registry::read_for_session(in.sessions_dir, in.session_id);
  if (!record) return std::unexpected(DaemonizeError{DaemonizeError::Registry{std::move(record.error())}});
  auto credential = credential::DaemonCredential::read_and_validate(in.credential_file);
  if (!credential)
    return std::unexpected(DaemonizeError{
        DaemonizeError::Io{"failed to read credential for health probe: " + credential.error().display()}});
  const fs::path status_path = session_dir / "startup.json";
  const auto probe_start = Clock::now();
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (auto failed = failed_message(status_path))
      return std::unexpected(DaemonizeError{DaemonizeError::StartupFailed{std::move(*failed)}});
    if (auto reply = probe_health(record->port, credential->token)) {
      if (auto difference = identity_difference(*record, *reply))
        return std::unexpected(DaemonizeError{DaemonizeError::IdentityMismatch{std::move(*difference)}});
      return SpawnedDaemon{in.session_id.as_str(), record->pid, record->port};
    }
    if (Clock::now() - probe_start > 30s) return std::unexpected(DaemonizeError{DaemonizeError::HealthTimeout{30s}});
    pause_for(probe_backoff(attempt));
  }
}

namespace {

// What the grandchild needs, all of it built before the first fork.
struct GrandchildPlan {
  proc::CStringArray argv;
  std::size_t log_entry = 0;        // argv index of the "--log-file" value
  std::size_t log_name_offset = 0;  // where the file name starts in that entry
  std::vector<std::string> log_dirs;  // the log directory and its parents, outermost first
};

void put_decimal(char*& out, unsigned long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) *out++ = digits[--n];
}

// Async-signal-safe: names and opens the log, and points descriptors 1 and 2 at it.
bool open_daemon_log(void* context) {
  auto* plan = static_cast<GrandchildPlan*>(context);
  char* entry = plan->argv.mutable_entry(plan->log_entry);
  char* out = entry + plan->log_name_offset;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::size_t n = base::format_rfc3339_to(out, base::Timestamp{now.tv_sec, 0});
  for (std::size_t i = 0; i < n; ++i)
    if (out[i] == ':') out[i] = '-';
  out += n;
  *out++ = '-';
  put_decimal(out, static_cast<unsigned long>(::getpid()));
  for (const char* s = ".log"; *s; ++s) *out++ = *s;
  *out = '\0';
  for (const auto& dir : plan->log_dirs)
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(entry, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::fchmod(fd, 0600) != 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return false;
  if (fd > 2) ::close(fd);
  return true;
}

}  // namespace

std::expected<SpawnedDaemon, DaemonizeError> daemonize_and_exec(DaemonizeRequest request) {
  base::UniqueFd listener = std::move(request.listener);
  if (::fcntl(listener.get(), F_SETFD, 0) != 0)
    return std::unexpected(DaemonizeError{DaemonizeError::Fcntl{proc::SysError::last()}});
  const fs::path record_path = registry::path_for(request.sessions_dir, request.session_id);

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected(DaemonizeError{DaemonizeError::Io{"failed to read cwd: " + ec.message()}});
  const fs::path log_dir = (request.log_dir.is_absolute() ? request.log_dir : cwd / request.log_dir).lexically_normal();
  GrandchildPlan plan;
  fs::path partial;
  for (const auto& part : log_dir) {
    partial /= part;
    if (partial != partial.root_path()) plan.log_dirs.push_back(partial.string());
  }
  std::string log_prefix = (log_dir / "").string();
  plan.log_name_offset = log_prefix.size();
  // Room for the time stamp, the pid and ".log", filled in by the grandchild.
  const auto arguments = daemon_arguments(request, log_prefix + std::string(64, 'x'));
  plan.log_entry = 15;
  if (request.exe_path.string().find('\0') != std::string::npos)
    return std::unexpected(DaemonizeError{DaemonizeError::Nul{request.exe_path.string()}});
  auto argv = proc::CStringArray::make(arguments);
  if (!argv) return std::unexpected(DaemonizeError{DaemonizeError::Nul{argv.error()}});
  plan.argv = std::move(*argv);
  for (const auto& dir : plan.log_dirs)
    if (dir.find('\0') != std::string::npos) return std::unexpected(DaemonizeError{DaemonizeError::Nul{dir}});
  const auto environment = proc::CStringArray::current_environment();
  const std::string exe = request.exe_path.string();
  const auto budget = registry_budget(request);

  proc::DetachedExec exec{.path = exe.c_str(),
                          .argv = plan.argv.data(),
                          .envp = environment.data(),
                          .keep_fd = listener.get(),
                          .keep_fd_target = 3,
                          .prepare = &open_daemon_log,
                          .context = &plan,
                          .exec_failure_line = "execve failed; aborting grandchild\n"};
  auto intermediate = proc::fork_detached(exec);
  (void)listener.close(fs::path("listener"));
  if (!intermediate) return std::unexpected(DaemonizeError{DaemonizeError::Fork{intermediate.error()}});
  auto waited = proc::wait_intermediate(*intermediate, 2s);
  if (!waited) return std::unexpected(DaemonizeError{DaemonizeError::WaitIntermediate{waited.error()}});
  if (!waited->success()) return std::unexpected(DaemonizeError{DaemonizeError::IntermediateExit{*waited}});

  return wait_until_ready({.sessions_dir = request.sessions_dir,
                           .session_id = request.session_id,
                           .credential_file = request.credential_file,
                           .budget = budget,
                           .record_path = record_path});
}

}  // namespace ow::daemon::daemonize
