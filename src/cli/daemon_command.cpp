#include "cli/daemon_command.hpp"

#include <unistd.h>

#include <cstdio>

#include <CLI/CLI.hpp>

#include "config/loader/effective/load.hpp"
#include "core/ids/session_id.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/serve/foreground.hpp"
#include "daemon/startup/listener.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "rt/runtime.hpp"
#include "cli/parse_arguments.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTodoDirLongHelp =
    "Override where todo records are read from and written to.\n\nBy default, todos live under "
    "`$XDG_DATA_HOME/ostrawind/sessions/{session_id}/todos/` (or the `$HOME/.local/share/ostrawind/...` "
    "fallback). That default is session-local: every new daemon session gets its own empty todo directory, todos "
    "are not committed alongside source code, and resuming a fresh session never inherits old work.\n\nPass "
    "`--todo-dir <path>` only when you want multiple sessions to share one todo list. The directory is created if "
    "it does not exist.";

// A value rule of the grammar: the empty text when `text` is acceptable, else the message.
using Rule = std::function<std::string(const std::string&)>;

CLI::Validator rule(Rule check, std::string name) { return CLI::Validator(std::move(check), "", std::move(name)); }

std::string check_session_id(const std::string& text) {
  auto id = core::SessionId::parse(text);
  return id ? std::string() : id.error().display();
}

std::optional<core::PermissionMonitorMode> permission_mode(std::string_view text) {
  if (text == "standard") return core::PermissionMonitorMode::standard;
  if (text == "bypass") return core::PermissionMonitorMode::bypass;
  if (text == "bypass_plus") return core::PermissionMonitorMode::bypass_plus;
  if (text == "autonomous") return core::PermissionMonitorMode::autonomous;
  return std::nullopt;
}

std::optional<fs::path> as_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return fs::path(*text);
}

std::vector<fs::path> as_paths(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

int report_failure(std::string_view text) {
  std::fprintf(stderr, "Error: %.*s\n", static_cast<int>(text.size()), text.data());
  return 1;
}

rt::Task<std::expected<void, daemon::DaemonStartupError>> run_daemon(daemon::RunOptions options) {
  co_return co_await daemon::run_foreground_inner(std::move(options));
}

}  // namespace

std::set<std::string> parse_orchestrator_list(std::string_view text) {
  std::set<std::string> out;
  if (text == "none") return out;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    const auto first = piece.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string_view::npos) {
      piece = piece.substr(first, piece.find_last_not_of(" \t\r\n\v\f") - first + 1);
      out.emplace(piece);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  return out;
}

