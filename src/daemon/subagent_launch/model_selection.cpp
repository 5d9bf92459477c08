#include "daemon/subagent_launch/model_selection.hpp"

#include "base/utf8.hpp"
#include "config/model_groups.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/subagent_registry/model_reference.hpp"

namespace ow::daemon::subagent {
namespace {

using Outcome = std::expected<std::optional<SubagentSelection>, std::string>;

bool is_group_reference(std::string_view reference) { return config::parse_group_reference(reference).has_value(); }

}  // namespace

std::expected<SubagentSelection, std::string> select_subagent_model_with_catalog(
    const config::EffectiveConfig& config, const model_routing::ModelRoutingCatalog& catalog,
    const services::SubagentDefinition& definition, const std::optional<std::string>& model_override,
    std::size_t member_index, const provider_health::ProviderCooldowns* cooldowns) {
  auto resolve = [&](std::string_view reference) -> Outcome {
    return model_routing::resolve_subagent_model_selection(catalog, cooldowns, member_index, config.config, reference);
  };
  const bool has_fallbacks = !definition.fallback_models.empty();
  if (model_override && !base::trim_unicode_whitespace(*model_override).empty()) {
    if (is_group_reference(*model_override) && has_fallbacks)
      return std::unexpected(std::string("group-valued model_override cannot be combined with fallback_models"));
    Outcome outcome = resolve(*model_override);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (!*outcome) return std::unexpected("model override '" + *model_override + "' is not configured");
    return std::move(**outcome);
  }
  if (definition.model) {
    if (is_group_reference(*definition.model) && has_fallbacks)
      return std::unexpected(std::string("group-valued model cannot be combined with fallback_models"));
    Outcome outcome = resolve(*definition.model);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome) return std::move(**outcome);
  }
  for (const std::string& fallback : definition.fallback_models) {
    Outcome outcome = resolve(fallback);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (*outcome) return std::move(**outcome);
  }
  if (config.config.models.empty()) return std::unexpected(std::string("no configured model is available for subagent"));
  const std::string& first = config.config.models.begin()->first;
  auto plain = subagent_registry::resolve_subagent_model_reference(config, first);
  if (!plain) return std::unexpected(plain.error().display());
  if (auto admitted = model_options::admit_model_selection(plain->qualified.model, config.config.providers); !admitted)
    return std::unexpected(admitted.error().display());
  core::ResolvedSelectionV1 selection = plain->qualified.resolved_selection(plain->request_options.effective.map);
  return SubagentSelection{std::move(plain->qualified), std::move(selection), std::move(plain->request_options),
                           std::move(plain->snapshot)};
}

std::optional<SelectedGroup> selected_group(const SubagentSelection& selection) {
  if (!selection.initial_route) return std::nullopt;
  const core::ResolvedRouteV1& route = selection.initial_route->route;
  const auto* group = std::get_if<core::SelectionTargetV1::Group>(&route.target.v);
  if (!group) return std::nullopt;
  return SelectedGroup{group->group.as_str(), route.current_position, route.candidates.size()};
}

}  // namespace ow::daemon::subagent
