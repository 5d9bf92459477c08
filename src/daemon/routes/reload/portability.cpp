#include "daemon/routes/reload/portability.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/compaction/native/identity.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/session_switch/model_switch_commit.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

void roll_back(ReloadStagedState& staged, const state::AppState& app, std::string detail) {
  OW_LOG_WARN(kExecuteTarget, "reload: portable conversion failed; keeping old runtime generation", {"detail", detail});
  staged.failed.fail_with_detail(core::ReloadSubsystem::active_model, std::move(detail));
  staged.discard_new_generation();
  staged.model_selection_restaged = false;
  staged.model_selection = app.models.active_model.get();
}

}  // namespace

rt::Task<void> stage_portable_context(ReloadStagedState& staged, std::shared_ptr<state::AppState> app,
                                      const agent_loop::request::PortableContextConverter& converter) {
  const std::shared_ptr<const config::EffectiveConfig> config =
      staged.effective_config ? std::make_shared<const config::EffectiveConfig>(*staged.effective_config)
                              : app->models.config.load();
  const config::Config& cfg = config->config;
  std::optional<config::ModelConfig> target_model;
  if (const auto entry = cfg.models.find(staged.model_selection.model); entry != cfg.models.end())
    target_model = entry->second;
  std::optional<config::ProviderConfig> provider_entry;
  if (target_model) {
    const auto found = std::find_if(cfg.providers.begin(), cfg.providers.end(),
                                    [&](const config::ProviderConfig& p) { return p.name == target_model->provider; });
    if (found != cfg.providers.end()) provider_entry = *found;
  }
  std::optional<core::NativeCompatibilityV1> identity;
  if (target_model && provider_entry) identity = compaction::native::target_identity(*target_model, *provider_entry);

  // Checked in place: the history is copied only when it must be converted.
  const bool required = app->session.session_history.messages->with([&](const history::HistoryLog& log) {
    return compaction::native::conversion_required_for_history(log.messages(), identity);
  });
  if (!required) co_return;

  if (!provider_entry) {
    roll_back(staged, *app, "portable conversion: target provider configuration is unavailable");
    co_return;
  }
  std::shared_ptr<providers::Provider> instance;
  if (staged.provider_map) {
    if (const auto found = staged.provider_map->find(provider_entry->name); found != staged.provider_map->end())
      instance = found->second;
  } else {
    const std::shared_ptr<const state::ProviderMap> live = app->models.providers.load();
    if (const auto found = live->find(provider_entry->name); found != live->end()) instance = found->second;
  }
  if (!instance) {
    roll_back(staged, *app, "portable conversion: target provider instance is unavailable");
    co_return;
  }

  const core::ResolvedSelectionV1 current = app->models.active_model.get();
  const core::ResolvedSelectionV1 target = config::resolve_selection_for_model(
      *target_model, staged.model_selection.reasoning_effort, staged.model_selection.effective_options.map);
  agent_loop::request::PortableConversionInputs inputs;
  inputs.provider = instance;
  inputs.selection = core::ResolvedSelectionSnapshotV1::from_selection(
      current.model, target, target.effective_options.map, {}, false, app->models.selection_sequence->take());
  inputs.history = app->session.session_history.messages->with([](const history::HistoryLog& log) {
    const std::span<const core::Message> messages = log.messages();
    return std::vector<core::Message>(messages.begin(), messages.end());
  });
  const std::filesystem::path session_dir = history::resolve_session_dir(app->identity.sessions_root, app->session_id());
  inputs.history_path = history::log_path(session_dir);
  inputs.config = config;
  inputs.session_id = app->session_id();
  inputs.model = target_model;
  inputs.provider_config = provider_entry;
  inputs.shutdown = app->events.shutdown_receiver;
  inputs.todos = [app] {
    return app->session.session_state.with([](const core::DurableSessionState& s) { return s.todo_snapshots(); });
  };
  auto prepared = co_await converter.prepare_portable_context_with_inputs(std::move(inputs));
  if (!prepared) {
    roll_back(staged, *app, "portable conversion: " + prepared.error());
    co_return;
  }
  if (!*prepared) co_return;

  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  std::vector<core::Message> entries{core::Message{core::Message::PortableContextTransitionV1{(*prepared)->transition}}};
  auto appended = co_await tx.append(std::move(entries));
  if (!appended) {
    roll_back(staged, *app, "portable transition persistence failed: " + appended.error().display());
    co_return;
  }
  staged.portable_transition_committed = true;
  session_switch::store_root_conversation_id_of(*app);
  OW_LOG_INFO(kExecuteTarget, "reload: durable portable transition committed before publication");
}

}  // namespace ow::daemon::routes::config_reload
