#include "cli/exec/command.hpp"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/loader/discovery.hpp"
#include "config/loader/environment.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "rt/runtime.hpp"
#include "cli/parse_arguments.hpp"

namespace ow::cli::exec {

namespace fs = std::filesystem;

namespace {

bool write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int report(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  return 1;
}

fs::path canonicalize_or_keep(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

// True when the directory holds a configuration file; a discovery error is reported.
std::expected<bool, std::string> config_exists_in(const fs::path& dir) {
  auto found = config::discover_in(dir);
  if (!found) return std::unexpected(found.error().display());
  return found->has_value();
}

std::expected<std::string, std::string> read_all(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return text;
}

}  // namespace

ExecParseOutcome parse_exec_args(const std::vector<std::string>& arguments) {
  CLI::App app{"Run a single non-interactive prompt, print the final result, and write stable `exec: ...` progress "
               "lines to stderr during provider retry waits",
               "ostrawind exec"};
  std::optional<std::string> prompt, model, facet, output_schema, todo_dir;
  std::optional<std::uint32_t> max_tool_turns;
  std::vector<std::string> skills, facets, subagents;
  bool print_session_logs = false;
  app.add_option("prompt", prompt, "Prompt text. If stdin is piped, stdin content is appended")->type_name("PROMPT");
  app.add_option("--skills-dir", skills, "Add a directory of skills for this invocation (runtime-only)")->type_name("DIR");
  app.add_option("--facets-dir", facets, "Add a directory of facets for this invocation (runtime-only)")->type_name("DIR");
  app.add_option("--subagents-dir", subagents, "Add a directory of subagents for this invocation (runtime-only)")
      ->type_name("DIR");
  app.add_option("--model", model, "Override the configured default model for this invocation")->type_name("MODEL");
  app.add_option("--facet", facet, "Override the exec facet for this invocation")->type_name("FACET");
  app.add_option("--max-tool-turns", max_tool_turns, "Override the maximum number of tool turns for this invocation")
      ->type_name("MAX_TOOL_TURNS");
  app.add_option("--output-schema", output_schema,
                 "JSON Schema file the exec completion tool must capture before the run finishes. Without it, every "
                 "exec run still ends by calling the exec_structured_output tool, which captures a default "
                 "{\"output\": string} payload; the captured string is printed raw as the run's stdout")
      ->type_name("OUTPUT_SCHEMA");
  app.add_option("--todo-dir", todo_dir, "Override where todo records are read from and written to")->type_name("TODO_DIR");
  app.add_flag("--print-session-logs", print_session_logs,
               "Mirror session id, JSONL session events, and exec trace logs to stderr");
  if (auto stop = parse_arguments(app, arguments)) return {std::nullopt, stop->exit_status, std::move(stop->output)};
  ExecArgs args;
  args.prompt = prompt;
  auto paths = [](const std::vector<std::string>& v) { return std::vector<fs::path>(v.begin(), v.end()); };
  args.skills_dirs = paths(skills);
  args.facets_dirs = paths(facets);
  args.subagents_dirs = paths(subagents);
  args.model = model;
  args.facet = facet;
  args.max_tool_turns = max_tool_turns;
  if (output_schema) args.output_schema = fs::path(*output_schema);
  if (todo_dir) args.todo_dir = fs::path(*todo_dir);
  args.print_session_logs = print_session_logs;
  return {std::move(args), 0, {}};
}

std::string no_config_found_error(std::string_view global_dir) {
  const std::string dir(global_dir);
  return "No Ostrawind config was found. Run `ostrawind --config-dir " + dir +
         " config ui` from an interactive terminal, or edit config directly with `ostrawind --config-dir " + dir +
         " config edit --user`.";
}

int run_exec_command(const ExecArgs& args, const std::optional<fs::path>& config_dir) {
  // The first-run gate: without any configuration there is nothing to run (and no terminal
  // editor to start from here).
  std::error_code cwd_ec;
  const fs::path cwd = fs::current_path(cwd_ec);
  if (!cwd_ec) {
    const std::optional<fs::path> user_dir = config::user_config_dir();
    const fs::path global_gate = config_dir ? *config_dir : user_dir ? *user_dir : fs::path("<global-config-dir>");
    const fs::path project_gate = canonicalize_or_keep(config_dir ? *config_dir : cwd / ".ostrawind");
    bool found = false;
    for (const fs::path& dir : {global_gate, project_gate}) {
      auto exists = config_exists_in(dir);
      if (!exists) return report(exists.error());
      if (*exists) {
        found = true;
        break;
      }
    }
    if (!found) return report(no_config_found_error(global_gate.string()));
  }

  ExecInvocation inv;
  // 1. Piped standard input.
  if (!::isatty(STDIN_FILENO)) {
    std::ifstream in("/dev/stdin", std::ios::binary);
    auto text = read_all(in);
    if (!text) return report("failed to read stdin: " + text.error());
    inv.piped_input = std::move(*text);
  }
  // 2.
  if (cwd_ec) return report("failed to read current working directory: " + cwd_ec.message());
  inv.working_dir = cwd;
  // 3.
  if (args.output_schema) {
    std::ifstream in(*args.output_schema, std::ios::binary);
    if (!in) return report("failed to read --output-schema: " + std::string(std::strerror(errno)));
    auto text = read_all(in);
    if (!text) return report("failed to read --output-schema: " + text.error());
    inv.output_schema_text = std::move(*text);
  }
  // 4 and 5.
  auto sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt);
  if (!sessions) return report("failed to resolve sessions dir: " + sessions.error().display());
  auto logs = daemon::path_helpers::resolve_log_dir(std::nullopt);
  if (!logs) return report("failed to resolve log dir: " + logs.error().display());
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

  // Standard output belongs to the run until it returns.
  std::fflush(stdout);
  flockfile(stdout);
  WriteFn out = [](std::string_view text) { return write_fd(STDOUT_FILENO, text); };
  auto err = std::make_shared<SharedWriter>([](std::string_view text) { return write_fd(STDERR_FILENO, text); });

  // 7 and 8.
  auto runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread,
                                                                   .worker_threads = 3,
                                                                   .thread_name = "ostrawind-exec",
                                                                   .thread_stack_size = 8u << 20});
  std::expected<ExecOutcome, ExecError> result = runtime->block_on(run_exec(std::move(inv), out, err));
  // 9. At most until the error's deadline, or 2 s; tasks still running then are abandoned.
  const auto deadline = result || !result.error().deadline() ? rt::Instant(std::chrono::steady_clock::now()) + std::chrono::seconds(2)
                                                            : *result.error().deadline();
  funlockfile(stdout);
  int status = 1;
  if (result) {
    status = exit_code(result->status);
  } else if (!result.error().display().starts_with(kDrainNoStderrPrefix)) {
    (void)err->write("Error: " + result.error().display() + "\n");
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread stopper([done, rt = runtime.release()] {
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
  return status;
}

}  // namespace ow::cli::exec
