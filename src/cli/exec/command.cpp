#include "cli/exec/command.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "base/file_ops.hpp"
#include "base/write_all.hpp"
#include "cli/exec/run.hpp"
#include "config/loader/environment.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "rt/runtime.hpp"

namespace ow::cli::exec {

namespace fs = std::filesystem;

namespace {


ExecCompletion failed(std::string text) { return ExecCompletion(std::unexpected(std::move(text))); }

std::expected<std::string, std::string> read_all(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

}  // namespace

ExecCompletion::ExecCompletion(std::expected<ExecStatus, std::string> result) : outcome(std::move(result)) {}
ExecCompletion::ExecCompletion(ExecCompletion&&) noexcept = default;
ExecCompletion& ExecCompletion::operator=(ExecCompletion&&) noexcept = default;
ExecCompletion::~ExecCompletion() = default;

void ExecCompletion::finish(int status) {
  if (!runtime_) return;
  const auto deadline = deadline_ ? *deadline_ : rt::Instant(std::chrono::steady_clock::now()) + std::chrono::seconds(2);
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread stopper([done, rt = runtime_.release()] {
    delete rt;
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mutex);
  if (!done->cv.wait_until(lock, deadline, [&] { return done->done; })) {
    lock.unlock();
    stopper.detach();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  lock.unlock();
  stopper.join();
}

ExecCompletion run_exec_command(const ExecArgs& args, const std::optional<fs::path>& config_dir) {
  ExecInvocation inv;
  // 1. Piped standard input.
  if (!::isatty(STDIN_FILENO)) {
    std::ifstream in("/dev/stdin", std::ios::binary);
    auto text = read_all(in);
    if (!text) return failed("failed to read stdin: " + text.error());
    inv.piped_input = std::move(*text);
  }
  // 2.
  std::error_code cwd_ec;
  const fs::path cwd = fs::current_path(cwd_ec);
  if (cwd_ec) return failed("failed to read current working directory: " + cwd_ec.message());
  inv.working_dir = cwd;
  // 3.
  if (args.output_schema) {
    std::ifstream in(*args.output_schema, std::ios::binary);
    if (!in) return failed("failed to read --output-schema: " + std::string(std::strerror(errno)));
    auto text = read_all(in);
    if (!text) return failed("failed to read --output-schema: " + text.error());
    inv.output_schema_text = std::move(*text);
  }
  // 4 and 5.
  auto sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt);
  if (!sessions) return failed("failed to resolve sessions dir: " + sessions.error().display());
  auto logs = daemon::path_helpers::resolve_log_dir(std::nullopt);
  if (!logs) return failed("failed to resolve log dir: " + logs.error().display());
  inv.sessions_dir = *sessions;
  inv.log_dir = *logs;
  // 6.
  if (config_dir) {
    inv.project_config_dir = *config_dir;
    inv.isolated = true;
  } else {
    inv.global_config_dir = config::user_config_dir();
    inv.project_config_dir = cwd / ".ostrawind";
  }
  inv.prompt = args.prompt;
  inv.model = args.model;
  inv.facet = args.facet;
  inv.max_tool_turns = args.max_tool_turns;
  inv.skills_dirs = args.skills_dirs;
  inv.facets_dirs = args.facets_dirs;
  inv.subagents_dirs = args.subagents_dirs;
  inv.todo_dir = args.todo_dir;
  inv.print_session_logs = args.print_session_logs;

  // 7. A worker thread that cannot be started (a process or memory limit) ends the command with
  // its cause, before anything of the run exists.
  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread,
                                                               .worker_threads = 3,
                                                               .thread_name = "ostrawind-exec",
                                                               .thread_stack_size = 8u << 20});
  } catch (const std::system_error& error) {
    return failed("failed to build the async runtime: " + base::FileError{"", {}, error.code().value()}.os_message());
  }

  // Standard output belongs to the run until it returns.
  std::fflush(stdout);
  flockfile(stdout);
  WriteFn out = [](std::string_view text) { return base::write_all(STDOUT_FILENO, text); };
  auto err = std::make_shared<SharedWriter>([](std::string_view text) { return base::write_all(STDERR_FILENO, text); });

  // 8.
  std::expected<ExecOutcome, ExecError> result = runtime->block_on(run_exec(std::move(inv), out, err));
  funlockfile(stdout);
  // 9. The caller reports the outcome, then stops the runtime within the error's deadline.
  ExecCompletion completion(result ? std::expected<ExecStatus, std::string>(result->status)
                                   : std::unexpected(result.error().display()));
  if (!result && result.error().deadline()) completion.deadline_ = *result.error().deadline();
  completion.runtime_ = std::move(runtime);
  return completion;
}

}  // namespace ow::cli::exec
