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
#include <vector>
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

// One command from its spawn to its result. `step` does what can be done without waiting; the
// caller waits for any of the commands' pipes between steps.
class Running {
 public:
  Running(const std::filesystem::path& directory, std::string_view program, const std::vector<std::string>& args,
          const CommandLimits& limits)
      : program_(program), args_(args), limits_(limits), started_(Clock::now()) {
    proc::SpawnOptions options;
    options.program = std::string(program);
    options.args = args;
    options.environment = environment_for(program);
    options.working_directory = directory.string();
    options.stdin_mode = proc::Stdio::null;
    options.stdout_mode = proc::Stdio::pipe;
    options.stderr_mode = proc::Stdio::pipe;
    auto child = proc::spawn(options);
    if (!child) {
      done_ = true;
      return;
    }
    child_.emplace(std::move(*child));
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
    if (!out_ || !err_) {
      kill_and_reap(*child_);
      done_ = true;
      return;
    }
    captures_ = {Capture{out_->native_handle(), limits.max_stdout, {}, false},
                 Capture{err_->native_handle(), limits.max_stderr, {}, false}};
  }

  bool done() const { return done_; }
  std::optional<std::string> take_result() { return std::move(result_); }
  std::array<Capture, 2>& captures() { return captures_; }

  void step() {
    if (done_) return;
    for (Capture& c : captures_) drain(c);
    if (captures_[0].over_limit() || captures_[1].over_limit()) {
      kill_and_reap(*child_);
      finish("succeeded", false);
      return;
    }
    if (!status_) {
      auto polled = child_->try_wait();
      if (polled && polled->has_value()) status_ = **polled;   // a failed poll counts as not yet
    }
    // After the exit, the rest of both streams; a pipe a leftover grandchild keeps open runs
    // into the same deadline.
    if (status_ && captures_[0].eof && captures_[1].eof) {
      if (status_->success() && (limits_.raw_bytes || base::is_valid_utf8(captures_[0].bytes)))
        result_ = base::fold_line_ends(std::move(captures_[0].bytes));
      finish("succeeded", result_.has_value());
      return;
    }
    if (Clock::now() - started_ >= limits_.deadline) {
      kill_and_reap(*child_);
      finish("timed_out", true);
    }
  }

 private:
  void finish(std::string_view outcome, bool value) {
    done_ = true;
    OW_LOG_DEBUG(kRunnerTarget, "source-control command finished", {"program", program_}, {"args", args_text(args_)},
                 {"elapsed_ms", elapsed_ms(started_)}, {outcome, value});
  }

  std::string program_;
  std::vector<std::string> args_;
  CommandLimits limits_;
  Clock::time_point started_;
  std::optional<proc::Child> child_;
  std::optional<proc::PipeReader> out_;
  std::optional<proc::PipeReader> err_;
  std::array<Capture, 2> captures_{};
  std::optional<proc::ExitStatus> status_;
  std::optional<std::string> result_;
  bool done_ = false;
};

// Sleeps up to `timeout`, waking early when a pipe of a running command has data or closes.
void wait_for_any(std::vector<Running>& running, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  bool waiting_for_exit = false;
  for (Running& r : running) {
    if (r.done()) continue;
    bool open = false;
    for (Capture& c : r.captures()) {
      if (!c.done()) {
        fds.push_back(pollfd{c.fd, POLLIN, 0});
        open = true;
      }
    }
    if (!open) waiting_for_exit = true;
  }
  // A command whose streams both closed exits within moments: look again sooner than a whole
  // interval (which would add up to 10 ms to every command).
  if (waiting_for_exit) timeout = std::min(timeout, std::chrono::milliseconds(1));
  if (fds.empty()) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
}

}  // namespace

std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args) {
  return run_source_control_command(directory, program, args, CommandLimits{});
}

std::optional<std::string> run_source_control_command(const std::filesystem::path& directory, std::string_view program,
                                                      const std::vector<std::string>& args, const CommandLimits& limits) {
  return std::move(run_source_control_commands(directory, program, {args}, limits).front());
}

std::vector<std::optional<std::string>> run_source_control_commands(const std::filesystem::path& directory,
                                                                    std::string_view program,
                                                                    const std::vector<std::vector<std::string>>& commands,
                                                                    const CommandLimits& limits) {
  std::vector<Running> running;
  running.reserve(commands.size());
  for (const std::vector<std::string>& args : commands) running.emplace_back(directory, program, args, limits);
  for (;;) {
    bool all_done = true;
    for (Running& r : running) {
      r.step();
      all_done = all_done && r.done();
    }
    if (all_done) break;
    wait_for_any(running, limits.poll_interval);
  }
  std::vector<std::optional<std::string>> results;
  results.reserve(running.size());
  for (Running& r : running) results.push_back(r.take_result());
  return results;
}

}  // namespace ow::daemon::source_control
