#include "daemon/routes/reload/lifecycle.hpp"

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "capability_catalog/inventory.hpp"
#include "config/loader/effective/read_then_validate.hpp"
#include "config/preset.hpp"
#include "daemon/dynamic_catalog_orchestration/loading.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/caller_services.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/config_source.hpp"
#include "daemon/state/monitor_switch_slots.hpp"
#include "providers/factory.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

class LiveStateApplier final : public history_callers::SessionStateApplier {
 public:
  explicit LiveStateApplier(std::shared_ptr<state::AppState> app) : app_(std::move(app)) {}
  void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp now) override {
    app_->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, delta, now); });
  }

 private:
  std::shared_ptr<state::AppState> app_;
};

config::Error blocking_failure(std::string_view prefix, const rt::JoinError& error) {
  const std::string what = error.is_panic() ? error.message : std::string("task cancelled");
  return config::Error{config::error::Io{std::string(prefix) + what}};
}

// After a committed reload: a change of the degraded model groups is recorded once.
rt::Task<void> record_model_group_degradation(std::shared_ptr<state::AppState> app) {
  std::vector<model_routing::ModelGroupDegradation> degradations = model_routing::degradations_of(*app->models.config.load());
  model_routing::warn_model_group_degradation(degradations);
  const std::optional<std::string> stored = app->session.session_state.with([](const core::DurableSessionState& s) {
    const auto it = s.session_scratch.find(std::string(model_routing::kDegradationLatchKey));
    if (it == s.session_scratch.end() || !it->second.is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(it->second.as_string()));
  });
  model_routing::ModelGroupDegradationTransition plan =
      model_routing::plan_model_group_degradation_transition(degradations, stored);
  if (!plan.delta) co_return;
  history_callers::ModelGroupDegradationTransition transition{std::move(*plan.delta), std::move(plan.reminder_body)};
  auto applier = std::make_shared<LiveStateApplier>(app);
  rt::Task<void> persisted = history_callers::persist_model_group_degradation(
      history::HistoryTx::for_state(app), std::move(applier), std::move(transition));
  co_await std::move(persisted);
}

constexpr std::string_view kLifecycleTarget = "ostrawind_daemon::routes::config_reload";
constexpr std::string_view kDynamicDefaultUnavailable =
    "A configured dynamic default model is unavailable after catalog resolution. Run `ostrawind config ui` to select "
    "a valid default.";

ReloadedConfig reloaded_from(config::EffectiveConfig effective) {
  ReloadedConfig reloaded{std::move(effective), std::nullopt};
  if (!reloaded.effective.model_group_routes.empty()) reloaded.model_groups = reloaded.effective.model_group_routes;
  return reloaded;
}

// The candidate of a configuration with dynamic providers; no candidate means the reload is
// refused.
struct DynamicReloadDecision {
  std::optional<std::expected<ReloadedConfig, config::Error>> candidate;
  std::vector<core::ProviderNoticeInfo> notices;
};

rt::Task<DynamicReloadDecision> load_dynamic_reload_config(std::shared_ptr<state::AppState> app) {
  const state::ConfigSource source = app->models.config_source ? *app->models.config_source : state::ConfigSource{};
  const providers::DefaultProviderFactory factory;
  rt::Task<dynamic_catalog_orchestration::DynamicAwareLoad> loading =
      dynamic_catalog_orchestration::load_effective_dynamic_aware_async_with_outcomes(source.global, source.project,
                                                                                      factory, !source.explicit_files);
  dynamic_catalog_orchestration::DynamicAwareLoad load = co_await std::move(loading);
  DynamicReloadDecision decision;
  decision.notices = dynamic_catalog_orchestration::provider_notice_infos(load.outcomes);
  if (load.result) {
    decision.candidate.emplace(reloaded_from(std::move(*load.result)));
    co_return decision;
  }
  if (!load.dynamic_resolution_ran) {
    decision.candidate.emplace(std::unexpected(std::move(load.result.error())));
    co_return decision;
  }
  const std::string err = load.result.error().display();
  const auto* invalid = load.result.error().get_if<config::error::EffectiveConfigInvalid>();
  if (invalid && invalid->authored_model_group_invalid) {
    OW_LOG_WARN(kLifecycleTarget, "reload: authored model group is fully unavailable; keeping committed config", {"err", err});
    decision.candidate.emplace(std::unexpected(std::move(load.result.error())));
    co_return decision;
  }
  if (!load.static_fallback) {
    OW_LOG_WARN(kLifecycleTarget, "reload: dynamic catalog resolution failed", {"err", err});
    co_return decision;
  }
  OW_LOG_WARN(kLifecycleTarget, "reload: dynamic catalog resolution failed; using static fallback", {"err", err});
  decision.candidate.emplace(reloaded_from(std::move(*load.static_fallback)));
  co_return decision;
}

// The static re-read, and whether its authored providers discover their catalogs: a validation
// failure of such a configuration still goes through catalog resolution.
struct StaticReload {
  std::expected<ReloadedConfig, config::Error> candidate;
  bool dynamic_providers = false;
};

