#include "daemon/model_routing/routing_catalog.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/options/text_quote.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/model_options/model_request_options.hpp"

namespace ow::daemon::model_routing {
namespace {

constexpr std::string_view kRoutingCatalogTarget = "ostrawind_daemon::model_routing";

std::vector<std::string> selectors_of_routing_catalog(const core::ResolvedRouteV1& route) {
  std::vector<std::string> out;
  out.reserve(route.candidates.size());
  for (const auto& candidate : route.candidates) out.push_back(candidate.selector);
  return out;
}

core::SelectionTargetV1 group_target(const core::ModelGroupName& name) {
  return core::SelectionTargetV1{core::SelectionTargetV1::Group{name}};
}

}  // namespace

std::string ModelRoutingCatalogError::display() const {
  switch (kind) {
    case Kind::group_not_present:
      return fmt::format(
          "model group ModelGroupName({}) is not present in the published route catalog; the group route was dropped "
          "or withheld at config load because a referenced provider or model is unavailable \u2014 run `ostrawind "
          "doctor` to diagnose",
          core::debug_quote(group.as_str()));
    case Kind::legacy_tier_target:
      return fmt::format("legacy tier target {} requires an expanded route", core::debug_quote(tier));
    case Kind::direct_route_invalid: return "direct model route is invalid: " + route_error.display();
  }
  return {};
}

std::string RouteCandidatePreparationError::display() const {
  switch (kind) {
    case Kind::generation_mismatch:
      return fmt::format("route catalog generation {} does not match route generation {}", catalog_generation,
                         route_generation);
    case Kind::position_outside: return fmt::format("route candidate position {} is outside the route", position);
    case Kind::invalid_selector: return "route candidate selector is invalid: " + selector_error;
  }
  return {};
}

std::string NoAdmissibleCandidateError::display() const {
  std::string out = fmt::format("no admissible candidate remains for model group '{}': ", group);
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    if (i > 0) out += "; ";
    out += refusals[i].display();
  }
  return out;
}

