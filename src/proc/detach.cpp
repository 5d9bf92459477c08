#include "proc/detach.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace ow::proc {

std::expected<CStringArray, std::string> CStringArray::make(std::vector<std::string> entries) {
  for (const auto& e : entries)
    if (e.find('\0') != std::string::npos) return std::unexpected(e);
  CStringArray out;
  out.storage_ = std::move(entries);
  for (auto& e : out.storage_) out.pointers_.push_back(e.data());
  out.pointers_.push_back(nullptr);
  return out;
}

CStringArray CStringArray::current_environment() {
  CStringArray out;
  for (char** e = environ; e && *e; ++e) out.storage_.emplace_back(*e);
  for (auto& e : out.storage_) out.pointers_.push_back(e.data());
  out.pointers_.push_back(nullptr);
  return out;
}

namespace {

void write_all_raw(int fd, const char* text) {
  std::size_t len = std::strlen(text);
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Everything above descriptor 3: the caller's log, lock, socket and terminal descriptors would
// otherwise outlive it in the program (a storage lock kept alive that way would lock the
// program out of its own session).
void close_above_three() {
  if (::close_range(4, ~0U, 0) == 0) return;
  struct rlimit limit {};
  rlim_t top = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) top = limit.rlim_cur;
  if (top > (1u << 20)) top = 1u << 20;
  for (rlim_t fd = 4; fd < top; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_grandchild(const DetachedExec& exec) {
  // A thread that forked with SIGTERM blocked must not leave the program deaf to it.
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) ::_exit(1);
  if (exec.keep_fd >= 0 && exec.keep_fd != exec.keep_fd_target) {
    if (::dup2(exec.keep_fd, exec.keep_fd_target) < 0) ::_exit(1);
    ::close(exec.keep_fd);
  } else if (exec.keep_fd >= 0) {
    int flags = ::fcntl(exec.keep_fd, F_GETFD);
    if (flags < 0 || ::fcntl(exec.keep_fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ::_exit(1);
  }
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0) ::_exit(1);
  if (!exec.prepare && (::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)) ::_exit(1);
  if (exec.prepare && !exec.prepare(exec.context)) ::_exit(1);
  if (null_fd > 2) ::close(null_fd);
  close_above_three();
  ::execve(exec.path, exec.argv, exec.envp);
  if (exec.exec_failure_line) write_all_raw(2, exec.exec_failure_line);
  ::_exit(1);
}

}  // namespace

std::expected<pid_t, SysError> fork_detached(const DetachedExec& exec) {
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SysError::last());
  if (pid > 0) return pid;
  // Intermediate child.
  if (::setsid() < 0) ::_exit(1);
  pid_t grandchild = ::fork();
  if (grandchild < 0) ::_exit(1);
  if (grandchild > 0) ::_exit(0);
  run_grandchild(exec);
}

std::string WaitStatus::display() const {
  const auto signal_name = [](int number) {
    const char* name = ::sigabbrev_np(number);
    return name ? "SIG" + std::string(name) : std::to_string(number);
  };
  const std::string who = "Pid(" + std::to_string(pid) + ")";
  switch (kind) {
    case Kind::exited: return "Exited(" + who + ", " + std::to_string(value) + ")";
    case Kind::signaled: return "Signaled(" + who + ", " + signal_name(value) + ")";
    case Kind::stopped: return "Stopped(" + who + ", " + signal_name(value) + ")";
    case Kind::continued: return "Continued(" + who + ")";
  }
  return who;
}

std::expected<WaitStatus, SysError> wait_intermediate(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError::last());
    }
    if (r == pid) {
      WaitStatus out{.kind = WaitStatus::Kind::continued, .pid = pid, .value = 0};
      if (WIFEXITED(status)) out = {WaitStatus::Kind::exited, pid, WEXITSTATUS(status)};
      else if (WIFSIGNALED(status)) out = {WaitStatus::Kind::signaled, pid, WTERMSIG(status)};
      else if (WIFSTOPPED(status)) out = {WaitStatus::Kind::stopped, pid, WSTOPSIG(status)};
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(SysError{ETIMEDOUT});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace ow::proc
