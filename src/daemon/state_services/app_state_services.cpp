#include "daemon/state_services/app_state_services.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "config/inference.hpp"
#include "config/model_groups.hpp"
#include "config/request_options.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/permissions/policy_name_evaluator.hpp"
#include "daemon/provider_setup/provider_setup.hpp"
#include "daemon/session_resume/replay.hpp"

namespace ow::daemon::state_services {

namespace {

constexpr std::string_view kRestoreTarget = "ostrawind_daemon::foreground::history_restore";

std::optional<core::ResolvedSelectionV1> selection_for(const config::Config& config, std::string_view selector) {
  auto resolved = config::resolve_qualified_model(selector, config);
  if (!resolved) return std::nullopt;
  return resolved->resolved_selection(config.default_request_option_assignments);
}

}  // namespace

// ---- start-up services ----

void AppStateStartupServices::restore_model_request_options(const std::vector<core::Message>& history) {
  const session_resume::ReplayedSelection replayed =
      session_resume::replay_inference_behavior(history, std::nullopt, state_->models.active_model.get());
  state_->models.model_request_options.set(
      state::ModelRequestOptionsState{replayed.last_inference_outcome, replayed.effective_options});
}

bool AppStateStartupServices::persisted_monitor_resolvable(const core::PermissionMonitor& monitor) const {
  const auto* autonomous = std::get_if<core::PermissionMonitor::Autonomous>(&monitor.v);
  if (autonomous == nullptr || !autonomous->classifier_model) return true;
  const auto& selection = autonomous->classifier_model->v;
  if (std::holds_alternative<core::ClassifierGroupRef>(selection)) return true;
  const auto* locator = std::get_if<core::ModelLocator>(&selection);
  if (locator == nullptr) return false;   // an unknown reference
  // A fresh snapshot of the providers: the locator names a provider and its model.
  const auto providers = state_->models.providers.load();
  if (!providers->contains(locator->provider)) return false;
  const auto config = state_->models.config.load();
  return std::any_of(config->config.models.begin(), config->config.models.end(), [&](const auto& entry) {
    return entry.second.provider == locator->provider && entry.second.provider_name == locator->provider_name;
  });
}

void AppStateStartupServices::publish_permission_monitor(const core::PermissionMonitor& monitor) {
  state_->permission_state.permission_monitor->store(monitor);
}

std::expected<void, std::string> AppStateStartupServices::admit_replayed_selection(
    const core::ResolvedSelectionV1& selection) {
  const auto config = state_->models.config.load();
  const auto model = config->config.models.find(selection.model);
  // The driver admits only selections it found in the model table; one that left it meanwhile
  // has nothing to be judged against.
  if (model == config->config.models.end()) return {};
  if (auto admitted = model_options::admit_model_selection(model->second, config->config.providers); !admitted)
    return std::unexpected(admitted.error().display());
  return {};
}

void AppStateStartupServices::store_model_selection(const core::ResolvedSelectionV1& selection) {
  state_->models.active_model.set(selection);
}

void AppStateStartupServices::store_reasoning_effort(std::optional<core::ReasoningEffort> effort) {
  state_->models.reasoning_effort.set(effort);
}

void AppStateStartupServices::replay_and_publish_repaired_route_state(const std::vector<core::Message>& history) {
  const auto catalog = model_routing::ModelRoutingCatalog::of(state_->models.routing_catalog.load());
  const auto seed = state_->provider_runtime.active_route->get();
  auto replayed = model_routing::replay_route_state(history, *catalog, seed);
  const auto facets = state_->services.facet_registry.load();
  auto chosen = repair_torn_facet_switch(history, *catalog, *facets, std::move(replayed));
  state_->provider_runtime.active_route->set(std::move(chosen));
}

void AppStateStartupServices::seed_plan_epoch_from_history(const std::vector<core::Message>& history) {
  state_->session.plan_epoch.set(session_resume::replay_plan_epoch(history));
}
void AppStateStartupServices::seed_root_conversation_id_from_history(const std::vector<core::Message>& history) {
  state_->session.root_conversation_id->set(
      agent_loop::provider_history::root_conversation_id_for_history(state_->session_id(), history));
}

std::optional<std::filesystem::path> AppStateStartupServices::active_plan_path() const {
  const core::PlanEpoch epoch = state_->session.plan_epoch.get();
  if (epoch.phase == core::PlanEpoch::Phase::none || epoch.path.empty()) return std::nullopt;
  return std::filesystem::path(epoch.path);
}

std::optional<model_routing::RouteStateV1> repair_torn_facet_switch(const std::vector<core::Message>& history,
                                                                    const model_routing::ModelRoutingCatalog& catalog,
                                                                    const services::FacetRegistry& facets,
                                                                    std::optional<model_routing::RouteStateV1> replayed) {
  if (history.empty()) return replayed;
  const auto* last = std::get_if<core::Message::ModelSwitchV2>(&history.back().value);
  if (last == nullptr || !last->facet_to) return replayed;
  const auto facet = facets.get(*last->facet_to);
  if (!facet || !facet->model) return replayed;
  const auto group_text = config::parse_group_reference(*facet->model);
  if (!group_text) return replayed;
  auto group = core::ModelGroupName::make(*group_text);
  if (!group) return replayed;
  auto route = catalog.route_for_group(*group);
  if (!route) return replayed;
  const std::string& model = last->selection.to_model;
  std::vector<std::string> selectors;
  for (const auto& candidate : route->candidates) selectors.push_back(candidate.selector);
  const auto at = std::find(selectors.begin(), selectors.end(), model);
  if (at == selectors.end()) {
    OW_LOG_WARN(kRestoreTarget,
                "torn facet-switch tail repaired to concrete degradation: persisted model is no longer a group candidate",
                {"facet", *last->facet_to}, {"group", std::string(*group_text)}, {"model", model});
    return replayed;
  }
  auto fresh = model_routing::RouteStateV1::fresh_at_position(
      core::SelectionTargetV1{core::SelectionTargetV1::Group{*group}}, selectors, catalog.generation(),
      static_cast<std::size_t>(at - selectors.begin()));
  if (!fresh) {
    OW_LOG_WARN(kRestoreTarget, "torn facet-switch group-route reconstruction failed; keeping concrete degradation",
                {"error", fresh.error().display()});
    return replayed;
  }
  OW_LOG_INFO(kRestoreTarget, "reconstructed group route for crash-torn facet-switch batch", {"facet", *last->facet_to},
              {"group", std::string(*group_text)}, {"model", model});
  return std::move(*fresh);
}

// ---- facets and the model table ----

bool AppStateFacetModelServices::facet_exists(std::string_view facet) const {
  if (facet == "execute") return true;
  return state_->services.facet_registry.load()->get(facet).has_value();
}

std::optional<std::string> AppStateFacetModelServices::registered_initial_facet() const {
  const std::optional<std::string> seed = state_->session.startup_facet_seed.get();
  if (!seed) return std::nullopt;
  if (facet_exists(*seed)) return seed;
  OW_LOG_WARN(state::kStateTarget, "startup facet seed is not in the facet registry; falling back to default",
              {"seed", *seed});
  return std::nullopt;
}

std::string AppStateFacetModelServices::default_facet() const {
  const auto config = state_->models.config.load();
  const auto& session = config->config.active_session;
  // Empty when none is configured: the driver then falls back to "execute" itself.
  return session && session->default_facet ? *session->default_facet : std::string();
}

std::optional<std::string> AppStateFacetModelServices::facet_model_pin(std::string_view facet) const {
  auto definition = state_->services.facet_registry.load()->get(facet);
  if (!definition) return std::nullopt;
  return definition->model;
}

void AppStateFacetModelServices::store_active_facet(const std::string& facet) { state_->session.active_facet.set(facet); }

std::expected<core::ResolvedSelectionV1, std::string> AppStateFacetModelServices::resolve_pin(std::string_view pin) const {
  const auto config = state_->models.config.load();
  const auto catalog = model_routing::ModelRoutingCatalog::of(state_->models.routing_catalog.load());
  auto resolved = OW_TRY(model_routing::resolve_consumer_selection(*catalog, config->config, pin));
  return resolved.model.resolved_selection(config->config.default_request_option_assignments);
}

std::optional<core::ResolvedSelectionV1> AppStateFacetModelServices::configured_model(std::string_view model) const {
  const auto config = state_->models.config.load();
  if (!config->config.models.contains(std::string(model))) return std::nullopt;
  return selection_for(config->config, model);
}

std::optional<core::ReasoningEffort> AppStateFacetModelServices::tier_effort_for_model(std::string_view model) const {
  return config::tier_effort_for_model(state_->models.config.load()->config, model);
}

std::expected<std::optional<core::ReasoningEffort>, std::string>
AppStateFacetModelServices::resolve_reasoning_effort_for_model(std::string_view model,
                                                               const core::ReasoningEffort& effort) const {
  const auto config = state_->models.config.load();
  const auto entry = config->config.models.find(std::string(model));
  if (entry == config->config.models.end()) return std::unexpected("model '" + std::string(model) + "' is not configured");
  return config::resolve_reasoning_effort_for_model(entry->second, effort);
}

// ---- capability downgrade ----

std::optional<session_resume::CapabilityDowngradeReport> AppStateCapabilityDowngrade::apply_capability_downgrade(
    const core::ResolvedSelectionV1& selection) {
  const auto config = state_->models.config.load();
  const auto entry = config->config.models.find(selection.model);
  if (entry == config->config.models.end()) return std::nullopt;
  config::ModelConfig model = entry->second;
  const core::ToolLoading requested = model.tool_loading;
  if (!provider_setup::apply_capability_downgrade(model, config->config)) return std::nullopt;
  return session_resume::CapabilityDowngradeReport{selection.model, requested, model.tool_loading};
}

void AppStateCapabilityDowngrade::arm_exposure_discontinuity(const session_resume::CapabilityDowngradeReport&) {}

// ---- permission rebuild ----

std::expected<session_resume::PublishedPermissionState, std::string> AppStatePermissionRebuild::published_state() const {
  auto compiled = state_->permission_state.permission_store->with(
      [](const permissions::PermissionStoreSnapshot& snapshot) { return snapshot.published_state(); });
  if (!compiled) return std::unexpected(compiled.error().display());
  session_resume::PublishedPermissionState out;
  out.evaluator = permissions::policy_name_evaluator(compiled->policy);
  out.monitor = state_->permission_state.permission_monitor->load() ? std::optional<core::PermissionMonitor>(
                                                                          *state_->permission_state.permission_monitor->load())
                                                                    : std::nullopt;
  std::lock_guard lock(mutex_);
  compiled_ = std::move(*compiled);
  return out;
}

void AppStatePermissionRebuild::publish_permission_state(session_resume::PublishedPermissionState) {
  std::optional<permissions::PublishedPermissionState> compiled;
  {
    std::lock_guard lock(mutex_);
    compiled = std::exchange(compiled_, std::nullopt);
  }
  if (compiled) state_->publish_permission_state(std::move(*compiled));
}

}  // namespace ow::daemon::state_services