RemainingTime RemainingTime::of(rt::Duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return {};
  return RemainingTime{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

ModelRoutingCatalog::ModelRoutingCatalog(Groups groups, std::uint64_t generation)
    : groups_(std::move(groups)), generation_(generation) {}

ModelRoutingCatalog ModelRoutingCatalog::from_config(const config::EffectiveConfig& config, std::uint64_t generation) {
  return ModelRoutingCatalog(config.model_group_routes, generation);
}

std::shared_ptr<const ModelRoutingCatalog> ModelRoutingCatalog::of(
    const std::shared_ptr<const services::ModelRoutingCatalog>& any) {
  if (auto routing = std::dynamic_pointer_cast<const ModelRoutingCatalog>(any)) return routing;
  Groups groups;
  if (any) {
    for (const std::string& name : any->group_names()) {
      auto group = core::ModelGroupName::make(name);
      auto selectors = any->route_for_group(name);
      if (!group || !selectors) continue;
      auto route = core::ResolvedRouteV1::make(group_target(*group), *selectors, 0);
      if (route) groups.insert_or_assign(*group, std::move(*route));
    }
  }
  return std::make_shared<const ModelRoutingCatalog>(std::move(groups), 0);
}

std::vector<ModelGroupCatalogEntry> ModelRoutingCatalog::catalog_entries() const {
  std::vector<ModelGroupCatalogEntry> out;
  for (const auto& [name, route] : groups_) out.push_back(ModelGroupCatalogEntry{name, selectors_of_routing_catalog(route)});
  return out;
}

std::vector<std::string> ModelRoutingCatalog::group_names() const {
  std::vector<std::string> out;
  for (const auto& [name, route] : groups_) out.push_back(name.as_str());
  return out;
}

std::optional<std::vector<std::string>> ModelRoutingCatalog::route_for_group(std::string_view group) const {
  for (const auto& [name, route] : groups_) {
    if (name.as_str() == group) return selectors_of_routing_catalog(route);
  }
  return std::nullopt;
}

std::expected<core::ResolvedRouteV1, ModelRoutingCatalogError> ModelRoutingCatalog::route_for_target(
    const core::SelectionTargetV1& target) const {
  using E = ModelRoutingCatalogError;
  if (const auto* concrete = std::get_if<core::SelectionTargetV1::Concrete>(&target.v)) {
    auto route = core::ResolvedRouteV1::make(target, {concrete->selector}, 0);
    if (!route) return std::unexpected(E{E::Kind::direct_route_invalid, {}, {}, route.error()});
    return std::move(*route);
  }
  if (const auto* group = std::get_if<core::SelectionTargetV1::Group>(&target.v)) {
    auto it = groups_.find(group->group);
    if (it == groups_.end()) return std::unexpected(E{E::Kind::group_not_present, group->group, {}, {}});
    return it->second;
  }
  return std::unexpected(E{E::Kind::legacy_tier_target, {}, std::get<core::SelectionTargetV1::LegacyTier>(target.v).tier, {}});
}

std::expected<core::ResolvedRouteV1, ModelRoutingCatalogError> ModelRoutingCatalog::route_for_group(
    const core::ModelGroupName& group) const {
  return route_for_target(group_target(group));
}

std::optional<RouteStateV1> ModelRoutingCatalog::route_for_active_model(const config::Config& config,
                                                                        const std::string& active_model) const {
  for (const auto& [name, route] : groups_) {
    for (const auto& candidate : route.candidates) {
      auto resolved = config::resolve_qualified_model(candidate.selector, config);
      if (!resolved || resolved->name != active_model) continue;
      auto state = RouteStateV1::fresh_at_position(route.target, selectors_of_routing_catalog(route), generation_, candidate.position);
      if (state) return std::move(*state);
      break;   // this group cannot build a state: try the next group
    }
  }
  return std::nullopt;
}

std::expected<PreparedRouteCandidate, RouteCandidatePreparationError> ModelRoutingCatalog::prepare_candidate(
    const RouteStateV1& state, const config::Config& config) const {
  using E = RouteCandidatePreparationError;
  const core::SelectionRoutingSnapshotV1& snapshot = state.snapshot_ref();
  if (snapshot.generation != generation_) {
    return std::unexpected(E{E::Kind::generation_mismatch, generation_, snapshot.generation, 0, {}});
  }
  const std::uint32_t position = snapshot.route.current_position;
  if (position >= snapshot.route.candidates.size()) {
    return std::unexpected(E{E::Kind::position_outside, 0, 0, position, {}});
  }
  const std::string& selector = snapshot.route.candidates[position].selector;
  auto resolved = config::resolve_qualified_model(selector, config);
  if (!resolved) return std::unexpected(E{E::Kind::invalid_selector, 0, 0, 0, resolved.error().display()});
  const auto options = model_options::resolve_model_request_options_from_config(config, resolved->model, {});
  core::ResolvedSelectionV1 selection = resolved->resolved_selection(options.effective.map);
  return PreparedRouteCandidate{selector, std::move(*resolved), std::move(selection), snapshot.generation, position};
}

RouteCooldownScan scan_route_for_cooldowns(const RouteStateV1& state, const provider_health::ProviderCooldowns& cooldowns,
                                           const config::Config& config) {
  using K = RouteCooldownScan::Kind;
  const core::ResolvedRouteV1& route = state.snapshot_ref().route;
  const std::size_t n = route.candidates.size();
  if (n == 0) return {};
  std::size_t index = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (route.candidates[i].position == route.current_position) {
      index = i;
      break;
    }
  }
  std::vector<std::uint32_t> skipped;
  std::optional<std::pair<std::string, RemainingTime>> soonest;
  auto stop = [&](std::string label, std::uint32_t position) {
    if (skipped.empty()) return RouteCooldownScan{};
    return RouteCooldownScan{K::skip, std::move(skipped), std::move(label), position, {}, {}};
  };
  for (std::size_t visited = 0; visited < n; ++visited, index = (index + 1) % n) {
    const core::RouteCandidateV1& candidate = route.candidates[index];
    auto resolved = config::resolve_qualified_model(candidate.selector, config);
    if (!resolved || resolved->model.provider.empty()) return stop(candidate.selector, candidate.position);
    const std::string& provider = resolved->model.provider;
    auto remaining = cooldowns.remaining(provider);
    if (!remaining) return stop(provider, candidate.position);
    skipped.push_back(candidate.position);
    const RemainingTime left = RemainingTime::of(*remaining);
    if (!soonest || left < soonest->second) soonest = std::pair{provider, left};
  }
  return RouteCooldownScan{K::all_cooling, {}, {}, 0, soonest->first, soonest->second};
}

std::optional<std::pair<std::string, RemainingTime>> all_route_candidates_cooling(
    const provider_health::ProviderCooldowns& cooldowns, const config::Config& config, const core::ResolvedRouteV1& route) {
  std::optional<std::pair<std::string, RemainingTime>> soonest;
  for (const auto& candidate : route.candidates) {
    auto resolved = config::resolve_qualified_model(candidate.selector, config);
    if (!resolved) return std::nullopt;
    auto remaining = cooldowns.remaining(resolved->model.provider);
    if (!remaining) return std::nullopt;
    const RemainingTime left = RemainingTime::of(*remaining);
    if (!soonest || left < soonest->second) soonest = std::pair{resolved->model.provider, left};
  }
  return soonest;
}

std::expected<AdmissibleCandidate, NoAdmissibleCandidateError> prepare_admissible_candidate(
    const ModelRoutingCatalog& catalog, const RouteStateV1& state, const config::Config& config) {
  const core::SelectionRoutingSnapshotV1& snapshot = state.snapshot_ref();
  NoAdmissibleCandidateError error{snapshot.route.target.display(), {}};
  const std::size_t n = snapshot.route.candidates.size();
  if (n == 0) return std::unexpected(std::move(error));
  const std::size_t start = snapshot.route.current_position % n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    const std::string& selector = snapshot.route.candidates[i].selector;
    core::SelectionRoutingSnapshotV1 at = snapshot;
    at.route.current_position = static_cast<std::uint32_t>(i);
    at.sync_current_identity();
    auto candidate_state = RouteStateV1::make(std::move(at));
    if (!candidate_state) {
      error.refusals.push_back({selector, "candidate route state failed validation"});
      continue;
    }
    auto prepared = catalog.prepare_candidate(*candidate_state, config);
    if (!prepared) {
      const std::string refusal = prepared.error().display();
      OW_LOG_WARN(kRoutingCatalogTarget, "model-group candidate could not be prepared; skipping", {"selector", selector},
                  {"refusal", refusal});
      error.refusals.push_back({selector, refusal});
      continue;
    }
    if (auto admitted = model_options::admit_model_selection(prepared->model.model, config.providers); !admitted) {
      const std::string refusal = admitted.error().display();
      OW_LOG_WARN(kRoutingCatalogTarget, "model-group candidate refused at admission; skipping to the next candidate",
                  {"selector", selector}, {"refusal", refusal});
      error.refusals.push_back({selector, refusal});
      continue;
    }
    AdmissibleCandidate out{std::move(*prepared), std::nullopt};
    if (i != start) out.advanced_route = std::move(*candidate_state);
    return out;
  }
  return std::unexpected(std::move(error));
}

}  // namespace ow::daemon::model_routing
