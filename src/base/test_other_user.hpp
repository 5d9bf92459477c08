// For tests only: run a piece of code as an unprivileged user. Tests run as root in CI, where
// permission checks never fail; code that must see EACCES, or a file owned by someone else,
// runs in a forked child that dropped to uid and gid 65534 (nobody) for good.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

namespace ow::base {

inline constexpr uid_t kUnprivilegedId = 65534;

// Whether run_as_unprivileged can work here (only root can drop to another user).
inline bool can_run_as_unprivileged() { return ::geteuid() == 0; }

// Runs `body` in a child process as uid/gid 65534 and returns the text it produced, or nothing
// when the child could not be made or could not drop its privileges.
inline std::optional<std::string> run_as_unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(fds[0]);
    gid_t groups[1] = {kUnprivilegedId};
    if (::setgroups(1, groups) != 0 || ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)
      ::_exit(3);
    const std::string out = body();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(4);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace ow::base
