#include "daemon/permissions/classifier/route.hpp"

#include <variant>

#include "core/options/text_quote.hpp"
#include "daemon/model_routing/consumer_selection.hpp"

namespace ow::daemon::permissions::classifier {

namespace {

config::ModelVariant variant_for(config::ApiType api) {
  using A = config::ApiType;
  switch (api) {
    case A::Anthropic:
    case A::OpenAiChatCompletions:
    case A::XiaomiChatCompletions:
    case A::ZaiMessages:
    case A::MinimaxMessages:
    case A::Copilot:
    case A::Test: return config::ModelVariant::claude;
    case A::OpenAi:
    case A::CodexResponses: return config::ModelVariant::openai;
    case A::GoogleAiChatCompletions: return config::ModelVariant::gemini;
    default: return config::ModelVariant::other;
  }
}

}  // namespace

config::ModelConfig synthesize_locator_candidate(const core::ModelLocator& locator, const config::ProviderConfig& entry,
                                                 const config::Config& config) {
  config::ModelConfig m;
  m.name = "<classifier-locator:" + locator.provider + "/" + locator.provider_name + ">";
  m.provider_name = locator.provider_name;
  m.provider = locator.provider;
  m.tool_name_prefix = entry.tool_name_prefix;
  for (const auto& [key, model] : config.models) {
    if (model.provider == locator.provider && model.provider_name == locator.provider_name) {
      m.copilot = model.copilot;
      break;
    }
  }
  m.forced_tool_choice_supported = true;
  m.supports_vision = false;
  m.variant = variant_for(entry.api_type);
  return m;
}

std::expected<ClassifierRoute, ClassifierError> ClassifierRoute::resolve(
    const std::optional<core::ClassifierModelSelection>& selection, const config::Config& config,
    const model_routing::ModelRoutingCatalog& catalog) {
  using Kind = ClassifierError::Kind;
  using Result = std::expected<ClassifierRoute, ClassifierError>;
  auto routed = [](std::expected<model_routing::ConsumerSelection, std::string> selected) -> Result {
    if (!selected) return Result(std::unexpect, ClassifierError::make(Kind::ModelUnavailable, std::move(selected.error())));
    return ClassifierRoute(std::move(selected->route), std::move(selected->model.model), false);
  };
  if (!selection) return routed(model_routing::resolve_consumer_tier_selection(catalog, config, "mini"));
  if (const auto* group = std::get_if<core::ClassifierGroupRef>(&selection->v)) {
    return routed(model_routing::resolve_consumer_selection(catalog, config, "@modelgroup:" + group->group.as_str()));
  }
  if (const auto* unknown = std::get_if<core::UnknownClassifierRef>(&selection->v)) {
    return Result(std::unexpect,
                  ClassifierError::make(Kind::ModelUnavailable,
                                        "classifier_model selection is an unknown shape (unrecognized key " +
                                            core::debug_quote(unknown->unknown) +
                                            "); this build cannot dispatch through it"));
  }
  const auto& locator = std::get<core::ModelLocator>(selection->v);
  const config::ProviderConfig* entry = config.provider(locator.provider);
  if (!entry) {
    return Result(std::unexpect,
                  ClassifierError::make(Kind::ModelUnavailable, "classifier_model.provider " +
                                                                    core::debug_quote(locator.provider) +
                                                                    " is not a configured provider; cannot synthesize "
                                                                    "classifier"));
  }
  return ClassifierRoute(std::nullopt, synthesize_locator_candidate(locator, *entry, config), true);
}

std::expected<bool, ClassifierError> ClassifierRoute::advance_after_provider_failure(
    const model_routing::ModelRoutingCatalog& catalog, const config::Config& config, const ClassifierError& error) {
  using Kind = ClassifierError::Kind;
  using Result = std::expected<bool, ClassifierError>;
  // Only a group selection has a route to fail over on.
  if (!state_ || error.kind != Kind::ProviderFailed || !error.provider_error) return false;
  const core::SelectionRoutingSnapshotV1& snapshot = state_->snapshot_ref();
  model_routing::TerminalAttemptProvenance provenance;
  provenance.selector = snapshot.current();
  provenance.reason = model_routing::terminal_failure_reason(*error.provider_error);
  provenance.position = snapshot.route.current_position;
  provenance.recovery = model_routing::AttemptRecovery::RetriesExhausted;
  provenance.origin = core::RouteFailureOrigin::Provider;
  auto outcome = state_->record_terminal_failure(std::move(provenance));
  if (!outcome) {
    core::ProviderError refused{core::ProviderError::Other{"classifier_route_failed", outcome.error().display()}};
    return Result(std::unexpect, ClassifierError::provider_failed(std::move(refused)));
  }
  if (outcome->kind != model_routing::RouteAdvanceOutcome::Kind::advanced) return false;
  auto prepared = catalog.prepare_candidate(*state_, config);
  if (!prepared) return Result(std::unexpect, ClassifierError::make(Kind::ModelUnavailable, prepared.error().display()));
  current_ = std::move(prepared->model.model);
  return true;
}

}  // namespace ow::daemon::permissions::classifier