DaemonParseOutcome parse_daemon_args(const std::vector<std::string>& arguments) {
  CLI::App app("Run the daemon in the foreground (not forked)", "ostrawind daemon");
  std::string listen = "127.0.0.1:0";
  std::string harness_type, project_path, credential_file;
  std::optional<std::string> orchestrator, sessions_dir, log_dir, session_id, parent_session_id, facet, prompt, model,
      effort, mode, log_file, global_config, project_config, todo_dir, auth_dir, bootstrap;
  std::optional<std::int32_t> listener_fd;
  std::vector<std::string> skills, facets, subagents;
  bool resume = false, isolated = false;

  app.add_option("--listen", listen)->type_name("LISTEN")->default_str("127.0.0.1:0")->check(rule(
      [](const std::string& t) {
        return daemon::socket_address_port(t) ? std::string() : "invalid socket address syntax";
      },
      "LISTEN"));
  app.add_option("--harness-type", harness_type,
                 "Kind of client driving the session (free text, e.g. `tui` for the terminal UI, `fenrock` for "
                 "Fenrock-launched sessions, `exec` for exec mode). Recorded in the session metadata and rendered to "
                 "templates as `harness_type`")
      ->type_name("HARNESS_TYPE")
      ->required();
  app.add_option("--orchestrator", orchestrator,
                 "Comma-separated list of TUI orchestrator environments detected by the launching client (`tmux`, "
                 "`zellij`, `duder`). The literal value `none` records an empty list; otherwise entries are trimmed, "
                 "emptied entries dropped, and duplicates deduplicated")
      ->type_name("ORCHESTRATOR");
  app.add_option("--sessions-dir", sessions_dir)->type_name("SESSIONS_DIR");
  app.add_option("--log-dir", log_dir)->type_name("LOG_DIR");
  app.add_option("--project-dir", project_path)->type_name("PROJECT_PATH")->required();
  app.add_option("--session-id", session_id)->type_name("SESSION_ID")->check(rule(check_session_id, "SESSION_ID"));
  app.add_option("--parent-session-id", parent_session_id)
      ->type_name("PARENT_SESSION_ID")
      ->check(rule(check_session_id, "PARENT_SESSION_ID"));
  app.add_option("--facet", facet,
                 "Startup facet requested by child-session launchers. Hidden until user-facing child startup flows "
                 "are wired")
      ->type_name("STARTUP_FACET")
      ->group("");
  app.add_option("--initiation-prompt", prompt,
                 "Initial prompt requested by child-session launchers. Hidden until user-facing child startup flows "
                 "are wired")
      ->type_name("STARTUP_PROMPT")
      ->group("");
  app.add_option("--model", model, "Startup model requested by an internal session launcher")
      ->type_name("STARTUP_MODEL")
      ->group("");
  app.add_option("--reasoning-effort", effort, "Startup reasoning effort requested by an internal session launcher")
      ->type_name("STARTUP_REASONING_EFFORT")
      ->group("")
      ->check(rule(
          [](const std::string& t) {
            auto e = core::ReasoningEffort::from_str(t);
            return e ? std::string() : e.error();
          },
          "STARTUP_REASONING_EFFORT"));
  app.add_option("--permission-mode", mode, "Startup permission monitor mode requested by an internal session launcher")
      ->type_name("STARTUP_PERMISSION_MODE")
      ->group("")
      ->check(rule(
          [](const std::string& t) {
            return permission_mode(t) ? std::string()
                                      : "invalid permission mode " + core::quoted(t) +
                                            "; expected standard, bypass, bypass_plus, or autonomous";
          },
          "STARTUP_PERMISSION_MODE"));
  app.add_option("--listener-fd", listener_fd)->type_name("LISTENER_FD");
  app.add_option("--log-file", log_file,
                 "Absolute startup log path handed off by the daemonizing grandchild (OW-1946). When present, the "
                 "daemon consumes it verbatim so the tracing subscriber appends to the same file stdio was `dup2`ed "
                 "onto pre-exec — one log file per pid. Hidden: set only by the daemonizer")
      ->type_name("LOG_FILE")
      ->group("");
  app.add_option("--global-config-dir", global_config, "Global config directory")->type_name("GLOBAL_CONFIG");
  app.add_option("--project-config-dir", project_config, "Project-level config directory")
      ->type_name("PROJECT_CONFIG");
  app.add_option("--todo-dir", todo_dir, std::string(kTodoDirLongHelp))->type_name("TODO_DIR");
  app.add_option("--skills-dir", skills, "Add a directory of skills for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_option("--facets-dir", facets, "Add a directory of facets for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_option("--subagents-dir", subagents,
                 "Add a directory of subagents for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_flag("--resume", resume, "Resume an existing session from saved history. Requires `--session-id`");
  app.add_option("--credential-file", credential_file,
                 "Path to the daemon credential file. The CLI generates a credential file at startup and passes this "
                 "path to the daemon")
      ->type_name("CREDENTIAL_FILE")
      ->envname("OSTRAWIND_DAEMON_CREDENTIAL_FILE")
      ->required();
  app.add_flag("--isolated", isolated,
               "Hidden flag set by the daemonize path when `--config-dir` was used. When true, the daemon skips XDG "
               "global config fallback")
      ->group("");
  app.add_option("--auth-dir", auth_dir,
                 "Override the auth directory. When set, the daemon resolves Codex device auth and MCP OAuth "
                 "credentials from this directory instead of the default `data_root()/auth/`")
      ->type_name("AUTH_DIR");
  app.add_option("--fenrock-services-bootstrap-file", bootstrap,
                 "Path to the Fenrock services bootstrap file (set by the Fenrock when spawning daemon sessions)")
      ->type_name("FENROCK_SERVICES_BOOTSTRAP_FILE")
      ->group("");

  if (auto stop = parse_arguments(app, arguments)) return {std::nullopt, stop->exit_status, std::move(stop->output)};

  daemon::DaemonArgs args;
  args.listen = listen;
  args.harness_type = harness_type;
  args.orchestrator = orchestrator;
  args.sessions_dir = as_path(sessions_dir);
  args.log_dir = as_path(log_dir);
  args.project_path = project_path;
  if (session_id) args.session_id = *core::SessionId::parse(*session_id);
  if (parent_session_id) args.parent_session_id = *core::SessionId::parse(*parent_session_id);
  args.startup_facet = facet;
  args.startup_prompt = prompt;
  args.startup_model = model;
  if (effort) args.startup_reasoning_effort = *core::ReasoningEffort::from_str(*effort);
  if (mode) args.startup_permission_mode = permission_mode(*mode);
  args.listener_fd = listener_fd;
  args.log_file = as_path(log_file);
  args.global_config = as_path(global_config);
  args.project_config = as_path(project_config);
  args.todo_dir = as_path(todo_dir);
  args.skills_dirs = as_paths(skills);
  args.facets_dirs = as_paths(facets);
  args.subagents_dirs = as_paths(subagents);
  args.resume = resume;
  args.credential_file = credential_file;
  args.isolated = isolated;
  args.auth_dir = as_path(auth_dir);
  args.fenrock_services_bootstrap_file = as_path(bootstrap);
  return {std::move(args), 0, {}};
}

int run_daemon_command(daemon::DaemonArgs args) {
  // 1. Where a failed start-up is recorded.
  std::optional<std::pair<fs::path, core::SessionId>> failure_record;
  if (args.session_id) {
    if (auto dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir))
      failure_record.emplace(*dir, *args.session_id);
  }
  // 2 and 3.
  auto sessions_dir = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!sessions_dir) return report_failure("failed to resolve sessions dir: " + sessions_dir.error().display());
  auto log_dir = daemon::path_helpers::resolve_log_dir(args.log_dir);
  if (!log_dir) return report_failure("failed to resolve log dir: " + log_dir.error().display());
  // 4.
  const fs::path project_config_dir = args.project_config ? *args.project_config : args.project_path / ".ostrawind";
  // 5 and 6 (the dynamic-aware reload comes with dynamic catalogs).
  const std::optional<fs::path> global_dir = args.global_config;
  auto loaded = args.isolated ? config::load_effective_from_explicit_files(global_dir, project_config_dir)
                              : config::load_effective_from_files(global_dir, project_config_dir);
  if (!loaded) return report_failure(loaded.error().display());
  // 7.
  if (args.resume && !args.session_id) return report_failure("--resume requires --session-id");
  if (args.resume && (!args.skills_dirs.empty() || !args.facets_dirs.empty() || !args.subagents_dirs.empty()))
    return report_failure(
        "session definition directories cannot be changed on resume; they are restored from the session record");
  if (args.log_file && !args.listener_fd)
    return report_failure(
        "--log-file requires --listener-fd: it is a daemonizer-internal handoff, not a user-facing option");
  // 8.
  core::publish_auth_dir_override(args.auth_dir);
  daemon::RunOptions options;
  options.orchestrators = parse_orchestrator_list(args.orchestrator.value_or(""));
  options.config_precedence_warnings = daemon::config_precedence_warnings_from(*loaded);
  options.config = std::move(*loaded);
  options.sessions_dir = *sessions_dir;
  options.log_dir = *log_dir;
  options.project_config_dir = project_config_dir;
  options.args = std::move(args);
  // 9.
  std::expected<void, daemon::DaemonStartupError> outcome;
  {
    rt::Runtime runtime({.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 3,
                         .thread_name = "ostrawind-worker", .thread_stack_size = 8u << 20});
    outcome = runtime.block_on(run_daemon(std::move(options)));
  }
  // 10.
  if (outcome) return 0;
  const std::string report = outcome.error().report();
  if (failure_record) {
    (void)daemon::startup_status::write_failed(failure_record->first, failure_record->second,
                                               static_cast<std::uint32_t>(::getpid()), report, std::nullopt);
  }
  return report_failure(report);
}

}  // namespace ow::cli
