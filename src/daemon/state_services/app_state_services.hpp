// The resume and rewind services over the daemon's application state: the model,
// permission-monitor and route services, the facet and model table, the capability downgrade
// and the permission rebuild. The session resume and the rewind route both install what they
// replay through these.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/permissions/permission_store.hpp"
#include "daemon/session_resume/restore.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::state_services {


class AppStateStartupServices final : public session_resume::StartupServices {
 public:
  explicit AppStateStartupServices(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}

  // Request-option replay comes with the model-options route; the committed options stay.
  void restore_model_request_options(const std::vector<core::Message>& history) override;
  bool persisted_monitor_resolvable(const core::PermissionMonitor& monitor) const override;
  void publish_permission_monitor(const core::PermissionMonitor& monitor) override;
  // The selection's model against the configured providers; the admission error's text.
  std::expected<void, std::string> admit_replayed_selection(const core::ResolvedSelectionV1& selection) override;
  void store_model_selection(const core::ResolvedSelectionV1& selection) override;
  void store_reasoning_effort(std::optional<core::ReasoningEffort> effort) override;
  void replay_and_publish_repaired_route_state(const std::vector<core::Message>& history) override;
  // Plan epochs and root conversation identifiers come with their subsystems.
  void seed_plan_epoch_from_history(const std::vector<core::Message>& history) override;
  void seed_root_conversation_id_from_history(const std::vector<core::Message>& history) override;
  std::optional<std::filesystem::path> active_plan_path() const override;

 private:
  std::shared_ptr<state::AppState> state_;
};

// "execute" counts as registered whatever the facet registry holds: it is the shipped facet.
class AppStateFacetModelServices final : public session_resume::FacetModelServices {
 public:
  explicit AppStateFacetModelServices(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}

  std::optional<std::string> registered_initial_facet() const override;
  bool facet_exists(std::string_view facet) const override;
  std::string default_facet() const override;
  std::optional<std::string> facet_model_pin(std::string_view facet) const override;
  void store_active_facet(const std::string& facet) override;
  std::expected<core::ResolvedSelectionV1, std::string> resolve_pin(std::string_view pin) const override;
  std::optional<core::ResolvedSelectionV1> configured_model(std::string_view model) const override;
  std::optional<core::ReasoningEffort> tier_effort_for_model(std::string_view model) const override;
  std::expected<std::optional<core::ReasoningEffort>, std::string> resolve_reasoning_effort_for_model(
      std::string_view model, const core::ReasoningEffort& effort) const override;

 private:
  std::shared_ptr<state::AppState> state_;
};

// Downgrades a native-deferred model the configuration cannot serve that way. Exposure
// discontinuities are not recorded until the exposure trace is built.
class AppStateCapabilityDowngrade final : public session_resume::CapabilityDowngrade {
 public:
  explicit AppStateCapabilityDowngrade(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  std::optional<session_resume::CapabilityDowngradeReport> apply_capability_downgrade(
      const core::ResolvedSelectionV1& selection) override;
  void arm_exposure_discontinuity(const session_resume::CapabilityDowngradeReport& report) override;

 private:
  std::shared_ptr<state::AppState> state_;
};

// Compiles the state's permission store and publishes it through the state's slots.
class AppStatePermissionRebuild final : public session_resume::PermissionRebuild {
 public:
  explicit AppStatePermissionRebuild(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}
  std::expected<session_resume::PublishedPermissionState, std::string> published_state() const override;
  void publish_permission_state(session_resume::PublishedPermissionState state) override;

 private:
  std::shared_ptr<state::AppState> state_;
  mutable std::mutex mutex_;
  mutable std::optional<permissions::PublishedPermissionState> compiled_;   // from the last published_state()
};

// The route of a torn facet switch: when the history ends in a facet switch whose facet pins a
// model group and the switch's model is one of the group's candidates, a fresh route at that
// candidate; otherwise `replayed` unchanged. Logs what it repaired.
std::optional<model_routing::RouteStateV1> repair_torn_facet_switch(const std::vector<core::Message>& history,
                                                                    const model_routing::ModelRoutingCatalog& catalog,
                                                                    const services::FacetRegistry& facets,
                                                                    std::optional<model_routing::RouteStateV1> replayed);

}  // namespace ow::daemon::state_services
