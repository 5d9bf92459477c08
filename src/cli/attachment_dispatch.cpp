#include "cli/attachment_dispatch.hpp"

#include <cstdio>
#include <set>

#include "base/errno_text.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/attachment_detail.hpp"
#include "cli/continue_command.hpp"
#include "cli/interactive_logging.hpp"
#include "cli/picker_operations.hpp"
#include "cli/terminal_env.hpp"
#include "cli/tui/attachment/crash_log.hpp"
#include "cli/tui/attachment/startup.hpp"
#include "cli/update_check/update_check.hpp"
#include "core/ids/directories.hpp"
#include "rt/signal.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/tolerant.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "rt/runtime.hpp"
#include "telemetry_state/telemetry_state.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

using attachment_detail::kCallDeadline;
using attachment_detail::kNewHint;
using attachment_detail::kTarget;
using attachment_detail::one_shot_runtime;
using attachment_detail::run_with_deadline;
using attachment_detail::submit_first_prompt;
using attachment_detail::write_stream;

void emit_phase(std::string_view phase, std::chrono::steady_clock::time_point started,
                std::optional<base::log::Field> extra = std::nullopt) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::vector<base::log::Field> fields{{"phase", std::string(phase)},
                                 {"elapsed_ms", static_cast<std::int64_t>(elapsed.count())},
                                 {"outcome", std::string("ok")}};
  if (extra) fields.push_back(*extra);
  base::log::emit(base::log::Level::debug, kTarget, "startup phase finished", fields);
}

// The tolerant load of `attach` and the default road: explicit directory, or the user's and
// the project's; quarantine notes on standard error.
std::expected<config::TolerantEffectiveLoad, ErrorReport> load_config_for(const core::SessionRecord& record,
                                                                           const std::optional<fs::path>& config_dir) {
  auto loaded = config_dir ? config::load_effective_from_explicit_files_tolerant(std::nullopt, *config_dir)
                           : config::load_effective_from_files_tolerant(global_config_dir_or_user(std::nullopt),
                                                                        project_config_dir(record.project_path));
  if (!loaded) return std::unexpected(ErrorReport{loaded.error().display(), false});
  for (const auto& warning : loaded->quarantine_warnings()) write_stream(stderr, warning.note_line() + "\n");
  return std::move(*loaded);
}

// The user configuration directory is the global layer unless an explicit directory replaces
// every layer, as load_config_for reads them.
std::expected<TuiFacetCatalog, std::string> facet_catalog_for(const core::SessionRecord& record,
                                                              const config::EffectiveConfig& config,
                                                              const std::optional<fs::path>& config_dir) {
  return load_tui_facet_catalog(config, record.project_path,
                                config_dir ? std::nullopt : global_config_dir_or_user(std::nullopt));
}

}  // namespace

namespace {

// The front end takes the flag from the configuration alone; the environment's opt-out is the
// daemon's.
tui::OwnedCrashGuard tui_crash_reporting(bool enabled) {
  std::optional<std::string> installation_id;
  if (enabled) {
    auto state = telemetry_state::ensure_or_resolve();
    if (state) {
      installation_id = state->installation_id;
    } else {
      OW_LOG_WARN("ostrawind_cli::attachment_dispatch",
                  "crash reporting enabled but telemetry state unusable; crash reporting will not capture events",
                  {"error", state.error().display()});
    }
  }
  return tui::OwnedCrashGuard(
      crash_reporting::init_crash_reporting(crash_reporting::kComponentTui, enabled, std::move(installation_id)));
}

}  // namespace

