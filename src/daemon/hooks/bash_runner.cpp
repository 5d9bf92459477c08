#include "daemon/hooks/bash_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "proc/child.hpp"
#include "rt/blocking.hpp"

extern char** environ;

namespace ow::daemon::hooks {
namespace {

constexpr std::string_view kExecTarget = "ostrawind_hooks::exec";
constexpr std::array<std::string_view, 11> kReserved = {
    "OSTRAWIND_HOOK_EVENT",   "OSTRAWIND_HANDLER_NAME", "OSTRAWIND_HOOK_MATCHER_SUBJECT", "OSTRAWIND_NON_INTERACTIVE",
    "OSTRAWIND_SESSION_ID",   "OSTRAWIND_PROJECT_DIR",  "OSTRAWIND_PROJECT_PATH",         "OSTRAWIND_AGENT_CWD",
    "OSTRAWIND_FACET_NAME",   "OSTRAWIND_MODEL_NAME",   "OSTRAWIND_GOAL_ACTIVE"};

// Wakes the run's poll loop when the awaiting task goes away.
struct CancelSignal {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~CancelSignal() {
    if (fd >= 0) ::close(fd);
  }
  void raise() const {
    const std::uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

struct CancelOnDrop {
  std::shared_ptr<CancelSignal> signal;
  bool done = false;
  ~CancelOnDrop() {
    if (!done) signal->raise();
  }
};

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);  // ESRCH: the group is already gone
}

// The groups of the hooks running now.
struct LiveGroups {
  std::mutex mutex;
  std::set<pid_t> groups;
};
LiveGroups& live_groups() {
  static LiveGroups live;
  return live;
}
struct LiveGroup {
  pid_t pgid;
  explicit LiveGroup(pid_t g) : pgid(g) {
    std::lock_guard lock(live_groups().mutex);
    live_groups().groups.insert(pgid);
  }
  ~LiveGroup() {
    std::lock_guard lock(live_groups().mutex);
    live_groups().groups.erase(pgid);
  }
};

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// "No such file or directory (os error 2)".
using base::os_error_text;

BashHookRun error_run(std::string_view event, std::string message) {
  return BashHookRun{from_error_message(event, message), std::nullopt, std::nullopt};
}

BashHookRun run_blocking(const BashHookRequest& request, const CancelSignal& cancel) {
  const std::string_view event = request.event;
  proc::SpawnOptions options;
  if (request.env.bash_path.empty()) {
    OW_LOG_WARN(kExecTarget, "DispatchEnv.bash_path missing; resolving hook bash through PATH for compatibility");
    options.program = "bash";
  } else {
    options.program = request.env.bash_path;
  }
  options.args = {"-c", request.command};
  options.environment = hook_environment(current_environment(), request);
  if (!request.env.project_dir.empty()) options.working_directory = request.env.project_dir;
  options.stdin_mode = proc::Stdio::pipe;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::pipe;
  options.own_process_group = true;

  auto spawned = proc::spawn(options);
  if (!spawned) return error_run(event, os_error_text(spawned.error().error.code));
  proc::Child child = std::move(*spawned);
  const pid_t pgid = child.process_group();
  const LiveGroup live(pgid);
  std::optional<proc::PipeWriter> in = child.take_stdin();
  std::optional<proc::PipeReader> out = child.take_stdout();
  std::optional<proc::PipeReader> err = child.take_stderr();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.id(), 0));

  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::string stdout_bytes, stderr_bytes;
  std::size_t written = 0;
  bool exited = false, out_open = out.has_value(), err_open = err.has_value();
  std::optional<std::string> failure;
  bool stdin_error_logged = false;
  if (request.stdin_json.empty() && in) in->close();

  auto finish_killed = [&](std::string message) {
    kill_group(pgid);
    (void)child.wait_blocking();
    if (pidfd >= 0) ::close(pidfd);
    return error_run(event, std::move(message));
  };

