// Runs the $(command) placeholders of one document: each distinct command on its own thread,
// /bin/sh -c in a process group of its own, stdout captured by a reader thread, stderr
// discarded. A command past its deadline is killed with its whole group, so nothing it
// started in the background survives.
#include <signal.h>

#include <atomic>
#include <span>
#include <thread>

#include "base/file_ops.hpp"
#include "base/utf8.hpp"
#include "config/loader/substitution.hpp"
#include "proc/child.hpp"
#include "rt/runtime.hpp"

namespace ow::config {

namespace {

std::string os_text(int error_number) { return base::FileError{"", {}, error_number}.os_message(); }

// Reads the pipe in chunks until end of file or a read error; keeps what was read.
rt::Task<std::string> read_all(proc::PipeReader pipe) {
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = co_await pipe.read_some(std::span<char>(buffer, sizeof buffer));
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  co_return out;
}

// The pipe reader runs on its own thread with a small runtime of its own.
class StdoutReader {
 public:
  explicit StdoutReader(proc::PipeReader pipe)
      : thread_([this, p = std::move(pipe)]() mutable {
          rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread});
          output_ = runtime.block_on(read_all(std::move(p)));
          done_.store(true, std::memory_order_release);
        }) {}
  StdoutReader(const StdoutReader&) = delete;
  StdoutReader& operator=(const StdoutReader&) = delete;
  ~StdoutReader() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(std::memory_order_acquire); }
  std::string join() {
    thread_.join();
    return std::move(output_);
  }

 private:
  std::string output_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Kills the group and reaps the child.
void kill_and_reap(proc::Child& child, CommandTiming& timing) {
  (void)child.signal_group(SIGKILL);
  for (;;) {
    auto status = child.try_wait();
    if (!status || status->has_value()) return;
    timing.wait();
  }
}

std::string stdout_text(std::string bytes) {
  std::string text = base::utf8_lossy(bytes);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

CommandResult run_command_with_timeout(std::string_view command, std::chrono::milliseconds timeout,
                                       CommandTiming& timing) {
  proc::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::string(command)};
  options.stdin_mode = proc::Stdio::inherit;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::null;
  options.own_process_group = true;
  auto child = proc::spawn(options);
  if (!child) return std::unexpected("could not start command: " + os_text(child.error().error.code));
  auto pipe = child->take_stdout();
  if (!pipe) {
    kill_and_reap(*child, timing);
    return std::unexpected("could not capture command stdout");
  }
  StdoutReader reader(std::move(*pipe));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status = child->try_wait();
    if (!status) {
      kill_and_reap(*child, timing);
      reader.join();
      return std::unexpected("could not wait for command: " + os_text(status.error().code));
    }
    if (status->has_value()) {
      // Something the command left behind in its group may still hold stdout open: wait for
      // it only until the deadline, then end the group.
      while (!reader.done() && std::chrono::steady_clock::now() < deadline) timing.wait();
      if (!reader.done()) (void)child->signal_group(SIGKILL);
      std::string output = reader.join();
      const proc::ExitStatus& exit = **status;
      if (exit.code == 0) return stdout_text(std::move(output));
      if (exit.code) return std::unexpected("command failed: exit code " + std::to_string(*exit.code));
      return std::unexpected("command failed: unknown exit code");
    }
    if (std::chrono::steady_clock::now() < deadline) {
      timing.wait();
      continue;
    }
    kill_and_reap(*child, timing);
    reader.join();
    return std::unexpected("command timed out after " + std::to_string(timeout.count()) + " ms");
  }
}

std::map<std::string, CommandResult> run_substitution_commands(const std::vector<std::string>& commands,
                                                               std::chrono::milliseconds timeout,
                                                               CommandTiming& timing) {
  std::vector<CommandResult> results(commands.size(), std::unexpected(std::string("command thread panicked")));
  {
    std::vector<std::jthread> threads;
    threads.reserve(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      threads.emplace_back([&, i] {
        try {
          results[i] = run_command_with_timeout(commands[i], timeout, timing);
        } catch (...) {
          results[i] = std::unexpected(std::string("command thread panicked"));
        }
      });
    }
  }
  std::map<std::string, CommandResult> out;
  for (std::size_t i = 0; i < commands.size(); ++i) out.insert_or_assign(commands[i], std::move(results[i]));
  return out;
}

}  // namespace ow::config
