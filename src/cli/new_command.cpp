#include "cli/new_command.hpp"

#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "config/loader/environment.hpp"
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "httpd/server.hpp"
#include "proc/start_token.hpp"
#include "cli/grammar.hpp"
#include "cli/terminal_env.hpp"
#include "config/loader/effective/load.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNewCommandTarget = "ostrawind_cli";

using base::os_error_text;

std::vector<std::string> as_texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// A daemon that reported a failed start did nothing in its new session: once it has exited, its
// directories go, so that no session is listed that never ran. One that is still there, or
// that got as far as its record, keeps them.
void discard_failed_session(const fs::path& sessions_dir, const core::SessionId& id) {
  using namespace std::chrono_literals;
  daemon::session_store::SessionStorage storage(sessions_dir);
  std::optional<pid_t> daemon_pid;
  if (auto status = daemon::startup_status::read(storage.resolve_dir(id) / "startup.json")) {
    if (const auto* failed = std::get_if<daemon::startup_status::StartupStatus::Failed>(&status->v); failed && failed->pid)
      daemon_pid = static_cast<pid_t>(*failed->pid);
  }
  // It writes the failure as its last act; the exit follows at once.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto gone = [&] {
    if (!daemon_pid) return true;
    auto exists = proc::probe_process_exists(*daemon_pid);
    return exists && !*exists;  // an exited one waiting to be reaped counts as gone
  };
  while (!gone() || !storage.acquire_ownership(id)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      OW_LOG_WARN(kNewCommandTarget, "the daemon that failed to start is still running; its session stays",
                  {"session_id", id.as_str()});
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (daemon::registry::read_for_session(sessions_dir, id)) {
    storage.release_ownership();
    return;
  }
  if (auto reaped = storage.reap_session(id); !reaped)
    OW_LOG_WARN(kNewCommandTarget, "failed to remove the session of a failed daemon start",
                {"session_id", id.as_str()}, {"error", reaped.error().display()});
  // Unlinked while still held, as the unused-session reaper does.
  const auto& roots = storage.roots();
  (void)::unlink(roots.lock_path(id).c_str());
  storage.release_ownership();
  (void)::rmdir(roots.migration_session(id).c_str());
}

}  // namespace

NewParseOutcome parse_new_args(const std::vector<std::string>& arguments) {
  std::vector<std::string> line{"new"};
  line.insert(line.end(), arguments.begin(), arguments.end());
  auto parsed = parse_command_line(line);
  if (!parsed) return {std::nullopt, parsed.error().status, parsed.error().render(false)};
  return {std::get<NewArgs>(std::move(parsed->command->args)), 0, {}};
}

fs::path project_config_dir(const fs::path& project_path) { return project_path / ".ostrawind"; }

std::optional<fs::path> global_config_dir_or_user(const std::optional<fs::path>& global_option) {
  std::optional<fs::path> dir = global_option ? global_option : config::user_config_dir();
  if (dir && dir->is_relative()) {
    std::error_code ec;
    fs::path absolute = fs::absolute(*dir, ec);
    if (!ec) dir = std::move(absolute);
  }
  return dir;
}

std::expected<DaemonSpawnRequest, std::string> build_new_session_request(const NewArgs& args,
                                                                         const std::optional<fs::path>& config_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("failed to read cwd: " + os_error_text(ec));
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
    request.global_config_dir = global_config_dir_or_user(args.global_config);
  }
  return request;
}

SpawnEffects SpawnEffects::production() {
  return {.set_directory_mode = [](const fs::path& dir) -> std::expected<void, std::error_code> {
    if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
  }};
}

std::expected<TuiFacetCatalog, std::string> load_tui_facet_catalog(const config::EffectiveConfig& config,
                                                                   const fs::path& project_root,
                                                                   const std::optional<fs::path>& global_config_dir) {
  namespace fr = daemon::facet_registry;
  const daemon::services::InMemorySkillRegistry no_skills;
  const bool follow = !config.config.daemon || config.config.daemon->follow_symlinks_for_configs;
  auto loaded = fr::FacetRegistry::discover_and_load_with_metadata(
      project_root, fr::project_facets_dir(project_root),
      global_config_dir ? std::optional<fs::path>(fr::global_facets_dir(*global_config_dir)) : std::nullopt, {},
      capability_catalog::FacetCatalogMetadata::from_config(config), no_skills, follow);
  if (!loaded) return std::unexpected("failed to load facet catalog for TUI: " + loaded.error().display());
  return TuiFacetCatalog{loaded->registry.facet_names(), loaded->registry.facet_theme_colors()};
}