  std::array<char, 65536> buffer;
  while (!exited || out_open || err_open) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      return finish_killed("hook timed out after " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count()) + "s");
    std::vector<pollfd> fds;
    enum Slot { kOut, kErr, kIn, kPid, kCancel };
    std::vector<Slot> slots;
    auto add = [&](int fd, short events, Slot slot) {
      if (fd < 0) return;
      fds.push_back(pollfd{fd, events, 0});
      slots.push_back(slot);
    };
    if (out_open) add(out->native_handle(), POLLIN, kOut);
    if (err_open) add(err->native_handle(), POLLIN, kErr);
    if (in && in->native_handle() >= 0) add(in->native_handle(), POLLOUT, kIn);
    if (!exited) add(pidfd, POLLIN, kPid);
    add(cancel.fd, POLLIN, kCancel);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failure = "failed to wait for hook process: " + std::string(std::strerror(errno));
      break;
    }
    if (pidfd < 0 && !exited) {
      auto status = child.try_wait();
      if (status && *status) exited = true;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      switch (slots[i]) {
        case kCancel: return finish_killed("hook dispatch abandoned");
        case kPid: exited = true; break;
        case kIn: {
          const std::string_view rest = std::string_view(request.stdin_json).substr(written);
          const ssize_t n = ::write(fds[i].fd, rest.data(), rest.size());
          if (n > 0) written += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EINTR) {
            if (!stdin_error_logged)
              OW_LOG_WARN(kExecTarget, "typed hook stdin writer error (non-fatal)",
                          {"msg", "failed to write to hook stdin: " + std::string(std::strerror(errno))});
            stdin_error_logged = true;
            in->close();
          } else if (written == request.stdin_json.size()) {
            in->close();
          }
          break;
        }
        case kOut:
        case kErr: {
          const bool is_out = slots[i] == kOut;
          const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
          if (n > 0) {
            if (is_out) {
              stdout_bytes.append(buffer.data(), static_cast<std::size_t>(n));
              if (stdout_bytes.size() > kHookStdoutCap)
                return finish_killed("hook stdout exceeds " + std::to_string(kHookStdoutCap) + " bytes");
            } else {
              stderr_bytes.append(buffer.data(), static_cast<std::size_t>(n));
              if (stderr_bytes.size() > 4 * kHookStderrTail)
                stderr_bytes.erase(0, stderr_bytes.size() - 2 * kHookStderrTail);
            }
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            (is_out ? out : err)->close();
            (is_out ? out_open : err_open) = false;
          }
          break;
        }
      }
    }
  }
  if (in) in->close();
  if (pidfd >= 0) ::close(pidfd);
  if (failure) {
    kill_group(pgid);
    (void)child.wait_blocking();
    return error_run(event, *failure);
  }
  auto status = child.wait_blocking();
  if (!status) return error_run(event, "failed to wait for hook process: " + os_error_text(status.error().code));
  BashHookRun run;
  const std::string tail = base::utf8_lossy(tail_bytes(stderr_bytes, kHookStderrTail));
  if (!tail.empty()) run.stderr_text = tail;
  run.exit_code = status->code;
  const int code = status->code.value_or(-1);
  if (code == 0) {
    run.output = parse_stdout(event, stdout_bytes);
  } else if (code == 2) {
    run.output = from_exit2(event, stdout_bytes, tail);
  } else {
    run.output = from_error_message(event, "hook exited with code " + std::to_string(code) + ": " + tail);
  }
  return run;
}

}  // namespace

void kill_running_hook_groups() {
  std::lock_guard lock(live_groups().mutex);
  for (pid_t pgid : live_groups().groups) kill_group(pgid);
}

std::string_view tail_bytes(std::string_view bytes, std::size_t limit) {
  if (bytes.size() <= limit) return bytes;
  std::size_t start = bytes.size() - limit;
  while (start < bytes.size() && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) ++start;
  return bytes.substr(start);
}

bool is_reserved_hook_env_key(std::string_view key) {
  for (std::string_view r : kReserved)
    if (r == key) return true;
  return false;
}

std::vector<std::string> hook_environment(const std::vector<std::string>& base, const BashHookRequest& request) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto set = [&](const std::string& name, const std::string& value) {
    if (!vars.contains(name)) order.push_back(name);
    vars[name] = value;
  };
  auto unset = [&](const std::string& name) {
    vars.erase(name);
    std::erase(order, name);
  };
  for (const std::string& entry : base) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [key, value] : request.env.env) {
    if (is_reserved_hook_env_key(key)) {
      OW_LOG_DEBUG(kExecTarget, "ignoring reserved OSTRAWIND_* key in DispatchEnv.env; reserved keys are set by the dispatcher",
                   {"key", key});
      continue;
    }
    set(key, value);
  }
  const DispatchEnv& env = request.env;
  set("OSTRAWIND_HOOK_EVENT", request.event);
  set("OSTRAWIND_HANDLER_NAME", request.handler_name);
  set("OSTRAWIND_HOOK_MATCHER_SUBJECT", request.matcher_subject);
  set("OSTRAWIND_NON_INTERACTIVE", env.non_interactive ? "true" : "false");
  for (const char* name : {"OSTRAWIND_SESSION_ID", "OSTRAWIND_PROJECT_DIR", "OSTRAWIND_PROJECT_PATH", "OSTRAWIND_AGENT_CWD",
                           "OSTRAWIND_FACET_NAME", "OSTRAWIND_MODEL_NAME"})
    unset(name);
  if (!env.session_id.empty()) set("OSTRAWIND_SESSION_ID", env.session_id);
  if (!env.project_dir.empty()) {
    set("OSTRAWIND_PROJECT_DIR", env.project_dir);
    set("OSTRAWIND_PROJECT_PATH", env.project_path.empty() ? env.project_dir : env.project_path);
  }
  if (!env.agent_cwd.empty()) set("OSTRAWIND_AGENT_CWD", env.agent_cwd);
  if (env.facet_name) set("OSTRAWIND_FACET_NAME", *env.facet_name);
  if (env.model_name) set("OSTRAWIND_MODEL_NAME", *env.model_name);
  set("OSTRAWIND_GOAL_ACTIVE", env.goal_active ? "true" : "false");
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const std::string& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

rt::Task<BashHookRun> run_bash_hook(BashHookRequest request) {
  auto cancel = std::make_shared<CancelSignal>();
  CancelOnDrop guard{cancel};
  auto shared = std::make_shared<BashHookRequest>(std::move(request));
  auto handle = rt::spawn_blocking([shared, cancel] { return run_blocking(*shared, *cancel); }, "bash_hook");
  auto joined = co_await handle.join();
  guard.done = true;
  if (!joined) co_return error_run(shared->event, "hook runner failed");
  co_return std::move(*joined);
}

}  // namespace ow::daemon::hooks
