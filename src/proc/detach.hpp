// Starting a program fully detached: fork, setsid, fork again, exec in the grandchild, so the
// program has no controlling terminal and its parent is gone. Safe to call from a process with
// threads: everything the children use is prepared before the first fork, and the children make
// only async-signal-safe calls. The program starts with descriptors 0 to 3 only (whatever else
// the caller had open, close-on-exec or not, stays behind) and with no signal blocked, even
// when the calling thread blocks some.
#pragma once

#include "proc/child.hpp"
#include "proc/sys_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace ow::proc {

// A NULL-terminated array of C strings built before forking.
class CStringArray {
 public:
  // Fails with the first entry that holds a NUL byte.
  static std::expected<CStringArray, std::string> make(std::vector<std::string> entries);
  // Our environment as it stands, leaving out nothing.
  static CStringArray current_environment();
  char* const* data() const { return pointers_.data(); }
  std::size_t size() const { return storage_.size(); }
  // Entry `i` for writing in place (a forked child filling in a reserved text).
  char* mutable_entry(std::size_t i) { return pointers_.at(i); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

struct DetachedExec {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Moved onto keep_fd_target in the grandchild, which keeps it across exec.
  int keep_fd = -1;
  int keep_fd_target = 3;
  // Runs in the grandchild after standard input went to /dev/null. It must be async-signal-safe;
  // it may point descriptors 1 and 2 somewhere (they go to /dev/null when there is no hook) and
  // may fill in argv entries. Returning false ends the grandchild with status 1.
  bool (*prepare)(void* context) = nullptr;
  void* context = nullptr;
  // Written to descriptor 2 when exec returns.
  const char* exec_failure_line = nullptr;
};

// Forks the intermediate child and returns its pid; the caller reaps it with wait_intermediate.
std::expected<pid_t, SysError> fork_detached(const DetachedExec& exec);

// How a waited-for child changed state.
struct WaitStatus {
  enum class Kind { exited, signaled, stopped, continued };
  Kind kind = Kind::exited;
  pid_t pid = 0;
  int value = 0;  // the exit code, or the signal that ended or stopped it
  bool success() const { return kind == Kind::exited && value == 0; }
  // "Exited(Pid(12), 1)", "Signaled(Pid(12), SIGKILL)", "Stopped(Pid(12), SIGSTOP)", "Continued(Pid(12))".
  std::string display() const;
  friend bool operator==(const WaitStatus&, const WaitStatus&) = default;
};

// Polls the intermediate child every 5 ms for up to `limit`. A child still running then is
// ETIMEDOUT.
std::expected<WaitStatus, SysError> wait_intermediate(pid_t pid, std::chrono::milliseconds limit);

}  // namespace ow::proc