CommandOutcome run_tui(const AttachParams& params) {
  auto token = read_session_bearer_token(params.record);
  if (!token) {
    release_lease_and_cleanup(params.record, params.lease.response.lease_id);
    return report(token.error());
  }
  tui::LiveSessionAttachment attachment;
  attachment.lease = tui::ClaimedTuiLease{params.lease.response.lease_id, params.lease.pid,
                                          params.lease.process_start_token,
                                          params.lease.response.heartbeat_interval_seconds,
                                          params.lease.response.expires_after_seconds};
  attachment.session_id = params.record.session_id;
  attachment.base_url = params.base_url;
  attachment.bearer_token = std::move(*token);
  attachment.project_directory = params.record.project_path;
  attachment.available_facets = params.facet_catalog.names;
  attachment.active_model = params.record.model.value_or("");
  if (auto data = core::data_root()) attachment.data_path = *data;
  attachment.initial_prompt = params.first_prompt;
  if (auto log = tui_log_path()) attachment.tui_log_path = log->string();
  attachment.announce_attach = params.announce_attach;
  attachment.local_sessions_dir = params.sessions_dir;
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 3,
                                         .thread_name = "ow-tui"});
  emit_tui_attached(params.record.session_id.as_str(), params.lease.response.lease_id.to_string(), params.base_url,
                    params.record.project_path.string());
  tui::install_crash_log_handler();
  auto result = tui::run_with_crash_reporting(tui_crash_reporting(params.crash_reporting), [&] {
    return runtime.block_on(tui::run(&runtime, std::move(attachment), params.tui));
  });
  rt::restore_default_action(rt::Signal::interrupt);
  if (!result) return report(result.error());
  return {};
}

namespace {

AttachParams attach_params(const core::SessionRecord& record, ClaimedLease lease, TuiFacetCatalog facets,
                           std::optional<std::string> first_prompt, config::TuiConfig tui, fs::path sessions_dir,
                           bool crash_reporting) {
  return AttachParams{.record = record,
                      .base_url = daemon_base_url(record),
                      .lease = std::move(lease),
                      .facet_catalog = std::move(facets),
                      .first_prompt = std::move(first_prompt),
                      .tui = std::move(tui),
                      .crash_reporting = crash_reporting,
                      .sessions_dir = std::move(sessions_dir)};
}

// After the claim of a freshly spawned daemon: the interface, or the conflict's terminate.
CommandOutcome attach_new_session(const SpawnedSession& spawned, std::optional<std::string> first_prompt) {
  ProductionTuiLeaseClaimer claimer;
  ClaimOutcome outcome = claimer.claim(spawned.record);
  if (auto* failed = std::get_if<ClaimOutcome::Failed>(&outcome.v)) return std::unexpected(failed->report);
  if (auto* held = std::get_if<ClaimOutcome::Conflict>(&outcome.v)) {
    terminate_daemon_best_effort(spawned.record);
    return report("new daemon session already has an attached local TUI: " + held->response.message + "\n" +
                  std::string(kNewHint));
  }
  auto& lease = std::get<ClaimOutcome::Claimed>(outcome.v).lease;
  if (auto token = read_session_bearer_token(spawned.record); !token) return report(token.error());
  return run_tui(attach_params(spawned.record, lease, spawned.facet_catalog, std::move(first_prompt), spawned.tui,
                               spawned.sessions_dir, spawned.crash_reporting));
}

}  // namespace

CommandOutcome dispatch_new_session(const NewArgs& args, const std::optional<fs::path>& config_dir) {
  if (!args.no_attach)
    if (auto checked = update_check::maybe_check_and_prompt(config_dir, true); !checked) return report(checked.error());
  auto request = build_new_session_request(args, config_dir);
  if (!request) return report(request.error());
  auto spawned = spawn_daemon_session(std::move(*request));
  if (!spawned) return report(spawned.error());
  return finish_new_session(*spawned, args);
}

CommandOutcome finish_new_session(const SpawnedSession& spawned, const NewArgs& args) {
  const core::SessionRecord& record = spawned.record;

  const NewOverrides overrides{args.model, args.facet, args.adventurous_auto_approve_plan};
  if (overrides.any()) {
    CommandOutcome applied;
    if (auto http = authenticated_client_for_session(record); !http) {
      applied = report(http.error().message);
    } else if (auto runtime = one_shot_runtime(); !runtime) {
      applied = report(runtime.error());
    } else {
      applied = (*runtime)->block_on(apply_new_overrides(http_override_transport(std::move(*http)), overrides));
    }
    if (!applied) {
      terminate_daemon_best_effort(record);
      return report(
          "failed to apply `ostrawind new` overrides; cleanup was attempted on a best-effort basis and earlier overrides "
          "may remain committed: " +
          applied.error().message);
    }
  }

  if (args.no_attach) {
    const std::string line = "session_id=" + record.session_id.as_str() + " port=" + std::to_string(record.port) + "\n";
    if (!write_stream(stdout, line)) return report("failed to write spawned session details: " + base::os_error_text(errno));
    if (args.prompt && !base::trim_unicode_whitespace(*args.prompt).empty()) submit_first_prompt(record, *args.prompt);
    return {};
  }
  return attach_new_session(spawned, args.prompt);
}

