// GET /state: the session's read model, assembled field by field on each request from the
// application state. Locks are taken one at a time; the runtime publication lock is held
// shared across the model group (selection, overhead key, gauge, served model, options) so
// that group is read consistently. Nothing is stored or published.
#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/utf8.hpp"
#include "config/reasoning.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"
#include "daemon/model_options/model_request_options.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/provider_health/served_model.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/state_derivations.hpp"
#include "daemon/source_control/repo_latch.hpp"
#include "daemon/source_control/source_control.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "mcp/server_handle.hpp"
#include "providers/provider.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kStateTarget = "ostrawind_daemon::routes::state";

std::string lossy(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

core::McpServerStatus wire_status(const mcp::ServerStatus& status) {
  using S = mcp::ServerStatus;
  if (std::holds_alternative<S::Connected>(status.v)) return core::McpServerStatus::connected;
  if (std::holds_alternative<S::Reconnecting>(status.v)) return core::McpServerStatus::reconnecting;
  if (std::holds_alternative<S::Disabled>(status.v)) return core::McpServerStatus::disabled;
  return core::McpServerStatus::disconnected;
}

std::uint32_t saturated_tool_count(const mcp::McpServerHandle& handle) {
  const std::size_t count = handle.tool_catalog_snapshot().size();
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// The log's tail, the session state's lists, the environment and the facet.
void fill_session_fields(state::AppState& app, core::SessionStateSnapshot& out) {
  app.session.session_history.messages->with([&](const history::HistoryLog& log) {
    const std::vector<core::Message>& all = log.messages();
    LatestTextAndSummary tail = extract_latest_text_and_summary(all);
    out.most_recent_assistant_text = std::move(tail.most_recent_assistant_text);
    out.latest_compaction_summary = std::move(tail.latest_compaction_summary);
    out.native_context = native_context_state(all);
  });
  app.session.session_state.with([&](const core::DurableSessionState& s) {
    out.todos = s.todo_snapshots();   // keyed by id: id order
    for (const auto& [path, mode] : s.flags) out.flags.push_back(core::FlagEntry{path, mode});
    out.conversation_updates = s.conversation_updates;
    out.current_goal = s.goal;
  });
  app.session.shell_env.with([&](const core::SessionShellEnv& env) {
    for (const auto& [name, value] : env.env_vars)
      if (state_env_allowed(name)) out.env.emplace(name, value);
  });
  out.active_facet = app.session.active_facet.get();
  out.adventurous_handoff_active = *app.session.adventurous_handoff.load() && out.active_facet == "plan";
  const state::SessionTitleProjection title = app.session_title_projection();
  out.session_title = title.title;
  out.title_applied = title.applied;
  out.session_starred = app.session.session_starred.load();
}

core::AvailableModelEntry available_model(const std::string& name, const config::ModelConfig& model) {
  core::AvailableModelEntry entry;
  entry.name = name;
  // As the capability catalog: the configuration knows no display name beside the key.
  entry.label = name;
  if (model.reasoning) entry.reasoning = config::to_wire(*model.reasoning);
  return entry;
}

// The model group, read under the runtime publication lock held shared.
void fill_model_group(state::AppState& app, const config::EffectiveConfig& config, core::SessionStateSnapshot& out,
                      std::string& provider_key) {
  std::shared_lock publication(app.events.runtime_publication_lock);
  const turn_runner::MainSessionSelection selection = turn_runner::resolve_main_session_selection(app, config);
  out.active_model = selection.model.name;
  out.active_reasoning_effort = selection.reasoning_effort;
  provider_key = selection.model.provider;   // the configured provider, not the model's wire name

  const std::optional<usage::UsageSnapshot> stable = app.session.published_stable_usage.get();
  const auto facet_registry = app.services.facet_registry.load();
  const auto tool_registry = app.services.tool_registry.load();
  const core::RequestOptionAssignmentMap assignments = app.models.model_request_options.get().assignments;
  const state::RequestOverheadKey key = agent_loop::request::request_overhead_key(
      selection.model, out.active_facet, facet_registry.get(), tool_registry.get(), assignments);
  std::optional<state::RequestOverheadRecord> estimate = app.session.request_overhead->get();
  if (estimate && !(estimate->key == key)) estimate.reset();   // measured for another model, facet or tool set

  const model_options::AccountingFamily family = model_options::accounting_family_for_model(config.config, selection.model);
  const provider_health::served_model::EffectiveLimits limits = provider_health::served_model::resolve(
      app.provider_runtime.served_model, selection.model.name, selection.reasoning_effort,
      selection.model.context_window, selection.model.max_output_tokens_per_turn);
  out.served_model = limits.observed;
  out.context_usage = context_usage_snapshot(stable, estimate, limits.context_window.has_value(),
                                             limits.context_window.value_or(0), selection.model.max_output_tokens_per_turn,
                                             limits.output_reserve, family);
  for (const auto& [name, model] : config.config.models) out.available_models.push_back(available_model(name, model));

  const state::ModelRequestOptionsState options = app.models.model_request_options.get();
  core::ModelOptionsStateSnapshotV1 resolved =
      model_options::resolve_model_request_options_from_config(config.config, selection.model, options.assignments);
  resolved.last_observed = options.last_observed;
  out.model_options = std::move(resolved);
}

// The repository of a pushed directory: blocking, on the pool.
std::optional<core::SourceControlSnapshot> probe_source_control(source_control::RepoLatchProbe probe) {
  probe.compare_kinds();
  if (probe.suppressed()) return std::nullopt;
  return source_control::current_snapshot(probe.current_dir);
}

// Backoffs, the main provider wait and the cooldown, with the monotonic time read once.
void fill_provider_waits(state::AppState& app, core::SessionStateSnapshot& out) {
  const rt::Instant now = rt::current_clock().now();
  app.provider_runtime.backoff_projection->with([&](const provider_health::ActiveBackoffProjection& p) {
    out.active_backoff = p.wire_main(now);
    out.subagent_active_backoffs = p.wire_subagents(now);
  });
  app.provider_runtime.provider_stream_liveness->with([&](const provider_health::ProviderStreamLiveness& cell) {
    if (cell.phase == provider_health::StreamPhase::idle) return;
    const std::optional<base::Timestamp> last = app.provider_runtime.session_activity->get().last_activity_at;
    out.main_provider_wait = main_provider_wait_snapshot(cell, last);
  });
  app.provider_runtime.active_cooldown->with([&](const std::optional<provider_health::ActiveCooldown>& cooldown) {
    out.active_cooldown = active_cooldown_at(cooldown, now);
  });
}

}  // namespace

httpd::Task<httpd::Response> state(std::shared_ptr<state::AppState> app, httpd::Request&) {
  OW_LOG_DEBUG(kStateTarget, "state", {"session_id", app->session_id().as_str()});
  core::SessionStateSnapshot out;
  fill_session_fields(*app, out);

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  std::string provider_key;
  fill_model_group(*app, *config, out, provider_key);

  // No plan-epoch owner names an active plan path yet, so `active_plan` stays absent.
  app->permission_state.interrogatives.pending->with([&](const auto& pending) {
    for (const auto& [id, event] : pending) out.pending_interrogatives.push_back(event);   // id order
  });

  // The directory stack; off the project directory its repository is asked, otherwise the cached snapshot.
  const std::filesystem::path project = app->identity.session_context.project_dir;
  std::size_t depth = 0;
  std::optional<source_control::RepoLatchProbe> probe;
  std::optional<std::filesystem::path> cwd;
  app->session.session_state.with([&](const core::DurableSessionState& s) {
    depth = s.cwd.depth();
    if (depth >= 1) {
      probe = source_control::repo_latch_probe(s, project);
      cwd = s.cwd.current();
    }
  });
  if (probe) {
    auto job = [p = std::move(*probe)] { return probe_source_control(p); };
    auto joined = co_await rt::spawn_blocking(std::move(job), "state-source-control").join();
    if (joined) out.source_control = std::move(*joined);
  } else {
    out.source_control = app->session.source_control->get();
  }

  // A busy slot lock means a turn is taking or leaving the slot.
  const std::optional<bool> slot = app->session.turn_slot.try_with([](bool& held) { return held; });
  out.turn_in_flight = slot.value_or(true);

  const auto routing = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
  core::ModelGroupCatalogV1 groups;
  groups.generation = routing->generation();
  for (auto& entry : routing->catalog_entries())
    groups.groups.push_back(core::ModelGroupCatalogEntry{std::move(entry.name), std::move(entry.selectors)});
  out.model_groups = std::move(groups);

  if (config->config.daemon) {
    out.context_clear_disabled = config->config.daemon->disable_context_clear;
    const config::GoalDriverConfig& goal = config->config.daemon->goal_driver;
    out.goal_limits = core::GoalDriverLimitsSnapshot{goal.max_continuations_per_goal, goal.max_agent_resumes_per_goal};
  }

  fill_provider_waits(*app, out);

  // Only the scripted test provider keeps rule statistics.
  const auto providers = app->models.providers.load();
  if (auto it = providers->find(provider_key); it != providers->end() && it->second)
    out.test_provider_rule_stats = it->second->test_rule_stats();

  for (const auto& s : app->services.subagent_registry.load()->list()) out.available_subagents.push_back(s.name);
  for (const auto& s : app->services.skill_registry.load()->list()) out.available_skills.push_back(s.name);

  out.project_cwd = std::filesystem::path(lossy(project));
  if (depth >= 1 && cwd) {
    out.cwd = std::filesystem::path(lossy(*cwd));
    out.cwd_stack_depth = depth;
  }

  // One entry per configured server, in the table's order, each status read under its handle's lock.
  const std::shared_ptr<const state::McpHandleMap> handles = app->services.mcp_handles.load();
  for (const auto& entry : *handles) {
    rt::Task<mcp::ServerStatus> reading = entry.second->status();
    const mcp::ServerStatus status = co_await std::move(reading);
    out.mcp_servers.push_back(core::McpServerStatusEntry{entry.first, wire_status(status), saturated_tool_count(*entry.second)});
  }

  // The state keeps the other warnings as their text only; no path, provider or code yet.
  const state::LoadWarnings warnings = app->session.load_warnings.get();
  out.symlink_warnings = warnings.symlink_warnings;
  out.skill_load_warnings = warnings.skill_load_warnings;
  out.config_precedence_warnings = warnings.config_precedence_warnings;
  out.provider_notices = warnings.provider_notices;

  // The plugin lifecycle is not built; its configuration reads as null.
  out.plugin_config = rl::Json(nullptr);
  co_return httpd::Response::json(200, rl::to_json(out));
}

void describe_state(OperationDescription& operation) {
  add_json_response(operation, "200", "Current daemon/session state snapshot.", rl::ops_of<core::SessionStateSnapshot>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "State lock unavailable.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "503", "Daemon state temporarily unavailable.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
