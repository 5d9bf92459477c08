// One version-control command, run synchronously on the calling (blocking-pool) thread.
//
// Both pipes are drained while the child runs: a child that writes more than a pipe holds
// would otherwise block until the deadline. Reading stops one byte past each limit, which
// already decides the outcome, and the child is killed then.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "base/line_ends.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/source_control/command_text.hpp"
#include "daemon/source_control/source_control.hpp"
#include "proc/child.hpp"

extern char** environ;

namespace ow::daemon::source_control {

namespace {

using detail::elapsed_ms;

constexpr std::string_view kRunnerTarget = "ostrawind_daemon::source_control";
using Clock = std::chrono::steady_clock;

// What one pipe gave so far.
struct Capture {
  int fd = -1;
  std::size_t limit = 0;
  std::string bytes;
  bool eof = false;
  bool over_limit() const { return bytes.size() > limit; }
  bool done() const { return eof || over_limit(); }
};

// Reads what is available without blocking, never more than one byte past the limit.
void drain(Capture& c) {
  char buffer[16384];
  while (!c.done()) {
    const std::size_t room = c.limit + 1 - c.bytes.size();
    const ssize_t n = ::read(c.fd, buffer, std::min(room, sizeof buffer));
    if (n > 0) {
      c.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      c.eof = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      c.eof = true;   // an unreadable pipe ends its stream
    }
  }
}

// Sleeps up to `timeout`, waking early when a pipe that is still open has data or closes.
void wait_for_output(std::array<Capture, 2>& captures, std::chrono::milliseconds timeout) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (Capture& c : captures) {
    if (!c.done()) fds[count++] = pollfd{c.fd, POLLIN, 0};
  }
  if (count == 0) {
    // Both streams closed: the exit follows within moments, so look again sooner than a
    // whole interval (which would add up to 10 ms to every command).
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(1)));
    return;
  }
  ::poll(fds.data(), count, static_cast<int>(timeout.count()));
}

// Ours, with GIT_OPTIONAL_LOCKS=0 for git only: its status refresh then takes no index lock
// that would race with the developer's own git commands.
std::optional<std::vector<std::string>> environment_for(std::string_view program) {
  if (program != "git") return std::nullopt;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    if (!item.starts_with("GIT_OPTIONAL_LOCKS=")) env.emplace_back(item);
  }
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

// SIGKILL to the child's group, then waits (briefly) until the child is reaped.
void kill_and_reap(proc::Child& child) {
  (void)child.signal_group(SIGKILL);
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < give_up) {
    auto status = child.try_wait();
    if (!status || status->has_value()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"' + args[i] + '"';
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args) {
  return run_source_control_command(directory, program, args, CommandLimits{});
}

std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args, const CommandLimits& limits) {
  const Clock::time_point started = Clock::now();
  proc::SpawnOptions options;
  options.program = std::string(program);
  options.args = args;
  options.environment = environment_for(program);
  options.working_directory = directory.string();
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::pipe;
  auto child = proc::spawn(options);
  if (!child) return std::nullopt;
  std::optional<proc::PipeReader> out = child->take_stdout();
  std::optional<proc::PipeReader> err = child->take_stderr();
  if (!out || !err) {
    kill_and_reap(*child);
    return std::nullopt;
  }
  std::array<Capture, 2> captures{Capture{out->native_handle(), limits.max_stdout, {}, false},
                                  Capture{err->native_handle(), limits.max_stderr, {}, false}};
  auto log_finished = [&](std::string_view outcome, bool value) {
    OW_LOG_DEBUG(kRunnerTarget, "source-control command finished", {"program", program}, {"args", args_text(args)},
                 {"elapsed_ms", elapsed_ms(started)}, {outcome, value});
  };

  std::optional<proc::ExitStatus> status;
  for (;;) {
    for (Capture& c : captures) drain(c);
    if (captures[0].over_limit() || captures[1].over_limit()) {
      kill_and_reap(*child);
      log_finished("succeeded", false);
      return std::nullopt;
    }
    if (!status) {
      auto polled = child->try_wait();
      if (polled && polled->has_value()) status = **polled;   // a failed poll counts as not yet
    }
    // After the exit, the rest of both streams; a pipe a leftover grandchild keeps open runs
    // into the same deadline.
    if (status && captures[0].eof && captures[1].eof) break;
    if (Clock::now() - started >= limits.deadline) {
      kill_and_reap(*child);
      log_finished("timed_out", true);
      return std::nullopt;
    }
    wait_for_output(captures, limits.poll_interval);
  }

  std::optional<std::string> result;
  if (status->success() && (limits.raw_bytes || base::is_valid_utf8(captures[0].bytes))) {
    result = base::fold_line_ends(std::move(captures[0].bytes));
  }
  log_finished("succeeded", result.has_value());
  return result;
}

}  // namespace ow::daemon::source_control
