#include "daemon/permissions/classifier/route.hpp"

#include <variant>

#include "config/model_groups.hpp"
#include "core/options/text_quote.hpp"

namespace ow::daemon::permissions::classifier {

namespace {

constexpr std::string_view kMissingMini =
    "classifier resolution requires default_model:mini to resolve to a configured model; this is a defense-in-depth "
    "error \u2014 the load-time validator is supposed to enforce it";

// A route member names a model key, optionally followed by "(effort)" and "[options]".
std::string_view model_key_of(std::string_view selector) {
  const std::size_t end = selector.find_first_of("([");
  return end == std::string_view::npos ? selector : selector.substr(0, end);
}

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

std::expected<ConsumerRoute, std::string> ConfiguredRoutingCatalog::route_of(const core::ResolvedRouteV1& route) const {
  std::vector<std::string> selectors;
  for (const auto& candidate : route.candidates) selectors.push_back(candidate.selector);
  auto state = core::SelectionRoutingSnapshotV1::make_at_position(route.target, std::move(selectors), 0,
                                                                  route.current_position);
  if (!state) return std::unexpected(state.error().display());
  auto candidate = prepare_candidate(*state);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return ConsumerRoute{std::move(*state), std::move(*candidate)};
}

std::expected<ConsumerRoute, std::string> ConfiguredRoutingCatalog::resolve_consumer_tier_selection(
    config::ModelClass tier) const {
  std::string_view root = config::kTierRootMini;
  const config::TierDefault* fallback = &config_->mini;
  if (tier == config::ModelClass::full) root = config::kTierRootFull, fallback = &config_->full;
  if (tier == config::ModelClass::nano) root = config::kTierRootNano, fallback = &config_->nano;
  for (const auto& [name, route] : config_->model_group_routes) {
    if (name.as_str() == root) return route_of(route);
  }
  if (!fallback->model || config_->config.models.find(*fallback->model) == config_->config.models.end()) {
    return std::unexpected(std::string(kMissingMini));
  }
  auto route = core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Concrete{*fallback->model}},
                                           {*fallback->model}, 0);
  if (!route) return std::unexpected(route.error().display());
  return route_of(*route);
}

std::expected<ConsumerRoute, std::string> ConfiguredRoutingCatalog::resolve_consumer_selection(
    std::string_view selector) const {
  if (auto group = config::parse_group_reference(selector)) {
    for (const auto& [name, route] : config_->model_group_routes) {
      if (name.as_str() == *group) return route_of(route);
    }
    return std::unexpected("model group " + core::debug_quote(*group) + " has no usable route");
  }
  auto route = core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Concrete{std::string(selector)}},
                                           {std::string(selector)}, 0);
  if (!route) return std::unexpected(route.error().display());
  return route_of(*route);
}

std::expected<config::ModelConfig, std::string> ConfiguredRoutingCatalog::prepare_candidate(
    const core::SelectionRoutingSnapshotV1& state) const {
  if (state.route.current_position >= state.route.candidates.size()) {
    return std::unexpected(std::string("route has no current candidate"));
  }
  const std::string& selector = state.current();
  const std::string_view key = model_key_of(selector);
  const auto it = config_->config.models.find(key);
  if (it == config_->config.models.end()) {
    return std::unexpected("route candidate " + core::debug_quote(selector) + " is not a configured model");
  }
  return it->second;
}

TerminalFailureOutcome record_terminal_failure(core::SelectionRoutingSnapshotV1& state,
                                               const TerminalFailureRecord& record) {
  using Kind = TerminalFailureOutcome::Kind;
  if (record.generation != state.generation) {
    return {Kind::Refused, "stale route failure record: generation " + std::to_string(record.generation) +
                               ", route at generation " + std::to_string(state.generation)};
  }
  if (state.route.current_position >= state.route.candidates.size() || record.candidate_label != state.current()) {
    return {Kind::Refused, "route failure record names " + core::debug_quote(record.candidate_label) +
                               ", which is not the current candidate"};
  }
  if (!record.terminal) return {Kind::NotApplicable, {}};
  const auto outcome = state.record_failure(core::RouteFailureOrigin::Provider, record.reason);
  switch (outcome.kind) {
    case core::RouteFailureOutcome::Kind::Advanced: return {Kind::Advanced, {}};
    case core::RouteFailureOutcome::Kind::Exhausted: return {Kind::Exhausted, {}};
    case core::RouteFailureOutcome::Kind::NotEligible: break;
  }
  return {Kind::NotApplicable, {}};
}

