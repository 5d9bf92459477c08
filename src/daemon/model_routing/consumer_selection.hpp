// Selectors of the consumers that run model calls of their own (classifier, title inference,
// web-fetch extraction, facets, exec, sub-agents): a plain model, or a model group with a fresh
// route whose first candidate is prepared. Also the model-group degradation notice: a latch in
// the session scratch pad makes its reminder appear once per distinct degradation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"
#include "config/request_options.hpp"
#include "core/message/system_reminder.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/model_routing/routing_catalog.hpp"

namespace ow::daemon::model_routing {

inline constexpr std::string_view kDegradationLatchKey = "builtin.model_groups.degraded";
inline constexpr std::string_view kClearLatchMember = "__ostrawind_clear_latch";

struct ConsumerSelection {
  std::optional<RouteStateV1> route;   // a group selector: the fresh route at its prepared position
  config::ResolvedModelSelection model;
};

// Every operation here fails with the plain message a consumer shows.
std::expected<ConsumerSelection, std::string> resolve_consumer_selection(const ModelRoutingCatalog& catalog,
                                                                         const config::Config& config,
                                                                         std::string_view selector);
std::optional<RouteStateV1> selection_baseline_route(const config::Config& config, const ModelRoutingCatalog& catalog,
                                                     std::string_view selector);
std::expected<ConsumerSelection, std::string> resolve_consumer_tier_selection(const ModelRoutingCatalog& catalog,
                                                                              const config::Config& config,
                                                                              std::string_view tier);

struct SubagentModelSelection {
  config::ResolvedModelSelection model;
  core::ResolvedSelectionV1 selection;
  core::ModelOptionsStateSnapshotV1 request_options;
  std::optional<core::SelectionRoutingSnapshotV1> initial_route;   // group selections only
};

// Nothing for a plain reference to a model that is not configured.
std::expected<std::optional<SubagentModelSelection>, std::string> resolve_subagent_model_selection(
    const ModelRoutingCatalog& catalog, const provider_health::ProviderCooldowns* cooldowns, std::size_t ordinal,
    const config::Config& config, std::string_view selector);

struct ModelGroupDegradation {
  std::string group;
  std::vector<std::string> skipped;
};

struct ModelGroupDegradationTransition {
  std::optional<std::string> latch;
  std::optional<std::string> reminder_body;
  std::optional<core::StateDelta> delta;
};

// From what the configuration load reports.
std::vector<ModelGroupDegradation> degradations_of(const config::EffectiveConfig& config);
void warn_model_group_degradation(std::vector<ModelGroupDegradation> degradations);
std::string model_group_degradation_body(std::vector<ModelGroupDegradation> degradations);
// 16 lowercase hexadecimal digits of the 64-bit FNV-1a digest of the body.
std::string model_group_degradation_latch(std::string_view body);
ModelGroupDegradationTransition plan_model_group_degradation_transition(
    const std::vector<ModelGroupDegradation>& degradations, const std::optional<std::string>& stored_latch);
std::optional<core::Message> model_group_degradation_reminder_for_latch(
    const std::vector<ModelGroupDegradation>& degradations, const std::optional<std::string>& stored_latch,
    base::Timestamp now);
bool value_is_clear_latch(const boost::json::value& value);

}  // namespace ow::daemon::model_routing