CommandOutcome attach_live_session(const core::SessionId& id, const std::optional<fs::path>& sessions_override,
                                   const std::optional<fs::path>& config_dir) {
  auto sessions = daemon::path_helpers::resolve_sessions_dir(sessions_override);
  if (!sessions) return report("failed to resolve sessions dir: " + sessions.error().display());
  std::optional<core::SessionRecord> found;
  for (auto& record : daemon::registry::list_and_cleanup(*sessions)) {
    if (record.session_id.as_str() == id.as_str()) {
      found = std::move(record);
      break;
    }
  }
  if (!found) {
    std::error_code ec;
    if (fs::exists(daemon::session_metadata::metadata_path(*sessions, id), ec))
      return report("session " + id.as_str() + " is not running; resume it with `ostrawind continue " + id.as_str() + "`");
    return report("No session found with id " + id.as_str());
  }
  auto loaded = OW_TRY(load_config_for(*found, config_dir));
  auto facets = facet_catalog_for(*found, loaded.effective(), config_dir);
  if (!facets) return report(facets.error());

  ProductionTuiLeaseClaimer claimer;
  ClaimOutcome outcome = claimer.claim(*found);
  if (auto* failed = std::get_if<ClaimOutcome::Failed>(&outcome.v)) return std::unexpected(failed->report);
  if (auto* held = std::get_if<ClaimOutcome::Conflict>(&outcome.v)) {
    already_attached_message(found->session_id, held->response.active);
    return {};
  }
  auto& lease = std::get<ClaimOutcome::Claimed>(outcome.v).lease;

  // The client context replaces what an earlier client recorded; its failure only warns.
  std::optional<std::string> context_error;
  if (auto http = authenticated_client_for_session(*found); !http) {
    context_error = http.error().message;
  } else if (auto runtime = one_shot_runtime(); !runtime) {
    context_error = runtime.error();
  } else {
    const std::set<std::string> names = orchestrator_set(process_environment());
    core::ClientContextRequest context{.harness_type = "tui",
                                       .orchestrators = std::vector<std::string>(names.begin(), names.end())};
    auto sent = run_with_deadline(**runtime, kCallDeadline, http->set_client_context(std::move(context)));
    if (!sent) {
      context_error = timeout_text("client context update", kCallDeadline);
    } else if (!*sent) {
      context_error = sent->error().display();
    }
  }
  if (context_error)
    write_stream(stderr, "warning: failed to update the session's client context: " + *context_error +
                             "; the session keeps its previously recorded values\n");

  if (auto token = read_session_bearer_token(*found); !token) {
    release_lease_and_cleanup(*found, lease.response.lease_id);
    return report(token.error());
  }
  return run_tui(attach_params(*found, lease, std::move(*facets), std::nullopt,
                               loaded.effective().config.tui.value_or(config::TuiConfig{}), *sessions,
                               loaded.effective().config.automatic_crash_reporting));
}

CommandOutcome finish_resumed_session(const SpawnedSession& spawned) {
  ProductionTuiLeaseClaimer claimer;
  ClaimOutcome outcome = claimer.claim(spawned.record);
  if (auto* failed = std::get_if<ClaimOutcome::Failed>(&outcome.v)) return std::unexpected(failed->report);
  if (auto* held = std::get_if<ClaimOutcome::Conflict>(&outcome.v)) {
    terminate_daemon_best_effort(spawned.record);
    return report("resumed daemon session already has an attached local TUI: " + held->response.message + "\n" +
                  std::string(kNewHint));
  }
  auto& lease = std::get<ClaimOutcome::Claimed>(outcome.v).lease;
  return run_tui(attach_params(spawned.record, lease, spawned.facet_catalog, std::nullopt, spawned.tui, spawned.sessions_dir,
                               spawned.crash_reporting));
}

