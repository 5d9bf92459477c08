#include "cli/new_command.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <CLI/CLI.hpp>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "config/loader/environment.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/server.hpp"
#include "cli/parse_arguments.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_cli";

std::string system_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

std::vector<std::string> as_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Terminal orchestrators of the environment; none are detected yet.
std::set<std::string> detected_orchestrators() { return {}; }

}  // namespace

NewParseOutcome parse_new_args(const std::vector<std::string>& arguments) {
  CLI::App app("Spawn a new daemon session and attach the TUI", "ostrawind new");
  std::optional<std::string> sessions_dir, log_dir, global_config, prompt, model, facet;
  std::vector<std::string> skills, facets, subagents;
  bool no_attach = false, adventurous = false;
  app.add_option("--sessions-dir", sessions_dir,
                 "Override the sessions registry directory. Useful for tests and for supervisors that want a "
                 "non-XDG location")
      ->type_name("SESSIONS_DIR");
  app.add_option("--log-dir", log_dir, "Override the log directory")->type_name("LOG_DIR");
  app.add_flag("--no-attach", no_attach, "Spawn the daemon and print its session id and port without attaching");
  app.add_option("--skills-dir", skills, "Add a directory of skills for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_option("--facets-dir", facets, "Add a directory of facets for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_option("--subagents-dir", subagents,
                 "Add a directory of subagents for this session. Cannot be combined with `--resume`")
      ->type_name("DIR");
  app.add_option("--global-config-dir", global_config, "Global config directory. Hidden; used by tests")
      ->type_name("GLOBAL_CONFIG")
      ->group("");
  app.add_option("--prompt", prompt,
                 "Immediately submit this text as the session's first prompt. With the TUI (default), the prompt is "
                 "submitted after the TUI attaches. With --no-attach, the prompt is submitted via HTTP after the "
                 "daemon is healthy so the agent starts working in the background")
      ->type_name("PROMPT");
  app.add_option("--model", model,
                 "Override the configured default model for this session. Accepts a model name exactly as `exec "
                 "--model` does: short names and fully qualified strings like `model(reasoning)`. An unknown model "
                 "fails the command. A facet that pins a model takes precedence over this value")
      ->type_name("MODEL");
  app.add_option("--facet", facet,
                 "Override the session's startup facet. An unknown facet fails the command. A facet that pins a "
                 "model takes precedence over `--model`")
      ->type_name("FACET");
  app.add_flag("--adventurously-auto-approve-plan", adventurous,
               "Start the session with adventurous auto-handoff enabled, as if `/adventurously-auto-approve-plan` "
               "had been run. Takes effect while the session is in the plan facet");

  if (auto stop = parse_arguments(app, arguments)) return {std::nullopt, stop->exit_status, std::move(stop->output)};
  NewArgs args;
  if (sessions_dir) args.sessions_dir = fs::path(*sessions_dir);
  if (log_dir) args.log_dir = fs::path(*log_dir);
  if (global_config) args.global_config = fs::path(*global_config);
  args.no_attach = no_attach;
  args.skills_dirs.assign(skills.begin(), skills.end());
  args.facets_dirs.assign(facets.begin(), facets.end());
  args.subagents_dirs.assign(subagents.begin(), subagents.end());
  args.prompt = prompt;
  args.model = model;
  args.facet = facet;
  args.adventurous_auto_approve_plan = adventurous;
  return {std::move(args), 0, {}};
}

fs::path project_config_dir(const fs::path& project_path) { return project_path / ".ostrawind"; }

std::expected<DaemonSpawnRequest, std::string> build_new_session_request(const NewArgs& args,
                                                                         const std::optional<fs::path>& config_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("failed to read cwd: " + system_text(ec));
  auto project = daemon::path_helpers::canonicalize_project_path(cwd);
  if (!project) return std::unexpected("failed to canonicalize cwd: " + project.error().display());
  auto sessions = daemon::path_helpers::resolve_sessions_dir(args.sessions_dir);
  if (!sessions) return std::unexpected("failed to resolve sessions dir: " + sessions.error().display());
  auto logs = daemon::path_helpers::resolve_log_dir(args.log_dir);
  if (!logs) return std::unexpected("failed to resolve log dir: " + logs.error().display());
  DaemonSpawnRequest request{.project_path = *project,
                             .sessions_dir = *sessions,
                             .log_dir = *logs,
                             .skills_dirs = args.skills_dirs,
                             .facets_dirs = args.facets_dirs,
                             .subagents_dirs = args.subagents_dirs};
  if (config_dir) {
    request.project_config_dir = *config_dir;
    request.explicit_config = true;
  } else {
    request.project_config_dir = project_config_dir(*project);
    request.global_config_dir = args.global_config ? args.global_config : config::user_config_dir();
  }
  return request;
}

std::expected<core::SessionRecord, std::string> spawn_daemon_session(DaemonSpawnRequest request) {
  const auto started = std::chrono::steady_clock::now();
  auto listener = httpd::Listener::bind_loopback_ephemeral();
  if (!listener) return std::unexpected("failed to bind daemon listener: " + listener.error().display());
  base::UniqueFd listener_fd(listener->release());

  auto id = daemon::id_gen::generate_session_id_exclusive(request.sessions_dir);
  if (!id) return std::unexpected("failed to allocate session ID: " + id.error().display());
  if (auto written = daemon::startup_status::write_starting(request.sessions_dir, *id); !written)
    return std::unexpected("failed to write daemon startup status: " + written.error().display());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("failed to resolve current exe: " + system_text(ec));

  fs::path session_dir;
  {
    // The storage handle must be gone before the daemon starts: it takes the same lock.
    daemon::session_store::SessionStorage storage(request.sessions_dir);
    if (auto created = storage.create_new_session(*id, base::now_utc()); !created)
      return std::unexpected("failed to create v1 session dir: " + created.error().display());
    storage.release_ownership();
    session_dir = storage.resolve_dir(*id);
  }
  if (::chmod(session_dir.c_str(), 0700) != 0)
    return std::unexpected("failed to set session dir mode: " +
                           system_text(std::error_code(errno, std::generic_category())));
  const fs::path credential_file = session_dir / "credential.json";
  if (auto written = daemon::credential::DaemonCredential::generate().write_to_file(credential_file); !written)
    return std::unexpected("failed to write credential file: " + written.error().display());

  daemon::daemonize::DaemonizeRequest spawn{.sessions_dir = request.sessions_dir,
                                            .log_dir = request.log_dir,
                                            .project_dir = request.project_path,
                                            .session_id = *id,
                                            .exe_path = exe,
                                            .skills_dirs = as_texts(request.skills_dirs),
                                            .facets_dirs = as_texts(request.facets_dirs),
                                            .subagents_dirs = as_texts(request.subagents_dirs),
                                            .credential_file = credential_file,
                                            .harness_type = "tui",
                                            .parent_session_id = std::nullopt,
                                            .project_config_dir = request.project_config_dir,
                                            .global_config_dir = request.global_config_dir,
                                            .facet = std::nullopt,
                                            .initiation_prompt = std::nullopt,
                                            .todo_dir = std::nullopt,
                                            .orchestrators = detected_orchestrators(),
                                            .listener = std::move(listener_fd),
                                            .resume = false,
                                            .isolated = request.explicit_config};
  auto spawned = daemon::daemonize::daemonize_and_exec(std::move(spawn));
  if (!spawned) return std::unexpected(spawned.error().display());
  auto record = daemon::registry::read_for_session(request.sessions_dir, *id);
  if (!record) return std::unexpected("failed to read spawned session registry: " + record.error().display());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  OW_LOG_DEBUG(kTarget, "startup phase finished", {"phase", "daemon_spawn"},
               {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())}, {"outcome", "ok"},
               {"session_id", id->as_str()});
  return std::move(*record);
}

int dispatch_new_session(const NewArgs& args, const std::optional<fs::path>& config_dir) {
  const auto fail = [](const std::string& text) {
    std::fprintf(stderr, "Error: %s\n", text.c_str());
    return 1;
  };
  // Refused before anything is spawned: these need the terminal interface or the session's HTTP
  // client in the front end, which this build does not have yet.
  if (!args.no_attach) return fail("attaching the terminal interface is not available yet; use `ostrawind new --no-attach`");
  if (args.prompt || args.model || args.facet || args.adventurous_auto_approve_plan)
    return fail("--prompt, --model, --facet and --adventurously-auto-approve-plan are not available yet with `ostrawind new`");
  auto request = build_new_session_request(args, config_dir);
  if (!request) return fail(request.error());
  auto record = spawn_daemon_session(std::move(*request));
  if (!record) return fail(record.error());
  const std::string line =
      "session_id=" + record->session_id.as_str() + " port=" + std::to_string(record->port) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return fail("failed to write spawned session details: " +
                system_text(std::error_code(errno, std::generic_category())));
  return 0;
}

}  // namespace ow::cli
