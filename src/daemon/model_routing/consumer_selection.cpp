#include "daemon/model_routing/consumer_selection.hpp"

#include <algorithm>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "config/model_groups.hpp"
#include "daemon/model_options/admission.hpp"
#include "daemon/model_options/model_request_options.hpp"

namespace ow::daemon::model_routing {
namespace {

constexpr std::string_view kConsumerSelectionTarget = "ostrawind_daemon::model_routing";

std::vector<std::string> selectors_of(const core::ResolvedRouteV1& route) {
  std::vector<std::string> out;
  for (const auto& candidate : route.candidates) out.push_back(candidate.selector);
  return out;
}

std::expected<core::ModelGroupName, std::string> group_name_of(std::string_view selector, std::string_view name) {
  auto group = core::ModelGroupName::make(name);
  if (!group) return std::unexpected(fmt::format("invalid model group reference '{}': {}", selector, group.error().display()));
  return std::move(*group);
}

// A bare word that names a published group never selects it silently.
std::optional<std::string> bare_group_error(const ModelRoutingCatalog& catalog, std::string_view selector) {
  auto group = core::ModelGroupName::make(selector);
  if (!group || !catalog.route_for_group(*group)) return std::nullopt;
  return fmt::format(
      "model group references require a prefix: use '@mg:{0}', '@modelgroup:{0}', 'mg:{0}', or 'modelgroup:{0}'",
      selector);
}

void sort_by_group(std::vector<ModelGroupDegradation>& degradations) {
  std::stable_sort(degradations.begin(), degradations.end(),
                   [](const ModelGroupDegradation& a, const ModelGroupDegradation& b) { return a.group < b.group; });
}

core::StateDelta scratch_write(boost::json::value value) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, std::string(kDegradationLatchKey),
                                                         std::move(value)}};
}

}  // namespace

std::expected<ConsumerSelection, std::string> resolve_consumer_selection(const ModelRoutingCatalog& catalog,
                                                                         const config::Config& config,
                                                                         std::string_view selector) {
  const std::optional<std::string_view> reference = config::parse_group_reference(selector);
  if (!reference) {
    if (auto error = bare_group_error(catalog, selector)) return std::unexpected(std::move(*error));
    auto resolved = config::resolve_qualified_model(selector, config);
    if (!resolved) return std::unexpected(resolved.error().display());
    return ConsumerSelection{std::nullopt, std::move(*resolved)};
  }
  auto group = OW_TRY(group_name_of(selector, *reference));
  auto route = catalog.route_for_group(group);
  if (!route) return std::unexpected(route.error().display());
  auto state = RouteStateV1::fresh(route->target, selectors_of(*route), catalog.generation());
  if (!state) return std::unexpected(state.error().display());
  auto prepared = catalog.prepare_candidate(*state, config);
  if (!prepared) return std::unexpected(prepared.error().display());
  return ConsumerSelection{std::move(*state), std::move(prepared->model)};
}

std::optional<RouteStateV1> selection_baseline_route(const config::Config& config, const ModelRoutingCatalog& catalog,
                                                     std::string_view selector) {
  auto selection = resolve_consumer_selection(catalog, config, selector);
  if (!selection) return std::nullopt;
  return std::move(selection->route);
}

std::expected<ConsumerSelection, std::string> resolve_consumer_tier_selection(const ModelRoutingCatalog& catalog,
                                                                              const config::Config& config,
                                                                              std::string_view tier) {
  const std::string name = fmt::format("ostrawind:default_model_{}", tier);
  auto group = core::ModelGroupName::make(name);
  if (!group) return std::unexpected(group.error().display());
  if (catalog.route_for_group(*group)) return resolve_consumer_selection(catalog, config, "@modelgroup:" + name);
  return resolve_consumer_selection(catalog, config, fmt::format("default_model:{}", tier));
}

