// Child processes started with posix_spawn: by default in a process group of their own, with
// SIGPIPE and the other terminating signals back at their defaults and an empty signal mask.
// Exit waits go through a pidfd, so they never race with pid reuse.
#pragma once

#include "proc/pipe.hpp"
#include "proc/sys_error.hpp"
#include "rt/clock.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ow::proc {

// descriptor: the stream goes to the option's descriptor (the caller keeps its own copy).
enum class Stdio { inherit, null, pipe, descriptor };

struct SpawnOptions {
  // A path, or a bare name looked up on our PATH.
  std::string program;
  std::vector<std::string> args;
  // argv[0]; the program text when absent.
  std::optional<std::string> arg0;
  // "NAME=value" entries. Absent inherits our environment; an empty list clears it.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> working_directory;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  int stdin_descriptor = -1;    // with Stdio::descriptor
  int stdout_descriptor = -1;
  int stderr_descriptor = -1;
  bool own_process_group = true;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string display() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnError {
  std::string program;
  SysError error;
  // "failed to spawn {program}: {error}"
  std::string display() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Never blocks and never kills: a child still running is reaped later, at a later spawn.
  ~Child();

  pid_t id() const { return pid_; }
  // The group the child leads, or 0 when it shares ours.
  pid_t process_group() const { return own_group_ ? pid_ : 0; }

  std::optional<PipeWriter> take_stdin() { return std::exchange(stdin_, std::nullopt); }
  std::optional<PipeReader> take_stdout() { return std::exchange(stdout_, std::nullopt); }
  std::optional<PipeReader> take_stderr() { return std::exchange(stderr_, std::nullopt); }

  // Waits for the exit and reaps the child; later calls return the same status.
  Task<std::expected<ExitStatus, SysError>> wait();
  // The status when the child has exited, without blocking.
  std::expected<std::optional<ExitStatus>, SysError> try_wait();
  // Blocks the calling thread until the exit and reaps the child: for a thread that may block
  // (the blocking pool), never for a task.
  std::expected<ExitStatus, SysError> wait_blocking();

  // Signals the child only (through its pidfd). Does nothing once the child is reaped.
  std::expected<void, SysError> signal(int signo);
  // Signals the whole group; ESRCH (group already gone) counts as success.
  std::expected<void, SysError> signal_group(int signo);
  // SIGTERM to the group, then SIGKILL to the group once `grace` has passed without the child
  // exiting; the SIGKILL also goes out when the child exited in time, so lingering members of the
  // group that ignore SIGTERM die too. Returns the child's status. The grace period runs on
  // `clock` (the current runtime's by default).
  Task<std::expected<ExitStatus, SysError>> terminate_group(std::chrono::milliseconds grace);
  Task<std::expected<ExitStatus, SysError>> terminate_group(rt::Clock& clock, std::chrono::milliseconds grace);

 private:
  friend std::expected<Child, SpawnError> spawn(const SpawnOptions& options);
  Child() = default;
  std::expected<std::optional<ExitStatus>, SysError> poll_exit();
  struct ExitBranch;

  pid_t pid_ = 0;
  bool own_group_ = false;
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;  // owns the pidfd
  std::optional<ExitStatus> status_;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
  std::optional<PipeReader> stderr_;
};

std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

}  // namespace ow::proc
