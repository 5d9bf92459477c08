// The published model-group routes of the running configuration and the steps that turn a
// route state into something a provider attempt can use: candidate preparation, cooldown
// scanning and admission. Immutable once published; a reload publishes a new generation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/effective_config.hpp"
#include "config/request_options.hpp"
#include "core/options/model_selection.hpp"
#include "daemon/model_routing/route_state.hpp"
#include "daemon/provider_health/provider_cooldowns.hpp"
#include "daemon/services/model_routing_catalog.hpp"

namespace ow::daemon::model_routing {

struct ModelRoutingCatalogError {
  enum class Kind : std::uint8_t { group_not_present, legacy_tier_target, direct_route_invalid };
  Kind kind = Kind::group_not_present;
  core::ModelGroupName group;
  std::string tier;
  core::RouteError route_error;
  std::string display() const;
};

struct RouteCandidatePreparationError {
  enum class Kind : std::uint8_t { generation_mismatch, position_outside, invalid_selector };
  Kind kind = Kind::generation_mismatch;
  std::uint64_t catalog_generation = 0;
  std::uint64_t route_generation = 0;
  std::uint32_t position = 0;
  std::string selector_error;   // the qualified-model error's text
  std::string display() const;
};

struct PreparedRouteCandidate {
  std::string selector;
  config::ResolvedModelSelection model;
  core::ResolvedSelectionV1 selection;
  std::uint64_t generation = 0;
  std::uint32_t position = 0;
};

struct ModelGroupCatalogEntry {
  core::ModelGroupName name;
  std::vector<std::string> selectors;
};

class ModelRoutingCatalog final : public services::ModelRoutingCatalog {
 public:
  using Groups = rl::ordered_map<core::ModelGroupName, core::ResolvedRouteV1>;
  ModelRoutingCatalog() = default;
  ModelRoutingCatalog(Groups groups, std::uint64_t generation);
  // The group routes the configuration load published.
  static ModelRoutingCatalog from_config(const config::EffectiveConfig& config, std::uint64_t generation);
  // The routing catalog behind a prompt-side catalog handle: itself when it is one, otherwise
  // its groups rebuilt at generation 0.
  static std::shared_ptr<const ModelRoutingCatalog> of(const std::shared_ptr<const services::ModelRoutingCatalog>& any);

  std::uint64_t generation() const { return generation_; }
  const Groups& groups() const { return groups_; }
  std::vector<ModelGroupCatalogEntry> catalog_entries() const;

  std::expected<core::ResolvedRouteV1, ModelRoutingCatalogError> route_for_target(const core::SelectionTargetV1& target) const;
  std::expected<core::ResolvedRouteV1, ModelRoutingCatalogError> route_for_group(const core::ModelGroupName& group) const;
  // The failover route of a concrete active model that belongs to a group, at its own position.
  std::optional<RouteStateV1> route_for_active_model(const config::Config& config, const std::string& active_model) const;
  std::expected<PreparedRouteCandidate, RouteCandidatePreparationError> prepare_candidate(
      const RouteStateV1& state, const config::Config& config) const;

  // The prompt-side view.
  std::vector<std::string> group_names() const override;
  std::optional<std::vector<std::string>> route_for_group(std::string_view group) const override;

 private:
  Groups groups_;
  std::uint64_t generation_ = 0;
};

struct RemainingTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend auto operator<=>(const RemainingTime&, const RemainingTime&) = default;
  static RemainingTime of(rt::Duration d);
};

struct RouteCooldownScan {
  enum class Kind : std::uint8_t { clear, skip, all_cooling };
  Kind kind = Kind::clear;
  std::vector<std::uint32_t> skipped;   // skip
  std::string label;                    // skip: provider name, or the selector when it did not resolve
  std::uint32_t position = 0;           // skip
  std::string provider;                 // all_cooling: the soonest available
  RemainingTime remaining;              // all_cooling
  friend bool operator==(const RouteCooldownScan&, const RouteCooldownScan&) = default;
};

RouteCooldownScan scan_route_for_cooldowns(const RouteStateV1& state, const provider_health::ProviderCooldowns& cooldowns,
                                           const config::Config& config);
std::optional<std::pair<std::string, RemainingTime>> all_route_candidates_cooling(
    const provider_health::ProviderCooldowns& cooldowns, const config::Config& config, const core::ResolvedRouteV1& route);

struct CandidateAdmissionRefusal {
  std::string selector;
  std::string reason;
  std::string display() const { return selector + ": " + reason; }
};

struct NoAdmissibleCandidateError {
  std::string group;
  std::vector<CandidateAdmissionRefusal> refusals;
  std::string display() const;
};

struct AdmissibleCandidate {
  PreparedRouteCandidate candidate;
  std::optional<RouteStateV1> advanced_route;   // only when the admitted candidate is not the cursor's
};

std::expected<AdmissibleCandidate, NoAdmissibleCandidateError> prepare_admissible_candidate(
    const ModelRoutingCatalog& catalog, const RouteStateV1& state, const config::Config& config);

}  // namespace ow::daemon::model_routing