std::expected<std::optional<SubagentModelSelection>, std::string> resolve_subagent_model_selection(
    const ModelRoutingCatalog& catalog, const provider_health::ProviderCooldowns* cooldowns, std::size_t ordinal,
    const config::Config& config, std::string_view selector) {
  auto admit = [&](const config::ModelConfig& model) -> std::expected<void, std::string> {
    auto admitted = model_options::admit_model_selection(model, config.providers);
    if (!admitted) return std::unexpected(admitted.error().display());
    return {};
  };
  const std::optional<std::string_view> reference = config::parse_group_reference(selector);
  if (!reference) {
    if (auto error = bare_group_error(catalog, selector)) return std::unexpected(std::move(*error));
    auto resolved = config::resolve_qualified_model(selector, config);
    if (!resolved) {
      if (std::holds_alternative<config::QualifiedModelError::ModelNotConfigured>(resolved.error().v)) return std::nullopt;
      return std::unexpected(resolved.error().display());
    }
    OW_TRY(admit(resolved->model));
    auto options = model_options::resolve_model_request_options_from_config(config, resolved->model,
                                                                             resolved->parsed.options);
    core::ResolvedSelectionV1 selection = resolved->resolved_selection(options.effective.map);
    return SubagentModelSelection{std::move(*resolved), std::move(selection), std::move(options), std::nullopt};
  }

  auto group = OW_TRY(group_name_of(selector, *reference));
  auto route = catalog.route_for_group(group);
  if (!route) return std::unexpected(route.error().display());
  const std::vector<std::string> selectors = selectors_of(*route);
  const std::size_t n = selectors.size();
  std::size_t start = ordinal;
  if (cooldowns != nullptr && n > 0) {
    const std::size_t first = ordinal % n;
    start = first;
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t i = (first + k) % n;
      auto resolved = config::resolve_qualified_model(selectors[i], config);
      if (!resolved || !cooldowns->is_cooling(resolved->model.provider)) {
        start = i;
        break;
      }
    }
  }
  auto state = RouteStateV1::fresh_at_position(route->target, selectors, catalog.generation(), start);
  if (!state) return std::unexpected(state.error().display());
  auto prepared = catalog.prepare_candidate(*state, config);
  if (!prepared) return std::unexpected(prepared.error().display());
  OW_TRY(admit(prepared->model.model));
  auto options = model_options::resolve_model_request_options_from_config(config, prepared->model.model, {});
  return SubagentModelSelection{std::move(prepared->model), std::move(prepared->selection), std::move(options),
                                state->snapshot()};
}

std::vector<ModelGroupDegradation> degradations_of(const config::EffectiveConfig& config) {
  std::vector<ModelGroupDegradation> out;
  for (const auto& [group, skipped] : config.skipped_selectors) {
    ModelGroupDegradation degradation{group.as_str(), {}};
    for (const auto& s : skipped) degradation.skipped.push_back(s.selector);
    out.push_back(std::move(degradation));
  }
  return out;
}

void warn_model_group_degradation(std::vector<ModelGroupDegradation> degradations) {
  sort_by_group(degradations);
  for (const auto& d : degradations) {
    OW_LOG_WARN(kConsumerSelectionTarget, "model group route is degraded", {"group", d.group}, {"skipped", fmt::format("{}", fmt::join(d.skipped, ", "))});
  }
}

std::string model_group_degradation_body(std::vector<ModelGroupDegradation> degradations) {
  sort_by_group(degradations);
  std::string body;
  for (std::size_t i = 0; i < degradations.size(); ++i) {
    if (i > 0) body += '\n';
    body += fmt::format("{}: {}", degradations[i].group, fmt::join(degradations[i].skipped, ", "));
  }
  body += "\nRun `ostrawind doctor` to diagnose model-group routes.";
  return body;
}

std::string model_group_degradation_latch(std::string_view body) {
  return fmt::format("{:016x}", base::fnv1a64(body));
}

ModelGroupDegradationTransition plan_model_group_degradation_transition(
    const std::vector<ModelGroupDegradation>& degradations, const std::optional<std::string>& stored_latch) {
  ModelGroupDegradationTransition out;
  if (degradations.empty()) {
    if (stored_latch) {
      boost::json::object clear;
      clear[kClearLatchMember] = true;
      out.delta = scratch_write(std::move(clear));
    }
    return out;
  }
  std::string body = model_group_degradation_body(degradations);
  std::string latch = model_group_degradation_latch(body);
  out.latch = latch;
  if (stored_latch == latch) return out;
  out.reminder_body = std::move(body);
  out.delta = scratch_write(boost::json::string(latch));
  return out;
}

std::optional<core::Message> model_group_degradation_reminder_for_latch(
    const std::vector<ModelGroupDegradation>& degradations, const std::optional<std::string>& stored_latch,
    base::Timestamp now) {
  if (degradations.empty()) return std::nullopt;
  std::string body = model_group_degradation_body(degradations);
  if (stored_latch != model_group_degradation_latch(body)) return std::nullopt;
  core::SystemReminder reminder{"model-group-degraded", "Model group degraded", std::move(body),
                                core::SystemReminderReason(core::KnownSystemReminderReason::ModelGroupDegraded{}), now};
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

bool value_is_clear_latch(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return false;
  const auto* member = object->if_contains(kClearLatchMember);
  return member != nullptr && member->is_bool() && member->get_bool();
}

}  // namespace ow::daemon::model_routing
