#include "cli/attachment_dispatch.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "base/log/log.hpp"
#include "cli/interactive_logging.hpp"
#include "cli/terminal_env.hpp"
#include "cli/tui/attachment/startup.hpp"
#include "core/ids/directories.hpp"
#include "rt/signal.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/tolerant.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "proc/start_token.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "ostrawind_cli::attachment_dispatch";
constexpr std::chrono::seconds kCallDeadline{10};
constexpr std::chrono::seconds kPromptDeadline{35};
constexpr std::string_view kNewHint = "You can start another session in this directory with `ostrawind new`.";

// Every one-shot daemon call gets a runtime of its own, dropped after it.
std::expected<std::unique_ptr<rt::Runtime>, std::string> one_shot_runtime() {
  try {
    return std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-cli"});
  } catch (const std::exception& e) {
    return std::unexpected(std::string("failed to build the current-thread runtime: ") + e.what());
  }
}

// The deadline wrapper: the call's result, or Elapsed when the timer won (the call abandoned).
template <class T>
std::expected<T, rt::Elapsed> run_with_deadline(rt::Runtime& runtime, std::chrono::nanoseconds deadline, rt::Task<T> call) {
  return runtime.block_on(rt::timeout(std::chrono::duration_cast<rt::Duration>(deadline), std::move(call)));
}

bool write_stream(FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

std::string errno_text() {
  const std::error_code ec(errno, std::generic_category());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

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
                           : config::load_effective_from_files_tolerant(config::user_config_dir(),
                                                                        project_config_dir(record.project_path));
  if (!loaded) return std::unexpected(ErrorReport{loaded.error().display(), false});
  for (const auto& warning : loaded->quarantine_warnings()) write_stream(stderr, warning.note_line() + "\n");
  return std::move(*loaded);
}

// One best-effort request; never fails, warns in the log.
template <class Call>
void best_effort_request(const core::SessionRecord& record, std::string_view label, Call call) {
  std::optional<client::HttpClient> http;
  if (auto authed = authenticated_client_for_session(record)) {
    http.emplace(std::move(*authed));
  } else {
    OW_LOG_WARN(kTarget, "failed to build authenticated client for best-effort daemon cleanup; falling back to unauthenticated request",
                {"error", authed.error().message}, {"session_id", record.session_id.as_str()});
    write_stream(stderr, "warning: could not authenticate cleanup for session " + record.session_id.as_str() + " (pid " +
                             std::to_string(record.pid) + ", port " + std::to_string(record.port) +
                             "); attempted unauthenticated request. If it fails, terminate pid manually or re-attach and quit.\n");
    auto plain = client::HttpClient::new_(daemon_base_url(record));
    if (!plain) {
      OW_LOG_WARN(kTarget, "best-effort daemon HTTP request failed", {"error", plain.error()},
                  {"session_id", record.session_id.as_str()});
      return;
    }
    http.emplace(std::move(*plain));
  }
  auto runtime = one_shot_runtime();
  if (!runtime) return;
  auto result = run_with_deadline(**runtime, kCallDeadline, call(*http));
  std::optional<std::string> error;
  if (!result) {
    error = timeout_text(label, kCallDeadline);
  } else if (!*result) {
    error = result->error().display();
  }
  if (error)
    OW_LOG_WARN(kTarget, "best-effort daemon HTTP request failed", {"error", *error},
                {"session_id", record.session_id.as_str()});
}

class HttpOverrideTransport final : public NewOverrideTransport {
 public:
  explicit HttpOverrideTransport(client::HttpClient http) : http_(std::move(http)) {}
  client::Task<std::expected<bool, client::HttpError>> adventurous_handoff_toggle() override {
    auto answer = co_await http_.adventurous_handoff_toggle();
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return answer->enabled;
  }
  client::Task<std::expected<void, client::HttpError>> model(std::string name) override { return http_.model(std::move(name)); }
  client::Task<std::expected<void, client::HttpError>> facet(std::string name) override { return http_.facet(std::move(name)); }

 private:
  client::HttpClient http_;
};

// One override step: its label, its 10 s deadline and the hint on a time-out.
client::Task<std::expected<void, ErrorReport>> override_switch(client::Task<std::expected<void, client::HttpError>> call,
                                                               std::string label) {
  auto result = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(kCallDeadline), std::move(call));
  if (!result)
    co_return std::unexpected(append_new_override_confirmation_hint(ErrorReport{timeout_text(label, kCallDeadline), false}));
  if (!*result) {
    if (std::holds_alternative<client::HttpError::NoChange>(result->error().v)) co_return std::expected<void, ErrorReport>();
    co_return std::unexpected(ErrorReport{label + ": " + result->error().display(), false});
  }
  co_return std::expected<void, ErrorReport>();
}

