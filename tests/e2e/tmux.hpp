// For tests only: a program in a detached tmux session of its own (its own server socket, the
// settings of tests/e2e/tmux.conf), driven the way a person would: keys, raw bytes and
// bracketed pastes in, the screen's text out. The server is killed when the value goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace ow::e2e {

struct TmuxOptions {
  // The program and its arguments, run directly (not through a shell).
  std::vector<std::string> command;
  std::uint16_t columns = 120;
  std::uint16_t rows = 40;
};

class TmuxSession {
 public:
  struct Result {
    int status = -1;  // the wait status
    std::string output;
  };

  // Starts `tmux -u -L ow-e2e-<pid>-<n> -f <conf> new-session -d -x <columns> -y <rows>` with the
  // command. Throws when tmux does not start it.
  explicit TmuxSession(const TmuxOptions& options)
      : socket_("ow-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(next_number())) {
    std::vector<std::string> args = {"new-session", "-d", "-s", "t", "-x", std::to_string(options.columns), "-y",
                                     std::to_string(options.rows), "--"};
    args.insert(args.end(), options.command.begin(), options.command.end());
    const Result started = tmux(args);
    if (started.status != 0) throw std::runtime_error("tmux new-session failed: " + started.output);
    socket_path_ = tmux({"display-message", "-p", "#{socket_path}"}).output;
    while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
  }
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;
  // tmux leaves its socket file behind.
  ~TmuxSession() {
    tmux({"kill-server"});
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  }

  // Runs one tmux command against this session's server (-u: UTF-8 whatever the locale); its
  // status and output (stdout and stderr together).
  Result tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", std::string(OW_SOURCE_DIR) + "/tests/e2e/tmux.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // Text typed as it is (send-keys -l).
  void send_literal(std::string_view text) const { tmux({"send-keys", "-t", "t", "-l", std::string(text)}); }
  // Key names (send-keys Enter, C-c, Escape ...).
  void send_keys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Raw bytes into the pane's input (send-keys -H).
  void send_bytes(std::string_view bytes) const {
    std::vector<std::string> args = {"send-keys", "-t", "t", "-H"};
    char pair[3];
    for (const char c : bytes) {
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      args.emplace_back(pair);
    }
    tmux(args);
  }
  // The text pasted from a tmux buffer, bracketed when the program turned bracketed paste on
  // (paste-buffer -p).
  void paste(std::string_view text) const {
    tmux({"set-buffer", "-b", "ow", "--", std::string(text)});
    tmux({"paste-buffer", "-p", "-b", "ow", "-t", "t"});
  }
  void resize(std::uint16_t columns, std::uint16_t rows) const {
    tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
  }

  // The visible screen as text (capture-pane -p).
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "t"}).output; }

  // Polls the screen every 20 ms until `pattern` is found in it; on failure the last screen goes
  // to stderr.
  bool wait_for(const std::regex& pattern, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text;
    for (;;) {
      text = screen();
      if (std::regex_search(text, pattern)) return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "tmux wait_for failed; the screen was:\n%s\n", text.c_str());
    return false;
  }

  // Polls the screen every 20 ms until `text` is no longer in it; on failure the last screen goes
  // to stderr.
  bool wait_gone(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string shown;
    for (;;) {
      shown = screen();
      if (shown.find(text) == std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "tmux wait_gone failed; the screen was:\n%s\n", shown.c_str());
    return false;
  }

 private:
  static int next_number() {
    static std::atomic<int> n{0};
    return n++;
  }

  // posix_spawnp with TMUX removed from the environment, so that tests run from inside tmux
  // start a server of their own.
  static Result run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMUX=", 5) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "tmux", &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Result result;
    if (spawned != 0) {
      ::close(out[0]);
      result.output = std::string("cannot run tmux: ") + std::strerror(spawned);
      return result;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
  }

  std::string socket_;
  std::string socket_path_;
};

}  // namespace ow::e2e
