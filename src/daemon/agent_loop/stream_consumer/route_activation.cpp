#include "daemon/agent_loop/stream_consumer/route_activation.hpp"

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/model_options/provider_types.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tool_registry/edit_format_change/edit_format_change.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "daemon/turn_runner/turn_policy.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kActivationTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_types";

using model_routing::RouteStateV1;
using turn_runner::TurnRunner;

// The application state whose catalog, configuration and providers an activation works from:
// the session's own, or the one a sub-agent was launched from.
std::shared_ptr<state::AppState> routing_app(const TurnRunner& runner) {
  if (runner.session.app) return runner.session.app;
  if (runner.session.subagent_context) return runner.session.subagent_context->app;
  return nullptr;
}

bool is_group_route(const RouteStateV1& route) {
  return std::holds_alternative<core::SelectionTargetV1::Group>(route.snapshot_ref().route.target.v);
}

rt::Task<history::Result<void>> append_route_record(const std::shared_ptr<TurnRunner>& runner,
                                                    core::SelectionRoutingSnapshotV1 snapshot) {
  std::vector<core::Message> record;
  record.push_back(core::Message{core::Message::ModelRoutingV1{std::move(snapshot), base::now_utc()}});
  co_return co_await turn_runner_impl::append_messages(runner, std::move(record));
}

struct Recheck {
  RouteStateV1 route;
  bool replace_copy = true;
};

rt::Task<Recheck> recheck_route_for_cooldowns(std::shared_ptr<TurnRunner> runner, RouteStateV1 route) {
  const std::shared_ptr<provider_health::ProviderCooldowns> cooldowns = turn_runner::provider_cooldowns_handle(*runner);
  const model_routing::RouteSlot slot = runner->model_route_state();
  const std::optional<turn_runner::AdmissionRoutingContext> context = turn_runner::admission_routing_context(*runner);
  if (!cooldowns || !slot || !context || !context->config) co_return Recheck{std::move(route), true};
  const model_routing::RouteCooldownScan scan =
      model_routing::scan_route_for_cooldowns(route, *cooldowns, context->config->config);
  if (scan.kind == model_routing::RouteCooldownScan::Kind::clear) co_return Recheck{std::move(route), true};
  if (scan.kind == model_routing::RouteCooldownScan::Kind::all_cooling) co_return Recheck{std::move(route), false};

  std::optional<RouteStateV1> previous;
  std::optional<RouteStateV1> advanced;
  slot->with([&](std::optional<RouteStateV1>& current) {
    if (!current) return;
    previous = current;
    current->cooldown_skip_advance(scan.position, scan.skipped,
                                   "provider `" + scan.label + "` is rate-limited (cooldown)");
    advanced = current;
  });
  if (!advanced) co_return Recheck{std::move(route), false};
  core::SelectionRoutingSnapshotV1 snapshot = advanced->snapshot();
  auto persisted = co_await append_route_record(runner, snapshot);
  if (persisted) {
    auto state = RouteStateV1::make(std::move(snapshot));
    if (state) co_return Recheck{std::move(*state), true};
    co_return Recheck{std::move(route), false};
  }
  const bool skipped = slot->with([&](std::optional<RouteStateV1>& current) {
    auto rollback = model_routing::rollback_route_slot(current, *advanced, previous);
    current = std::move(rollback.value);
    return rollback.skipped;
  });
  if (skipped)
    OW_LOG_WARN(kActivationTarget, "skipped cooldown-recheck rollback: the shared slot holds a concurrent writer's advance");
  OW_LOG_WARN(kActivationTarget, "cooldown dispatch recheck failed to persist; keeping the previous route",
              {"error", persisted.error().display()}, {"prompt_id", runner->identity.prompt_id.to_string()});
  co_return Recheck{std::move(route), false};
}