std::string first_line_holder(const core::TuiAttachmentSnapshot& holder) {
  std::string text = "(pid " + std::to_string(holder.active_pid);
  if (holder.active_terminal_label) text += ", " + *holder.active_terminal_label;
  return text + ")";
}

}  // namespace

std::string daemon_base_url(const core::SessionRecord& record) {
  return "http://127.0.0.1:" + std::to_string(record.port);
}

std::expected<std::string, std::string> read_session_bearer_token(const core::SessionRecord& record) {
  if (!record.credential_file_path)
    return std::unexpected("session " + record.session_id.as_str() + " has no credential file path; cannot authenticate to daemon");
  auto credential = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path);
  if (!credential) return std::unexpected("failed to read daemon credential: " + credential.error().display());
  return std::move(credential->token);
}

std::expected<client::HttpClient, DaemonHttpSetupError> authenticated_client_for_session(const core::SessionRecord& record) {
  auto token = read_session_bearer_token(record);
  if (!token) return std::unexpected(DaemonHttpSetupError{token.error()});
  auto http = client::HttpClient::with_bearer_token(daemon_base_url(record), *token);
  if (!http) return std::unexpected(DaemonHttpSetupError{"failed to build authenticated client: " + http.error()});
  return std::move(*http);
}

std::string format_timeout_seconds(std::chrono::nanoseconds duration) {
  const double seconds = static_cast<double>(duration.count() / 1'000'000'000) +
                         static_cast<double>(duration.count() % 1'000'000'000) / 1e9;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, seconds);
  return std::string(buffer, end);
}

std::string timeout_text(std::string_view label, std::chrono::nanoseconds deadline) {
  return std::string(label) + ": timed out after " + format_timeout_seconds(deadline) + " seconds";
}

ErrorReport append_new_override_confirmation_hint(ErrorReport report) {
  report.message += "; the daemon may be waiting on an interactive confirmation that cannot be answered before attach";
  return report;
}

bool same_project_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

ClaimOutcome ProductionTuiLeaseClaimer::claim(const core::SessionRecord& record) {
  using Failed = ClaimOutcome::Failed;
  auto http = authenticated_client_for_session(record);
  if (!http) return {Failed{ErrorReport{http.error().message, false}, true}};
  auto runtime = one_shot_runtime();
  if (!runtime) return {Failed{ErrorReport{runtime.error(), false}, false}};

  auto health = run_with_deadline(**runtime, kCallDeadline, http->health());
  if (!health) return {Failed{ErrorReport{timeout_text("TUI lease health check", kCallDeadline), false}, false}};
  if (!*health)
    return {Failed{ErrorReport{"failed to verify daemon before attaching TUI: " + health->error().display(), false}, true}};
  const core::HealthResponse& reply = **health;
  if (reply.session_id.as_str() != record.session_id.as_str())
    return {Failed{ErrorReport{"daemon health session mismatch: registry expected " + record.session_id.as_str() +
                                   ", daemon reported " + reply.session_id.as_str(),
                               false},
                   false}};
  if (!same_project_path(record.project_path, reply.project_path))
    return {Failed{ErrorReport{"daemon health project path mismatch: registry expected " + record.project_path.string() +
                                   ", daemon reported " + reply.project_path.string(),
                               false},
                   false}};

  const auto pid = static_cast<std::uint32_t>(::getpid());
  std::optional<std::uint64_t> token;
  if (auto own = proc::process_start_token(::getpid())) token = *own;
  core::TuiAttachClaimRequest request{
      .pid = pid, .process_start_token = token, .terminal_label = terminal_label_from_env_map(process_environment())};
  auto claimed = run_with_deadline(**runtime, kCallDeadline, http->claim_tui_attachment(request));
  if (!claimed) return {Failed{ErrorReport{timeout_text("TUI lease claim", kCallDeadline), false}, false}};
  if (!*claimed)
    return {Failed{ErrorReport{"failed to claim TUI attachment lease: " + claimed->error().display(), false}, false}};
  auto& outcome = (*claimed)->v;
  if (auto* lease = std::get_if<client::TuiAttachClaimOutcome::Claimed>(&outcome))
    return {ClaimOutcome::Claimed{ClaimedLease{lease->response, pid, token}}};
  if (auto* held = std::get_if<client::TuiAttachClaimOutcome::Conflict>(&outcome))
    return {ClaimOutcome::Conflict{held->response}};
  return {Failed{ErrorReport{"daemon shutdown has begun", false}, true}};
}

std::string already_attached_text(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder) {
  return "Session " + id.as_str() + " already has an attached local TUI " + first_line_holder(holder) +
         ". Use that TUI, detach it with Ctrl+D, or close that terminal before attaching again.\n" + std::string(kNewHint);
}

void already_attached_message(const core::SessionId& id, const core::TuiAttachmentSnapshot& holder) {
  write_stream(stderr, already_attached_text(id, holder) + "\n");
}

client::Task<CommandOutcome> apply_new_overrides(std::shared_ptr<NewOverrideTransport> transport, NewOverrides overrides) {
  if (overrides.adventurous_auto_approve_plan) {
    constexpr std::string_view label = "--adventurously-auto-approve-plan";
    auto toggled = co_await rt::timeout(std::chrono::duration_cast<rt::Duration>(kCallDeadline),
                                        transport->adventurous_handoff_toggle());
    if (!toggled)
      co_return std::unexpected(append_new_override_confirmation_hint(ErrorReport{timeout_text(label, kCallDeadline), false}));
    if (!*toggled) co_return report(std::string(label) + ": " + toggled->error().display());
    if (!**toggled) co_return report(std::string(label) + ": daemon reported the flag is off");
  }
  if (overrides.model) {
    auto done = co_await override_switch(transport->model(*overrides.model), "--model " + *overrides.model);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  if (overrides.facet) {
    auto done = co_await override_switch(transport->facet(*overrides.facet), "--facet " + *overrides.facet);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  if (overrides.model && overrides.facet) {
    // A facet switch may bring its own model; the one asked for is put back on top.
    auto done = co_await override_switch(transport->model(*overrides.model), "--model " + *overrides.model);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }
  co_return CommandOutcome();
}

void release_lease_and_cleanup(const core::SessionRecord& record, const core::TuiAttachmentLeaseId& lease_id) {
  best_effort_request(record, "TUI lease release", [&](const client::HttpClient& http) {
    return [](client::HttpClient http, core::TuiAttachmentLeaseId id) -> rt::Task<std::expected<void, client::HttpError>> {
      co_return co_await http.release_tui_attachment(id);
    }(http, lease_id);
  });
}

void terminate_daemon_best_effort(const core::SessionRecord& record) {
  best_effort_request(record, "daemon terminate", [](const client::HttpClient& http) {
    return [](client::HttpClient http) -> rt::Task<std::expected<void, client::ClientError>> {
      co_return co_await http.terminate();
    }(http);
  });
}

bool session_record_missing(const fs::path& sessions_dir, const core::SessionId& id) {
  return !daemon::registry::read_for_session(sessions_dir, id).has_value();
}

std::expected<core::HealthResponse, ErrorReport> verify_live_session_health(const core::SessionRecord& record,
                                                                            std::chrono::nanoseconds deadline) {
  auto http = authenticated_client_for_session(record);
  if (!http) return std::unexpected(ErrorReport{http.error().message, false});
  auto runtime = one_shot_runtime();
  if (!runtime) return std::unexpected(ErrorReport{runtime.error(), false});
  auto health = run_with_deadline(**runtime, deadline, http->health());
  if (!health) return std::unexpected(ErrorReport{timeout_text("continue live-session health check", deadline), false});
  if (!*health) return std::unexpected(ErrorReport{health->error().display(), false});
  return std::move(**health);
}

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
  attachment.available_facets = params.facet_catalog;
  attachment.active_model = params.record.model.value_or("");
  if (auto data = core::data_root()) attachment.data_path = *data;
  attachment.initial_prompt = params.first_prompt;
  if (auto log = tui_log_path()) attachment.tui_log_path = log->string();
  attachment.announce_attach = params.announce_attach;
  rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::multi_thread, .worker_threads = 3,
                                         .thread_name = "ow-tui"});
  auto result = runtime.block_on(tui::run(&runtime, std::move(attachment), params.tui));
  rt::restore_default_action(rt::Signal::interrupt);
  if (!result) return report(result.error());
  return {};
}

namespace {

AttachParams attach_params(const core::SessionRecord& record, ClaimedLease lease, std::vector<std::string> facets,
                           std::optional<std::string> first_prompt, config::TuiConfig tui) {
  return AttachParams{.record = record,
                      .base_url = daemon_base_url(record),
                      .lease = std::move(lease),
                      .facet_catalog = std::move(facets),
                      .first_prompt = std::move(first_prompt),
                      .tui = std::move(tui)};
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
  return run_tui(attach_params(spawned.record, lease, spawned.facet_catalog, std::move(first_prompt), spawned.tui));
}

// The `--no-attach` first prompt; any failure is a warning, never the command's.
void submit_first_prompt(const core::SessionRecord& record, const std::string& prompt) {
  std::string cause;
  auto http = authenticated_client_for_session(record);
  if (!http) {
    cause = http.error().message;
  } else if (auto runtime = one_shot_runtime(); !runtime) {
    cause = runtime.error();
  } else {
    core::PromptRequest request;
    request.content = prompt;
    auto accepted = run_with_deadline(**runtime, kPromptDeadline, http->prompt(std::move(request)));
    if (!accepted) {
      cause = timeout_text("prompt submission", kPromptDeadline);
    } else if (!*accepted) {
      cause = "failed to submit prompt: " + accepted->error().display();
    } else {
      return;
    }
  }
  // Standard error: standard output holds only the session line.
  write_stream(stderr, "warning: prompt submission did not complete: " + cause + "; the daemon may still be processing it\n");
}

}  // namespace

std::shared_ptr<NewOverrideTransport> http_override_transport(client::HttpClient http) {
  return std::make_shared<HttpOverrideTransport>(std::move(http));
}

CommandOutcome dispatch_new_session(const NewArgs& args, const std::optional<fs::path>& config_dir) {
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
    if (!write_stream(stdout, line)) return report("failed to write spawned session details: " + errno_text());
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
  if (!found) return report("No session found with id " + id.as_str());
  auto loaded = load_config_for(*found, config_dir);
  if (!loaded) return std::unexpected(loaded.error());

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
  return run_tui(attach_params(*found, lease, load_tui_facet_catalog(loaded->effective()), std::nullopt,
                               loaded->effective().config.tui.value_or(config::TuiConfig{})));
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
  return run_tui(attach_params(spawned.record, lease, spawned.facet_catalog, std::nullopt, spawned.tui));
}

CommandOutcome dispatch_attach(const AttachArgs& args, const std::optional<fs::path>& config_dir) {
  if (!args.session_id)
    return report(
        "`ostrawind attach` without a session id is not available in this build yet; pass the id that `ostrawind new "
        "--no-attach` printed");
  return attach_live_session(*args.session_id, args.sessions_dir, config_dir);
}

CommandOutcome start_default_session(const std::optional<fs::path>& config_dir) {
  auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return report("failed to canonicalize cwd: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");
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
    auto loaded = load_config_for(*match, config_dir);
    if (!loaded) return std::unexpected(loaded.error());
    ProductionTuiLeaseClaimer claimer;
    ClaimOutcome outcome = claimer.claim(*match);
    if (auto* lease = std::get_if<ClaimOutcome::Claimed>(&outcome.v)) {
      if (auto token = read_session_bearer_token(*match); !token) {
        release_lease_and_cleanup(*match, lease->lease.response.lease_id);
        return report(token.error());
      }
      return run_tui(attach_params(*match, lease->lease, load_tui_facet_catalog(loaded->effective()), std::nullopt,
                                   loaded->effective().config.tui.value_or(config::TuiConfig{})));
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
  emit_phase("update_check", started);   // no update check in this build

  started = std::chrono::steady_clock::now();
  auto logs = daemon::path_helpers::resolve_log_dir(std::nullopt);
  if (!logs) return report("failed to resolve log dir: " + logs.error().display());
  DaemonSpawnRequest request{.project_path = *project, .sessions_dir = *sessions, .log_dir = *logs};
  if (config_dir) {
    request.project_config_dir = *config_dir;
    request.explicit_config = true;
  } else {
    request.project_config_dir = project_config_dir(*project);
    request.global_config_dir = config::user_config_dir();
  }
  auto spawned = spawn_daemon_session(std::move(request));
  if (!spawned) return report(spawned.error());
  emit_phase("spawn_request_build", started);
  return attach_new_session(*spawned, std::nullopt);
}

}  // namespace ow::cli
