#include "providers/outcome.hpp"

#include "config/model.hpp"

namespace ow::providers {

core::ResolvedSelectionV1 resolved_selection_for_turn(const TurnRequest& request) {
  if (request.resolved_selection) return *request.resolved_selection;
  return config::resolve_selection_for_model(request.model, request.reasoning_effort, {});
}

namespace outcome {

namespace {

core::BoundedRequestOptionString bounded(std::string_view text) {
  auto b = core::BoundedRequestOptionString::make(std::string(text));
  return b ? std::move(*b) : *core::BoundedRequestOptionString::make("unknown");
}

std::optional<std::string> requested_value(const core::ResolvedSelectionV1& selection, std::string_view key) {
  auto k = core::RequestOptionKey::from_str(key);
  if (!k) return std::nullopt;
  const core::RequestOptionValue* value = selection.effective_options.map.get(*k);
  if (!value) return std::nullopt;
  if (const auto* b = std::get_if<core::RequestOptionValue::Boolean>(&value->v)) return b->value ? "true" : "false";
  if (const auto* e = std::get_if<core::RequestOptionValue::Enum>(&value->v)) return e->value.as_str();
  return std::get<core::RequestOptionValue::Open>(value->v).value.as_str();
}

core::NormalizedInterpretation interpret(std::optional<std::string> requested, std::string_view served) {
  using K = core::NormalizedInterpretationKnown;
  const bool premium = requested == "fast" || requested == "priority" || requested == "auto";
  if (served == "fast" || served == "priority") return {premium ? K::Equivalent : K::Upgraded};
  if (served != "standard" && served != "default") return core::normalized_interpretation(bounded(served));
  if (requested == "auto") return {K::Equivalent};
  return {premium ? K::Downgraded : K::Equivalent};
}

}  // namespace

std::optional<core::InferenceOutcomeV1> terminal_outcome(const core::ResolvedSelectionV1& selection,
                                                         core::InferenceCompletionStatus status,
                                                         std::string_view option_key,
                                                         std::optional<std::string_view> served) {
  core::BoundedRawProviderValueMap raw;
  core::NormalizedInterpretation interpretation;
  if (served) {
    if (!raw.insert(bounded(option_key), bounded(*served))) return std::nullopt;
    const core::BoundedRequestOptionString value = bounded(*served);
    interpretation = interpret(requested_value(selection, option_key), value.as_str());
  } else {
    status = core::InferenceCompletionStatus{core::InferenceCompletionStatusKnown::Unreported};
    interpretation = core::normalized_interpretation(bounded("unreported"));
  }
  auto made = core::InferenceOutcomeV1::make(selection, std::move(status), std::move(raw), std::move(interpretation));
  if (!made) return std::nullopt;
  return std::move(*made);
}

}  // namespace outcome
}  // namespace ow::providers
