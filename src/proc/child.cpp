#include "proc/child.hpp"

#include "proc/borrowed_descriptor.hpp"

#include "base/try.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace asio = boost::asio;

namespace ow::proc {

std::string ExitStatus::display() const {
  if (code) return "exit status: " + std::to_string(*code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "unknown status";
}

std::string SpawnError::display() const { return "failed to spawn " + program + ": " + error.display(); }

namespace {

// glibc's <sys/pidfd.h> lacks C linkage for C++ callers, so these go through syscall(2).
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

std::expected<std::optional<ExitStatus>, SysError> waitid_pidfd(int pidfd, bool block) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int flags = WEXITED | (block ? 0 : WNOHANG);
  int rc;
  do rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, flags);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::unexpected(SysError::last());
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  ExitStatus status;
  if (info.si_code == CLD_EXITED) status.code = info.si_status;
  else status.signal = info.si_status;
  return std::optional<ExitStatus>{status};
}

// Children dropped while still running; reaped without blocking at each later spawn.
struct Orphans {
  std::mutex mutex;
  std::vector<int> pidfds;

  void add(int pidfd) {
    std::lock_guard lock(mutex);
    pidfds.push_back(pidfd);
  }
  void reap() {
    std::lock_guard lock(mutex);
    std::erase_if(pidfds, [](int fd) {
      auto r = waitid_pidfd(fd, false);
      if (r && !r->has_value()) return false;
      ::close(fd);
      return true;
    });
  }
};

Orphans& orphans() {
  static Orphans o;
  return o;
}

// Pipe ends stay clear of 0..2 so the child's dup2 onto its standard streams cannot clobber them.
int lift_fd(int fd) {
  if (fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return lifted;
}

struct PipePair {
  int read = -1, write = -1;
  ~PipePair() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return false;
    read = lift_fd(fds[0]);
    write = lift_fd(fds[1]);
    return read >= 0 && write >= 0;
  }
};

struct SpawnAttrs {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttrs() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

struct Child::Waiter {
  int fd = -1;

  int raw() const { return fd; }
  int release() { return std::exchange(fd, -1); }
  ~Waiter() {
    if (fd >= 0) ::close(fd);
  }
};

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
  if (!waiter_ || status_) return;
  auto r = poll_exit();
  if (r && r->has_value()) return;
  int fd = waiter_->release();
  if (fd >= 0) orphans().add(fd);
}

std::expected<std::optional<ExitStatus>, SysError> Child::poll_exit() {
  if (status_) return status_;
  auto r = waitid_pidfd(waiter_->raw(), false);
  if (r && r->has_value()) status_ = **r;
  return r;
}

std::expected<std::optional<ExitStatus>, SysError> Child::try_wait() { return poll_exit(); }

std::expected<ExitStatus, SysError> Child::wait_blocking() {
  if (status_) return *status_;
  auto r = OW_TRY(waitid_pidfd(waiter_->raw(), true));
  if (!r.has_value()) return std::unexpected(SysError{ECHILD});
  status_ = *r;
  return *status_;
}

Task<std::expected<ExitStatus, SysError>> Child::wait() {
  for (;;) {
    OW_CO_TRY(auto polled, poll_exit());
    if (polled.has_value()) co_return *polled;
    detail::BorrowedDescriptor pidfd(co_await asio::this_coro::executor, waiter_->raw());
    auto [ec] = co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(SysError{ec.value()});
  }
}

std::expected<void, SysError> Child::signal(int signo) {
  if (status_) return {};
  if (send_pidfd_signal(waiter_->raw(), signo) < 0 && errno != ESRCH)
    return std::unexpected(SysError::last());
  return {};
}

std::expected<void, SysError> Child::signal_group(int signo) {
  if (!own_group_) return signal(signo);
  // The group id stays reserved while any member lives, even after the leader was reaped.
  if (::kill(-pid_, signo) < 0 && errno != ESRCH) return std::unexpected(SysError::last());
  return {};
}

// Selectable: ready once the child has exited (or probing it failed). Armed as a readiness
// wait on the pidfd whose handler only wakes the waker, so a handler still queued after
// disarming refers to nothing else.
struct Child::ExitBranch {
  using Output = std::monostate;
  Child* child;
  asio::posix::stream_descriptor* stream;
  std::optional<std::monostate> poll() {
    auto r = child->poll_exit();
    if (!r || r->has_value()) return std::monostate{};
    return std::nullopt;
  }
  void arm(const std::shared_ptr<rt::detail::Waker>& waker) {
    stream->async_wait(asio::posix::stream_descriptor::wait_read,
                       [waker](boost::system::error_code) { waker->wake(); });
  }
  void disarm(const std::shared_ptr<rt::detail::Waker>&) {
    boost::system::error_code ignored;
    stream->cancel(ignored);
  }
};

Task<std::expected<ExitStatus, SysError>> Child::terminate_group(std::chrono::milliseconds grace) {
  return terminate_group(rt::current_clock(), grace);
}

Task<std::expected<ExitStatus, SysError>> Child::terminate_group(rt::Clock& clock, std::chrono::milliseconds grace) {
  OW_CO_TRY(std::ignore, signal_group(SIGTERM));
  OW_CO_TRY(auto polled, poll_exit());
  if (!polled.has_value()) {
    detail::BorrowedDescriptor pidfd(co_await asio::this_coro::executor, waiter_->raw());
    // Named branches: gcc 12 mishandles braced temporaries inside a co_await expression.
    ExitBranch exited{this, &*pidfd};
    auto deadline = rt::on_deadline(clock, clock.now() + grace);
    co_await rt::select_biased(exited, deadline);
  }
  OW_CO_TRY(std::ignore, signal_group(SIGKILL));
  co_return co_await wait();
}

std::expected<Child, SpawnError> spawn(const SpawnOptions& options) {
  orphans().reap();
  auto fail = [&](int err) { return std::unexpected(SpawnError{options.program, SysError{err}}); };

  SpawnAttrs sa;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGXFSZ}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&sa.attr, &empty);

  std::array<PipePair, 3> pipes;
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        auto& p = pipes[target];
        if (!p.make()) return fail(errno);
        posix_spawn_file_actions_adddup2(&sa.actions, target == 0 ? p.read : p.write, target);
        break;
      }
      case Stdio::descriptor: {
        const int fd = std::array{options.stdin_descriptor, options.stdout_descriptor, options.stderr_descriptor}[target];
        if (fd < 0) return fail(EBADF);
        posix_spawn_file_actions_adddup2(&sa.actions, fd, target);
        break;
      }
    }
  }
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_directory->c_str());
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  std::vector<char*> argv;
  std::string arg0 = options.arg0.value_or(options.program);
  argv.push_back(arg0.data());
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = options.program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(), env)
               : ::posix_spawn(&pid, options.program.c_str(), &sa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) return fail(rc);

  Child child;
  child.pid_ = pid;
  child.own_group_ = options.own_process_group;
  child.waiter_ = std::make_unique<Child::Waiter>();
  child.waiter_->fd = open_pidfd(pid);
  if (child.waiter_->fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(err);
  }
  if (modes[0] == Stdio::pipe) child.stdin_.emplace(std::exchange(pipes[0].write, -1));
  if (modes[1] == Stdio::pipe) child.stdout_.emplace(std::exchange(pipes[1].read, -1));
  if (modes[2] == Stdio::pipe) child.stderr_.emplace(std::exchange(pipes[2].read, -1));
  return child;
}

}  // namespace ow::proc