rt::Task<std::optional<RouteStateV1>> persist_admission_skip_advance(std::shared_ptr<TurnRunner> runner,
                                                                     model_routing::RouteSlot slot,
                                                                     RouteStateV1 advanced_to, std::string selector) {
  const std::uint32_t target = advanced_to.snapshot_ref().route.current_position;
  std::optional<RouteStateV1> previous;
  std::optional<RouteStateV1> advanced;
  slot->with([&](std::optional<RouteStateV1>& current) {
    if (!current || current->snapshot_ref().route.current_position == target) return;
    previous = current;
    current->admission_skip_advance(target,
                                    "model admission refused earlier candidates; dispatching `" + selector + "`");
    advanced = current;
  });
  if (!advanced) co_return std::nullopt;
  core::SelectionRoutingSnapshotV1 snapshot = advanced->snapshot();
  auto persisted = co_await append_route_record(runner, snapshot);
  if (persisted) {
    auto state = RouteStateV1::make(std::move(snapshot));
    if (state) co_return std::move(*state);
    co_return std::nullopt;
  }
  const bool skipped = slot->with([&](std::optional<RouteStateV1>& current) {
    auto rollback = model_routing::rollback_route_slot(current, *advanced, previous);
    current = std::move(rollback.value);
    return rollback.skipped;
  });
  if (skipped)
    OW_LOG_WARN(kActivationTarget, "skipped admission-skip rollback: the shared slot holds a concurrent writer's advance");
  OW_LOG_WARN(kActivationTarget, "admission-skip advance failed to persist; keeping the previous durable route",
              {"error", persisted.error().display()}, {"prompt_id", runner->identity.prompt_id.to_string()});
  co_return std::nullopt;
}

// A sub-agent's candidate format served in its own tools and facet: the runner moves to the
// context its run's swap builds. A runner no run built tools for keeps its tool set.
bool reconcile_subagent_edit_format_tools(TurnRunner& runner, const std::string& current, const std::string& next) {
  const std::shared_ptr<turn_runner::SubagentRuntimeContext>& context = runner.session.subagent_context;
  if (!context) return false;
  if (!context->swap_edit_format) return true;
  std::vector<std::string> retained;
  if (runner.session.session_state)
    retained = runner.session.session_state->with([](const core::DurableSessionState& s) {
      return std::vector<std::string>(s.retained_edit_formats.begin(), s.retained_edit_formats.end());
    });
  std::shared_ptr<turn_runner::SubagentRuntimeContext> swapped = context->swap_edit_format(*context, current, next, retained);
  if (!swapped) return false;
  runner.session.subagent_context = std::move(swapped);
  return true;
}

// Serves the candidate's edit-format tools in the session's registry, or in a sub-agent's own
// tools. False when the tools cannot follow (nothing was changed then).
bool reconcile_edit_format_tools(TurnRunner& runner, state::AppState& app, const config::EffectiveConfig& config,
                                 const config::ModelConfig& candidate) {
  const std::string current = provider_setup::resolve_edit_format(runner.model.model.edit_format);
  const std::string next = provider_setup::resolve_edit_format(candidate.edit_format);
  if (current == next) return true;
  if (!runner.session.app) return reconcile_subagent_edit_format_tools(runner, current, next);
  tool_registry::RoutedSessionFacets facets{{}, app.session.active_facet.get(), &app.services.facet_registry};
  const std::vector<std::string> disabled =
      config.config.daemon ? config.config.daemon->disabled_tools : std::vector<std::string>{};
  const bool missing = tool_registry::reconcile_routed_candidate_edit_format(
      app.session.session_state, app.services.tool_registry, app.guards.scratch_space.get(),
      disabled, std::nullopt, &facets, current, next);
  return !missing;
}

// What every install shares: the provider, the selection, the model and the accounting family.
void install_model(TurnRunner& runner, std::shared_ptr<providers::Provider> provider, const config::ModelConfig& model,
                   std::optional<core::ReasoningEffort> effort, const config::Config& config) {
  runner.model.provider = std::move(provider);
  runner.model.model = model;
  runner.model.reasoning_effort = effort;
  runner.model.accounting_family = model_options::accounting_family_for_model(config, runner.model.model);
  runner.tools.tool_name_prefix = runner.model.model.tool_name_prefix;
}

}  // namespace

