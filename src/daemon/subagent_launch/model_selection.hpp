// Which model one sub-agent run uses: the caller's override, else the definition's model, else
// its fallbacks in order, else the first configured model. A reference names one configured
// model or, with a group prefix, a model group (never together with fallbacks).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "daemon/model_routing/consumer_selection.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/services/subagent_registry.hpp"

namespace ow::daemon::subagent {

using SubagentSelection = model_routing::SubagentModelSelection;

// `cooldowns` null: no provider is cooling. Fails with the message launch preparation shows.
std::expected<SubagentSelection, std::string> select_subagent_model_with_catalog(
    const config::EffectiveConfig& config, const model_routing::ModelRoutingCatalog& catalog,
    const services::SubagentDefinition& definition, const std::optional<std::string>& model_override,
    std::size_t member_index, const provider_health::ProviderCooldowns* cooldowns);

// The group of a group selection: its name, the chosen candidate's 0-based index and the
// number of candidates; none for a plain model.
struct SelectedGroup {
  std::string name;
  std::size_t candidate_index = 0;
  std::size_t candidate_count = 0;
};
std::optional<SelectedGroup> selected_group(const SubagentSelection& selection);

}  // namespace ow::daemon::subagent
