#include "daemon/turn_runner/main_session_runner.hpp"

#include "base/log/log.hpp"
#include "daemon/state/monitor_switch_slots.hpp"

namespace ow::daemon::turn_runner {
namespace {

constexpr std::string_view kMainSessionRunnerTarget = "ostrawind_daemon::turn";

config::ModelConfig model_config_for(const config::Config& config, const std::string& name) {
  if (auto it = config.models.find(name); it != config.models.end()) return it->second;
  config::ModelConfig unknown;
  unknown.name = name;
  return unknown;
}

bool is_group_route(const model_routing::RouteStateV1& route) {
  return std::holds_alternative<core::SelectionTargetV1::Group>(route.snapshot_ref().route.target.v);
}

}  // namespace

core::RequestOptionAssignmentMap route_session_assignments_snapshot(const state::AppState* app, bool group_candidate,
                                                                    bool route_active) {
  if (app == nullptr || !group_candidate || !route_active) return {};
  return app->models.model_request_options.with(
      [](const state::ModelRequestOptionsState& options) { return options.assignments; });
}

std::optional<core::RequestOptionAssignmentMap> route_candidate_turn_options(
    bool group_candidate, const core::RequestOptionAssignmentMap& session_assignments, bool route_active,
    const core::RequestOptionAssignmentMap& candidate_assignments) {
  if (group_candidate) {
    core::RequestOptionAssignmentMap merged = session_assignments;
    merged.merge(candidate_assignments);
    return merged;
  }
  if (route_active) return std::nullopt;
  return session_assignments;
}

MainSessionSelection resolve_main_session_selection(const state::AppState& app, const config::EffectiveConfig& config) {
  const core::ResolvedSelectionV1 active = app.models.active_model.get();
  const std::optional<core::ReasoningEffort> effort = app.models.reasoning_effort.get();
  const std::optional<model_routing::RouteStateV1> route = app.provider_runtime.active_route->get();

  MainSessionSelection plain{model_config_for(config.config, active.model), effort, std::nullopt, std::nullopt};
  if (!route || !is_group_route(*route)) return plain;

  const auto catalog = model_routing::ModelRoutingCatalog::of(app.models.routing_catalog.load());
  auto prepared = catalog->prepare_candidate(*route, config.config);
  if (!prepared) {
    OW_LOG_WARN(kMainSessionRunnerTarget, "failed to prepare current model-group candidate for turn", {"error", prepared.error().display()});
    return plain;
  }
  const core::RequestOptionAssignmentMap session = route_session_assignments_snapshot(&app, true, true);
  return MainSessionSelection{prepared->model.model, prepared->model.reasoning_effort,
                              route_candidate_turn_options(true, session, true, prepared->model.parsed.options),
                              prepared->selection};
}

void attach_main_session_emitter(TurnRunner& runner, const std::shared_ptr<state::AppState>& app) {
  runner.emitter.conversation = app->session.session_history.messages;
  runner.attempt.last_usage = app->session.session_history.usage;
  runner.attempt.history_estimate = app->session.session_history.estimate_cache;
  runner.attempt.root_conversation = app->session.root_conversation_id;
  runner.emitter.event_sender.emplace(app->event_sender());
  runner.emitter.dispatch_metrics = app->events.dispatch_metrics;
  runner.emitter.sync_authority = app->events.sync_authority;
}

std::expected<std::shared_ptr<TurnRunner>, MainSessionTurnBuildError> build_main_session_turn_runner(
    const std::shared_ptr<state::AppState>& app, TurnInvocation invocation) {
  std::shared_ptr<const config::EffectiveConfig> config = app->models.config.load();
  MainSessionSelection selection = resolve_main_session_selection(*app, *config);
  std::optional<model_routing::RouteStateV1> route_state = app->provider_runtime.active_route->get();

  const std::shared_ptr<const state::ProviderMap> providers = app->models.providers.load();
  auto provider = providers->find(selection.model.provider);
  if (provider == providers->end()) return std::unexpected(MainSessionTurnBuildError{selection.model.provider});

  if (selection.route_turn_options && selection.candidate_selection) {
    app->models.active_model.set(*selection.candidate_selection);
    app->models.reasoning_effort.set(selection.reasoning_effort);
  }

  auto runner = std::make_shared<TurnRunner>();
  const state::ProviderRuntime& runtime = app->provider_runtime;
  runner->identity = TurnIdentity{invocation.prompt_id,
                                  std::nullopt,
                                  std::nullopt,
                                  app->identity.session_context.session_id,
                                  app->identity.session_context.project_dir,
                                  app->identity.sessions_root,
                                  std::move(invocation.invocation_label),
                                  invocation.invocation_value,
                                  app->client_context_snapshot()};
  runner->model.accounting_family = model_options::accounting_family_for_model(config->config, selection.model);
  runner->model.model = std::move(selection.model);
  runner->model.reasoning_effort = std::move(selection.reasoning_effort);
  runner->model.route_state = std::move(route_state);
  runner->model.route_turn_options = std::move(selection.route_turn_options);
  runner->model.provider = provider->second;
  runner->session = SessionHandles{app, nullptr, config, runtime.active_route};
  runner->session.title_inference_breaker = app->session.title_inference.get();
  runner->health = ProviderHealthHandles{runtime.provider_cooldowns, runtime.active_cooldown,    runtime.flex_breaker,
                                         runtime.classifier_breaker, runtime.served_model,       runtime.backoff_projection,
                                         runtime.provider_stream_liveness, runtime.session_activity, runtime.cache_hit_state};
  rt::watch::Receiver<bool> shutdown = app->events.shutdown_receiver;
  shutdown.mark_unchanged();
  runner->signals.shutdown.emplace(std::move(shutdown));
  runner->signals.background_request.emplace(app->session.background_request->subscribe());
  runner->entry.clock = runtime.provider_cooldowns->clock();
  runner->tools.tool_name_prefix = runner->model.model.tool_name_prefix;
  runner->tools.job_registry = app->services.job_registry;
  runner->permissions.classifier_denials = app->permission_state.monitor_switch->classifier_denials;
  attach_main_session_emitter(*runner, app);
  runner->attempt.warm_capture = cache_warming::WarmCaptureContext::new_if_enabled(
      app->services.cache_warming->handle(), cache_warming::WarmScope::main(), app->services.cache_warming->config());
  return runner;
}

}  // namespace ow::daemon::turn_runner
