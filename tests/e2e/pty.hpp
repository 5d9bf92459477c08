// For tests only: a program run on a pseudo-terminal of its own, the test playing the terminal.
// Everything the program writes to the terminal is recorded byte for byte; the test types into
// it, resizes it, and reads its settings afterwards.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ow::e2e {

struct PtyOptions {
  // argv[0] is the path of the program.
  std::vector<std::string> argv;
  // The child's whole environment.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8"};
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

class PtyProcess {
 public:
  // The child gets the pty as its controlling terminal and as descriptors 0, 1 and 2, default
  // signal handling, and no core files. Throws when the pty or the process cannot be made.
  explicit PtyProcess(const PtyOptions& options) {
    std::vector<char*> argv;
    for (const std::string& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    winsize ws{.ws_row = options.rows, .ws_col = options.columns, .ws_xpixel = 0, .ws_ypixel = 0};
    char name[256] = {};
    // Only async-signal-safe calls between fork and exec.
    pid_ = ::forkpty(&master_, name, nullptr, &ws);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    slave_path_ = name;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // A child still running is killed (by its pid) and reaped.
  ~PtyProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    ::close(master_);
  }

  pid_t pid() const noexcept { return pid_; }
  int master() const noexcept { return master_; }
  const std::string& slave_path() const noexcept { return slave_path_; }
  const std::string& recording() const noexcept { return recording_; }

  // Bytes into the terminal's input, as if typed.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(master_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("write to the pty failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A new window size; the kernel signals the child's foreground group (SIGWINCH).
  void resize(std::uint16_t columns, std::uint16_t rows) {
    winsize ws{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Records output until `done(recording)` holds, the output ends or the timeout passes; the
  // last answer of `done`.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(recording_)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return done(recording_);
    }
    return true;
  }
  bool read_until_contains(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return read_until([needle](const std::string& r) { return r.find(needle) != std::string::npos; }, timeout);
  }

  // Records everything until the child has exited and its output has ended; its wait status,
  // or nothing when that takes longer than the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_ || !output_ended_) {
      if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      // After the exit the last bytes may still be on their way to the master side; the end
      // of the output (EIO) comes after them.
      read_some(20);
    }
    return status_;
  }

  // The pty's settings as the terminal device holds them.
  termios settings() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

 private:
  // Waits up to `timeout_ms` for output and records one read; false when nothing came or the
  // output has ended (EIO once no process holds the terminal open).
  bool read_some(int timeout_ms) {
    if (output_ended_) return false;
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready <= 0) return false;
    char buffer[8192];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      recording_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    output_ended_ = true;
    return false;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string slave_path_;
  std::string recording_;
  std::optional<int> status_;
  bool output_ended_ = false;
};

// `stty -a` run on the pty device by the real stty, after the program is gone.
inline std::string stty_all(const std::string& slave_path) {
  const std::string command = "stty -a -F '" + slave_path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Whether the words of `stty -a` hold `flag` switched on ("icanon", not "-icanon").
inline bool stty_has(const std::string& stty, std::string_view flag) {
  std::size_t pos = 0;
  while ((pos = stty.find(flag, pos)) != std::string::npos) {
    const bool starts = pos == 0 || stty[pos - 1] == ' ' || stty[pos - 1] == '\n' || stty[pos - 1] == ';';
    const std::size_t end = pos + flag.size();
    const bool ends = end == stty.size() || stty[end] == ' ' || stty[end] == '\n' || stty[end] == ';';
    if (starts && ends) return true;
    pos = end;
  }
  return false;
}

}  // namespace ow::e2e