rt::Task<StaticReload> load_static_reload(std::shared_ptr<state::AppState> app) {
  using Loaded = std::expected<ReloadedConfig, config::Error>;
  const state::ConfigSource source = app->models.config_source ? *app->models.config_source : state::ConfigSource{};
  auto read_job = [source] { return config::read_config_files(source.global, source.project, !source.explicit_files); };
  rt::JoinHandle<std::expected<config::ReadConfigFiles, config::Error>> reading =
      rt::spawn_blocking(std::move(read_job), "config-reload-read");
  auto read = co_await reading.join();
  if (!read) co_return StaticReload{Loaded(std::unexpect, blocking_failure(kReadPanicPrefix, read.error()))};
  if (!*read) co_return StaticReload{Loaded(std::unexpect, std::move(read->error()))};
  bool dynamic = false;
  for (const auto& [name, provider] : (*read)->authored.providers) dynamic = dynamic || config::provider_is_active_dynamic(provider);

  auto validate_job = [files = std::move(**read)]() mutable { return config::validate_read_config(std::move(files)); };
  rt::JoinHandle<std::expected<config::EffectiveConfig, config::Error>> validating =
      rt::spawn_blocking(std::move(validate_job), "config-reload-validate");
  auto validated = co_await validating.join();
  if (!validated) co_return StaticReload{Loaded(std::unexpect, blocking_failure(kValidationPanicPrefix, validated.error()))};
  if (!*validated) co_return StaticReload{Loaded(std::unexpect, std::move(validated->error())), dynamic};
  co_return StaticReload{Loaded(reloaded_from(std::move(**validated))), dynamic};
}

}  // namespace

rt::Task<std::expected<ReloadedConfig, config::Error>> load_reload_config(std::shared_ptr<state::AppState> app) {
  rt::Task<StaticReload> loading = load_static_reload(std::move(app));
  StaticReload loaded = co_await std::move(loading);
  co_return std::move(loaded.candidate);
}

rt::Task<std::expected<ReloadLifecycleResult, ReloadError>> run_reload_lifecycle(std::shared_ptr<state::AppState> app) {
  using Result = std::expected<ReloadLifecycleResult, ReloadError>;
  // 1 to 3: what the reload starts from.
  app->set_credential_inventory(capability_catalog::collect_credential_inventory(app->models.config.load()->config));
  app->session.load_warnings.with([](state::LoadWarnings& warnings) { warnings.symlink_warnings.clear(); });
  rt::watch::Receiver<bool> shutdown =
      app->events.shutdown_sender ? app->events.shutdown_sender->subscribe() : app->events.shutdown_receiver;

  // 4: one reload (or monitor switch) at a time, to the end.
  const std::shared_ptr<state::MonitorSwitchSlots> slots = app->permission_state.monitor_switch;
  rt::MutexGuard<std::monostate> guard = co_await slots->monitor_update_lock.lock();
  std::optional<rt::MutexGuard<std::monostate>> held(std::move(guard));

  // 5 to 7. Without dynamic catalogs the load's outcome is the candidate itself; with them a
  // configuration that validates, or fails validation, is loaded again with the catalogs.
  rt::Task<StaticReload> loading = load_static_reload(app);
  StaticReload loaded = co_await std::move(loading);
  std::expected<ReloadedConfig, config::Error> candidate = std::move(loaded.candidate);
  std::vector<core::ProviderNoticeInfo> discovery_notices;
  const bool resolve = candidate ? dynamic_catalog_orchestration::effective_has_dynamic_providers(candidate->effective)
                                 : loaded.dynamic_providers;
  if (resolve) {
    rt::Task<DynamicReloadDecision> deciding = load_dynamic_reload_config(app);
    DynamicReloadDecision decision = co_await std::move(deciding);
    if (!decision.candidate) {
      // Nothing is staged or committed: the committed configuration and providers stay.
      held.reset();
      co_return Result(std::unexpect, ReloadError::dynamic_default_unavailable(std::string(kDynamicDefaultUnavailable)));
    }
    candidate = std::move(*decision.candidate);
    discovery_notices = std::move(decision.notices);
  }
  std::vector<core::ConfigPrecedenceWarningInfo> precedence;
  if (candidate) precedence = config_precedence_warnings_from(candidate->effective);

  // 8 and 9.
  rt::Task<ReloadStagedState> staging = stage_reload(std::move(candidate), app);
  ReloadStagedState staged = co_await std::move(staging);
  rt::Task<ReloadCommitOutcome> committing = commit_reload(std::move(staged), std::move(discovery_notices), app);
  ReloadCommitOutcome outcome = co_await std::move(committing);

  // 10: only for a configuration that became live.
  if (outcome.config_committed) {
    app->session.load_warnings.with(
        [&](state::LoadWarnings& warnings) { warnings.config_precedence_warnings = std::move(precedence); });
    rt::Task<void> recording = record_model_group_degradation(app);
    co_await std::move(recording);
  }

  // 11.
  held.reset();
  auto changed = shutdown.has_changed();
  if (!changed || *changed) outcome.plugin_approvals.reset();
  co_return Result(ReloadLifecycleResult{std::move(outcome.response), std::move(outcome.plugin_approvals)});
}

}  // namespace ow::daemon::routes::config_reload