std::expected<SpawnedSession, std::string> spawned_session_from_record(core::SessionRecord record,
                                                                       const fs::path& sessions_dir,
                                                                       const std::optional<fs::path>& global_config_dir,
                                                                       const std::optional<fs::path>& project_dir) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path project = project_dir ? *project_dir : project_config_dir(record.project_path);
  auto loaded = global_config_dir ? config::load_effective_from_files(global_config_dir, project)
                                  : config::load_effective_from_explicit_files(std::nullopt, project);
  if (!loaded) return std::unexpected(loaded.error().display());
  SpawnedSession spawned{.record = std::move(record), .sessions_dir = sessions_dir};
  spawned.config_dir = global_config_dir ? global_config_dir : std::optional<fs::path>(project);
  spawned.has_dynamic = std::any_of(loaded->config.providers.begin(), loaded->config.providers.end(),
                                    [](const config::ProviderConfig& p) { return p.dynamic; });
  auto catalog = OW_TRY(load_tui_facet_catalog(*loaded, spawned.record.project_path, global_config_dir));
  spawned.facet_catalog = std::move(catalog);
  spawned.tui = loaded->config.tui.value_or(config::TuiConfig{});
  spawned.crash_reporting = loaded->config.automatic_crash_reporting;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  OW_LOG_DEBUG(kNewCommandTarget, "startup phase finished", {"phase", "spawned_session_from_record"},
               {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())}, {"outcome", "ok"},
               {"has_dynamic", spawned.has_dynamic});
  return spawned;
}

std::expected<SpawnedSession, std::string> spawn_daemon_session(DaemonSpawnRequest request, const SpawnEffects& effects) {
  const auto started = std::chrono::steady_clock::now();
  auto listener = httpd::Listener::bind_loopback_ephemeral();
  if (!listener) return std::unexpected("failed to bind daemon listener: " + listener.error().display());
  base::UniqueFd listener_fd(listener->release());

  auto id = daemon::id_gen::generate_session_id_exclusive(request.sessions_dir);
  if (!id) return std::unexpected("failed to allocate session ID: " + id.error().display());
  if (auto written = daemon::startup_status::write_starting(request.sessions_dir, *id); !written)
    return std::unexpected("failed to write daemon startup status: " + written.error().display());
  // From here until the daemon is started, a failure leaves "failed" rather than "starting"
  // for ever in startup.json.
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    if (auto written = daemon::startup_status::write_failed(request.sessions_dir, *id, std::nullopt, message, std::nullopt);
        !written)
      OW_LOG_WARN(kNewCommandTarget, "failed to record the failed daemon start", {"error", written.error().display()},
                  {"session_id", id->as_str()});
    return std::unexpected(std::move(message));
  };
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("failed to resolve current exe: " + os_error_text(ec));

  fs::path session_dir;
  {
    // The storage handle must be gone before the daemon starts: it takes the same lock.
    daemon::session_store::SessionStorage storage(request.sessions_dir);
    if (auto created = storage.create_new_session(*id, base::now_utc()); !created)
      return fail("failed to create v1 session dir: " + created.error().display());
    storage.release_ownership();
    session_dir = storage.resolve_dir(*id);
  }
  if (auto mode = effects.set_directory_mode(session_dir); !mode)
    return fail("failed to set session dir mode: " + os_error_text(mode.error()));
  const fs::path credential_file = session_dir / "credential.json";
  if (auto written = daemon::credential::DaemonCredential::generate().write_to_file(credential_file); !written)
    return fail("failed to write credential file: " + written.error().display());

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
                                            .orchestrators = orchestrator_set(process_environment()),
                                            .listener = std::move(listener_fd),
                                            .resume = false,
                                            .isolated = request.explicit_config};
  auto daemonized = daemon::daemonize::daemonize_and_exec(std::move(spawn));
  if (!daemonized) {
    if (daemonized.error().as<daemon::daemonize::DaemonizeError::StartupFailed>())
      discard_failed_session(request.sessions_dir, *id);
    return std::unexpected(daemonized.error().display());
  }
  auto record = daemon::registry::read_for_session(request.sessions_dir, *id);
  if (!record) return std::unexpected("failed to read spawned session registry: " + record.error().display());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  OW_LOG_DEBUG(kNewCommandTarget, "startup phase finished", {"phase", "daemon_spawn"},
               {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())}, {"outcome", "ok"},
               {"session_id", id->as_str()});
  return spawned_session_from_record(std::move(*record), request.sessions_dir, request.global_config_dir,
                                     request.project_config_dir);
}

}  // namespace ow::cli