rt::Task<std::expected<RouteStateV1, TurnError>> activate_route_candidate(std::shared_ptr<TurnRunner> runner,
                                                                          RouteStateV1 route) {
  using Result = std::expected<RouteStateV1, TurnError>;
  Recheck rechecked = co_await recheck_route_for_cooldowns(runner, std::move(route));
  RouteStateV1 r = std::move(rechecked.route);

  const std::shared_ptr<state::AppState> app = routing_app(*runner);
  if (!app) co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  const auto catalog = model_routing::ModelRoutingCatalog::of(app->models.routing_catalog.load());
  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  if (!config || !catalog || !providers) co_return Result(std::unexpect, TurnError::event_dispatch_failed());

  auto admissible = model_routing::prepare_admissible_candidate(*catalog, r, config->config);
  if (!admissible) {
    OW_LOG_ERROR(kActivationTarget, "no admissible model-group candidate", {"err", admissible.error().display()});
    co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  }
  const model_routing::PreparedRouteCandidate& candidate = admissible->candidate;

  RouteStateV1 f = r;
  const model_routing::RouteSlot slot = runner->model_route_state();
  if (admissible->advanced_route) {
    std::optional<RouteStateV1> persisted;
    if (runner->session.app && slot)
      persisted = co_await persist_admission_skip_advance(runner, slot, *admissible->advanced_route, candidate.selector);
    f = persisted ? std::move(*persisted) : *admissible->advanced_route;
  }

  auto found = providers->find(candidate.model.model.provider);
  if (found == providers->end() || !found->second) co_return Result(std::unexpect, TurnError::event_dispatch_failed());

  if (!reconcile_edit_format_tools(*runner, *app, *config, candidate.model.model)) {
    OW_LOG_ERROR(kActivationTarget, "missing routed tool refresh context", {"err", "MissingRefreshRuntime"});
    co_return Result(std::unexpect, TurnError::event_dispatch_failed());
  }

  install_model(*runner, found->second, candidate.model.model, candidate.model.reasoning_effort, config->config);
  const bool group = is_group_route(f);
  const core::RequestOptionAssignmentMap session_assignments =
      turn_runner::route_session_assignments_snapshot(runner->session.app.get(), group, true);
  runner->model.route_turn_options =
      turn_runner::route_candidate_turn_options(group, session_assignments, true, candidate.model.parsed.options);

  if (runner->session.app) {
    runner->session.app->models.active_model.set(candidate.selection);
    runner->session.app->models.reasoning_effort.set(runner->model.reasoning_effort);
    runner->session.app->invalidate_cache_hit_state();
  }
  if (runner->attempt.last_usage) runner->attempt.last_usage->set(std::nullopt);
  if (rechecked.replace_copy) runner->model.route_state = f;
  co_return f;
}

rt::Task<std::expected<std::optional<bool>, TurnError>> reactivate_if_shared_route_changed(
    std::shared_ptr<TurnRunner> runner) {
  using Result = std::expected<std::optional<bool>, TurnError>;
  const std::shared_ptr<state::AppState> app = runner->session.app;
  if (!app) co_return Result(std::nullopt);
  const model_routing::RouteSlot slot = runner->model_route_state();
  std::optional<RouteStateV1> shared;
  if (slot) shared = slot->get();
  const std::optional<RouteStateV1>& mine = runner->model.route_state;
  if (!shared && !mine) co_return Result(std::nullopt);
  if (shared && mine && shared->snapshot_ref() == mine->snapshot_ref()) co_return Result(std::nullopt);

  const std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  if (!shared) {
    // The session left its model group: its single model serves the rest of the turn.
    const core::ResolvedSelectionV1 selection = app->models.active_model.get();
    const std::optional<core::ReasoningEffort> effort = app->models.reasoning_effort.get();
    config::ModelConfig model;
    if (auto it = config->config.models.find(selection.model); it != config->config.models.end()) {
      model = it->second;
    } else {
      model.name = selection.model;
    }
    const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
    auto found = providers->find(model.provider);
    if (found == providers->end() || !found->second) co_return Result(std::unexpect, TurnError::event_dispatch_failed());
    if (!reconcile_edit_format_tools(*runner, *app, *config, model)) {
      OW_LOG_ERROR(kActivationTarget, "missing routed tool refresh context", {"err", "MissingRefreshRuntime"});
      co_return Result(std::unexpect, TurnError::event_dispatch_failed());
    }
    install_model(*runner, found->second, model, effort, config->config);
    runner->model.route_turn_options.reset();
    app->invalidate_cache_hit_state();
    runner->model.route_state.reset();
    if (runner->attempt.last_usage) runner->attempt.last_usage->set(std::nullopt);
  } else {
    OW_CO_TRY(std::ignore, co_await activate_route_candidate(runner, *shared));
  }
  co_return Result(std::optional<bool>(forced_tool_choice_available(runner->model.model, *config)));
}

}  // namespace ow::daemon::agent_loop