CommandOutcome dispatch_attach(const AttachArgs& args, const std::optional<fs::path>& config_dir) {
  if (!args.session_id && !picker::stdio_is_terminal()) return report(std::string(picker::kNeedsTerminalText));
  // Without an id the same picker as `continue` opens; its choice goes the continue road, which
  // joins a live session and resumes a stopped one.
  if (!args.session_id) {
    ContinueArgs picking;
    picking.sessions_dir = args.sessions_dir;
    return continue_session(picking, config_dir);
  }
  return attach_live_session(*args.session_id, args.sessions_dir, config_dir);
}

CommandOutcome start_default_session(const std::optional<fs::path>& config_dir) {
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return report("failed to canonicalize cwd: " + base::os_error_text(ec));
  auto project = daemon::path_helpers::canonicalize_project_path(cwd);
  if (!project) return report("failed to canonicalize cwd: " + project.error().display());
  emit_phase("cwd_resolution", started, base::log::Field("project_path", project->string()));

  started = std::chrono::steady_clock::now();
  auto sessions = daemon::path_helpers::resolve_sessions_dir(std::nullopt);
  if (!sessions) return report("failed to resolve sessions dir: " + sessions.error().display());
  emit_phase("sessions_dir_resolution", started);

  started = std::chrono::steady_clock::now();
  std::optional<core::SessionRecord> match;
  for (auto& record : daemon::registry::list_and_cleanup(*sessions)) {
    if (same_project_path(record.project_path, *project)) {
      match = std::move(record);
      break;   // later matches are not tried
    }
  }
  const bool live_session_found = match.has_value();
  if (match) {
    auto loaded = OW_TRY(load_config_for(*match, config_dir));
    auto facets = facet_catalog_for(*match, loaded.effective(), config_dir);
    if (!facets) return report(facets.error());
    ProductionTuiLeaseClaimer claimer;
    ClaimOutcome outcome = claimer.claim(*match);
    if (auto* lease = std::get_if<ClaimOutcome::Claimed>(&outcome.v)) {
      if (auto token = read_session_bearer_token(*match); !token) {
        release_lease_and_cleanup(*match, lease->lease.response.lease_id);
        return report(token.error());
      }
      return run_tui(attach_params(*match, lease->lease, std::move(*facets), std::nullopt,
                                   loaded.effective().config.tui.value_or(config::TuiConfig{}), *sessions,
                               loaded.effective().config.automatic_crash_reporting));
    }
    if (auto* held = std::get_if<ClaimOutcome::Conflict>(&outcome.v)) {
      already_attached_message(match->session_id, held->response.active);
      return {};
    }
    auto& failed = std::get<ClaimOutcome::Failed>(outcome.v);
    if (!failed.unreachable) return std::unexpected(failed.report);
    OW_LOG_WARN(kTarget, "matching registry record became unreachable before attach claim; spawning a fresh daemon",
                {"error", failed.report.message}, {"session_id", match->session_id.as_str()});
  }
  emit_phase("existing_session_check", started, base::log::Field("live_session_found", live_session_found));

  started = std::chrono::steady_clock::now();
  if (auto checked = update_check::maybe_check_and_prompt(config_dir, true); !checked) return report(checked.error());
  emit_phase("update_check", started);

  started = std::chrono::steady_clock::now();
  auto logs = daemon::path_helpers::resolve_log_dir(std::nullopt);
  if (!logs) return report("failed to resolve log dir: " + logs.error().display());
  DaemonSpawnRequest request{.project_path = *project, .sessions_dir = *sessions, .log_dir = *logs};
  if (config_dir) {
    request.project_config_dir = *config_dir;
    request.explicit_config = true;
  } else {
    request.project_config_dir = project_config_dir(*project);
    request.global_config_dir = global_config_dir_or_user(std::nullopt);
  }
  auto spawned = spawn_daemon_session(std::move(request));
  if (!spawned) return report(spawned.error());
  emit_phase("spawn_request_build", started);
  return attach_new_session(*spawned, std::nullopt);
}

}  // namespace ow::cli
