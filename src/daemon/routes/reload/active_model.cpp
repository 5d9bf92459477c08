#include "daemon/routes/reload/active_model.hpp"

#include "base/log/log.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/routes/reload/outcome.hpp"
#include "daemon/session_resume/replay.hpp"

namespace ow::daemon::routes::config_reload {
namespace {

using Trace = core::ExposurePlanDiscontinuityTrace;

// A model the new configuration no longer has compares unequal to every mode.
constexpr std::uint8_t kUnknownToolLoading = 0xFF;

std::uint8_t mode_code(std::optional<core::ToolLoading> mode) {
  return mode ? static_cast<std::uint8_t>(*mode) : kUnknownToolLoading;
}

std::vector<std::string> undeferred_tools_of(const services::FacetRegistry* registry, const std::string& facet) {
  if (registry == nullptr) return {};
  std::optional<services::FacetDefinition> definition = registry->get(facet);
  return definition ? definition->undeferred_tools : std::vector<std::string>{};
}

void record_discontinuity(ReloadStagedState& staged, state::AppState& app, Trace trace, bool spice_changed) {
  if (spice_changed) staged.pending_discontinuities.push_back(std::move(trace));
  else app.session.exposure_ledger.arm_exposure_discontinuity(std::move(trace));
}

}  // namespace

ActiveModelSnapshot snapshot_active_model(const state::AppState& app) {
  ActiveModelSnapshot snapshot;
  snapshot.selection = app.models.active_model.get();
  const std::shared_ptr<const config::EffectiveConfig> live = app.models.config.load();
  if (const auto entry = live->config.models.find(snapshot.selection.model); entry != live->config.models.end())
    snapshot.tool_loading = entry->second.tool_loading;
  const std::string facet = app.session.active_facet.get();
  const std::shared_ptr<const services::FacetRegistry> registry = app.services.facet_registry.load();
  snapshot.undeferred_tools = undeferred_tools_of(registry.get(), facet);
  return snapshot;
}

core::ResolvedSelectionV1 resumed_selection_binding(const state::AppState& app, const config::ModelConfig& model) {
  const core::ResolvedSelectionV1 live = app.models.active_model.get();
  const core::ResolvedSelectionV1 resolved =
      config::resolve_selection_for_model(model, live.reasoning_effort, live.effective_options.map);
  const session_resume::ReplayedSelection replayed = app.session.session_history.messages->with(
      [&](const history::HistoryLog& log) {
        const std::span<const core::Message> messages = log.messages();
        return session_resume::replay_inference_behavior(std::vector<core::Message>(messages.begin(), messages.end()),
                                                         std::nullopt, resolved);
      });
  if (replayed.model != model.name) return app.models.active_model.get();
  return core::ResolvedSelectionV1{model.name, replayed.reasoning_effort,
                                   core::EffectiveRequestOptions{replayed.effective_options}, replayed.copilot};
}

void stage_active_model(ReloadStagedState& staged, state::AppState& app, const ActiveModelSnapshot& snapshot,
                        bool spice_changed) {
  staged.model_selection = app.models.active_model.get();
  staged.model_selection_restaged = false;
  if (!staged.effective_config) return;
  const config::Config& config = staged.effective_config->config;
  const std::string& active = snapshot.selection.model;

  // The candidate: the active model's own entry, else the configured default.
  const auto own = config.models.find(active);
  const config::ModelConfig* candidate = nullptr;
  if (own != config.models.end()) {
    candidate = &own->second;
  } else if (const auto fallback = config.models.find(config.default_model); fallback != config.models.end()) {
    OW_LOG_WARN(kExecuteTarget, "reload: active model removed from config; falling back", {"removed_model", active},
                {"fell_back_to", fallback->second.name});
    record_discontinuity(staged, app, Trace{Trace::ActiveModelRemoved{active, fallback->second.name}}, spice_changed);
    candidate = &fallback->second;
  } else {
    OW_LOG_ERROR(kExecuteTarget, "reload: active model removed and cfg.models is empty; keeping stale active_model",
                 {"removed_model", active});
    staged.failed.fail(core::ReloadSubsystem::active_model);
  }

  std::optional<Trace> downgrade;
  bool refused = false;
  if (candidate != nullptr) {
    config::ModelConfig model = *candidate;
    if (provider_setup::apply_capability_downgrade(model, config)) downgrade = Trace{Trace::EagerFallbackActivated{}};
    if (auto admitted = model_options::admit_model_selection(model, config.providers); admitted) {
      staged.model_selection = own != config.models.end()
                                   ? resumed_selection_binding(app, model)
                                   : config::resolve_selection_for_model(model, config.default_reasoning_effort,
                                                                         config.default_request_option_assignments);
      staged.model_selection_restaged = true;
    } else {
      const std::string text = admitted.error().display();
      OW_LOG_WARN(kExecuteTarget, "reload: active model refused at admission; keeping the previously committed config and model",
                  {"model", model.name}, {"admission", text});
      staged.failed.fail_with_detail(core::ReloadSubsystem::active_model, text);
      refused = true;
      downgrade.reset();
    }
  }

  // What the model sees of the tools: its loading mode and the active facet's undeferred list.
  std::optional<core::ToolLoading> next_mode;
  if (own != config.models.end()) next_mode = own->second.tool_loading;
  const std::string facet = app.session.active_facet.get();
  std::shared_ptr<const services::FacetRegistry> registry = staged.facet_registry;
  if (!registry) registry = app.services.facet_registry.load();
  const std::vector<std::string> next_tools = undeferred_tools_of(registry.get(), facet);
  const bool changed = tool_loading_policy_changed(mode_code(snapshot.tool_loading), mode_code(next_mode),
                                                   snapshot.undeferred_tools, next_tools);
  if (changed) record_discontinuity(staged, app, Trace{Trace::ReloadAffectedToolLoading{}}, spice_changed);
  if (downgrade) record_discontinuity(staged, app, *downgrade, spice_changed);
  if (changed || downgrade)
    OW_LOG_DEBUG(kExecuteTarget, "reload: arming active-model exposure discontinuity trace",
                 {"tool_loading_changed", mode_code(snapshot.tool_loading) != mode_code(next_mode)},
                 {"undefer_changed", snapshot.undeferred_tools != next_tools}, {"fallback_downgrade", downgrade.has_value()});
  // Last: `config` and `own` point into the generation a refusal discards.
  if (refused) staged.discard_new_generation();
}

}  // namespace ow::daemon::routes::config_reload