std::string terminal_failure_reason(const core::ProviderError& error) {
  struct Reason {
    std::string operator()(const core::ProviderError::RateLimited&) const { return "rate_limited"; }
    std::string operator()(const core::ProviderError::AuthFailed&) const { return "auth_failed"; }
    std::string operator()(const core::ProviderError::LoginRequired&) const { return "login_required"; }
    std::string operator()(const core::ProviderError::ModelNotFound&) const { return "model_not_found"; }
    std::string operator()(const core::ProviderError::AccountModelMismatch&) const { return "account_model_mismatch"; }
    std::string operator()(const core::ProviderError::ContextTooLarge&) const { return "context_too_large"; }
    std::string operator()(const core::ProviderError::InstructionsTooLarge&) const { return "instructions_too_large"; }
    std::string operator()(const core::ProviderError::Transport&) const { return "transport"; }
    std::string operator()(const core::ProviderError::ProtocolMalformed&) const { return "protocol_malformed"; }
    std::string operator()(const core::ProviderError::Canceled&) const { return "canceled"; }
    std::string operator()(const core::ProviderError::IterationCapReached&) const { return "iteration_cap_reached"; }
    std::string operator()(const core::ProviderError::Other& e) const { return e.code; }
  };
  return std::visit(Reason{}, error.v);
}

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
    const ClassifierRoutingCatalog& catalog) {
  using Kind = ClassifierError::Kind;
  using Result = std::expected<ClassifierRoute, ClassifierError>;
  auto routed = [](std::expected<ConsumerRoute, std::string> route) -> Result {
    if (!route) return Result(std::unexpect, ClassifierError::make(Kind::ModelUnavailable, std::move(route.error())));
    return ClassifierRoute(std::move(route->state), std::move(route->candidate));
  };
  if (!selection) return routed(catalog.resolve_consumer_tier_selection(config::ModelClass::mini));
  if (const auto* group = std::get_if<core::ClassifierGroupRef>(&selection->v)) {
    return routed(catalog.resolve_consumer_selection("@modelgroup:" + group->group.as_str()));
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
  return ClassifierRoute(std::nullopt, synthesize_locator_candidate(locator, *entry, config));
}

std::expected<bool, ClassifierError> ClassifierRoute::advance_after_provider_failure(
    const ClassifierRoutingCatalog& catalog, const config::Config&, const ClassifierError& error) {
  using Kind = ClassifierError::Kind;
  using Result = std::expected<bool, ClassifierError>;
  if (!state_ || error.kind != Kind::ProviderFailed || !error.provider_error) return false;
  TerminalFailureRecord record;
  record.candidate_label = state_->route.current_position < state_->route.candidates.size() ? state_->current() : "";
  record.reason = terminal_failure_reason(*error.provider_error);
  record.generation = state_->generation;
  record.terminal = true;
  const auto outcome = record_terminal_failure(*state_, record);
  switch (outcome.kind) {
    case TerminalFailureOutcome::Kind::Refused: {
      core::ProviderError refused{core::ProviderError::Other{"classifier_route_failed", outcome.refusal}};
      return Result(std::unexpect, ClassifierError::provider_failed(std::move(refused)));
    }
    case TerminalFailureOutcome::Kind::Advanced: {
      auto prepared = catalog.prepare_candidate(*state_);
      if (!prepared) return Result(std::unexpect, ClassifierError::make(Kind::ModelUnavailable, std::move(prepared.error())));
      current_ = std::move(*prepared);
      return true;
    }
    case TerminalFailureOutcome::Kind::Exhausted:
    case TerminalFailureOutcome::Kind::NotApplicable: break;
  }
  return false;
}

}  // namespace ow::daemon::permissions::classifier
