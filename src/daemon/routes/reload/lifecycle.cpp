#include "daemon/routes/reload/lifecycle.hpp"

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "capability_catalog/inventory.hpp"
#include "config/loader/effective/read_then_validate.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history_callers/caller_services.hpp"
#include "daemon/history_callers/history_callers.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/startup/startup_helpers.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/config_source.hpp"
#include "daemon/state/monitor_switch_slots.hpp"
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

}  // namespace

rt::Task<std::expected<ReloadedConfig, config::Error>> load_reload_config(std::shared_ptr<state::AppState> app) {
  using Loaded = std::expected<ReloadedConfig, config::Error>;
  const state::ConfigSource source = app->models.config_source ? *app->models.config_source : state::ConfigSource{};
  auto read_job = [source] { return config::read_config_files(source.global, source.project, !source.explicit_files); };
  rt::JoinHandle<std::expected<config::ReadConfigFiles, config::Error>> reading =
      rt::spawn_blocking(std::move(read_job), "config-reload-read");
  auto read = co_await reading.join();
  if (!read) co_return Loaded(std::unexpect, blocking_failure(kReadPanicPrefix, read.error()));
  if (!*read) co_return Loaded(std::unexpect, std::move(read->error()));

  auto validate_job = [files = std::move(**read)]() mutable { return config::validate_read_config(std::move(files)); };
  rt::JoinHandle<std::expected<config::EffectiveConfig, config::Error>> validating =
      rt::spawn_blocking(std::move(validate_job), "config-reload-validate");
  auto validated = co_await validating.join();
  if (!validated) co_return Loaded(std::unexpect, blocking_failure(kValidationPanicPrefix, validated.error()));
  if (!*validated) co_return Loaded(std::unexpect, std::move(validated->error()));
  ReloadedConfig reloaded{std::move(**validated), std::nullopt};
  if (!reloaded.effective.model_group_routes.empty()) reloaded.model_groups = reloaded.effective.model_group_routes;
  co_return Loaded(std::move(reloaded));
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

  // 5 to 7. Without dynamic catalogs the load's outcome is the candidate itself.
  rt::Task<std::expected<ReloadedConfig, config::Error>> loading = load_reload_config(app);
  std::expected<ReloadedConfig, config::Error> candidate = co_await std::move(loading);
  std::vector<core::ConfigPrecedenceWarningInfo> precedence;
  if (candidate) precedence = config_precedence_warnings_from(candidate->effective);
  std::vector<core::ProviderNoticeInfo> discovery_notices;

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
