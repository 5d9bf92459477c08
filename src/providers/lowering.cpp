#include "providers/lowering.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "config/request_options.hpp"

namespace ow::providers::lowering {

namespace {

using core::RequestOptionValue;

constexpr std::array<std::string_view, 7> kLabels = {
    "anthropic_messages",         "openai_responses",         "chat_completions_generic", "codex_responses",
    "deepinfra_chat_completions", "mistral_chat_completions", "openrouter_messages",
};

bool route_accepts(Route route, std::string_view key) {
  auto in = [&](std::initializer_list<std::string_view> keys) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  switch (route) {
    case Route::anthropic_messages: return key == "speed";
    case Route::openai_responses:
    case Route::codex_responses:
    case Route::mistral_chat_completions: return key == "service_tier";
    case Route::chat_completions_generic: return false;
    case Route::deepinfra_chat_completions: return in({"service_tier", "fail_fast"});
    case Route::openrouter_messages:
      return in({"data_collection", "zdr", "require_parameters", "allow_fallbacks", "sort", "service_tier"});
  }
  return false;
}

// The slow-tier policy: two idle waits, then the stream's maximum lifetime; no retry before the first chunk.
core::RequestTimingPolicy slow_tier_policy() { return core::RequestTimingPolicy{720, 600, 1200, false}; }

const std::string* text_of(const RequestOptionValue& value) {
  if (const auto* e = std::get_if<RequestOptionValue::Enum>(&value.v)) return &e->value.as_str();
  if (const auto* o = std::get_if<RequestOptionValue::Open>(&value.v)) return &o->value.as_str();
  return nullptr;
}

std::string value_text(const RequestOptionValue& value) {
  if (const auto* b = std::get_if<RequestOptionValue::Boolean>(&value.v)) return b->value ? "true" : "false";
  return *text_of(value);
}

}  // namespace

std::string_view route_label(Route route) { return kLabels[static_cast<std::size_t>(route)]; }

std::string LoweringError::display() const {
  switch (kind) {
    case Kind::unknown_option: return fmt::format("unknown request option {} for route {}", key, route_label(route));
    case Kind::unsupported_option: return fmt::format("unsupported request option {} for route {}", key, route_label(route));
    case Kind::invalid_value:
      return fmt::format("invalid value for request option {} on route {}: {}", key, route_label(route), value);
  }
  return {};
}

std::expected<LoweredRequestOptions, LoweringError> lower_request_options(const TurnRequest& request, Route route,
                                                                         config::ApiType api_type) {
  using Kind = LoweringError::Kind;
  LoweredRequestOptions lowered;
  if (request.tool_choice && std::holds_alternative<core::ToolChoice::Tool>(request.tool_choice->v)) return lowered;
  std::optional<std::string_view> catalog;
  if (request.catalog_model_name) catalog = *request.catalog_model_name;
  const config::RequestOptionCapabilitySet capabilities = config::request_option_capabilities(api_type, catalog, request.model);
  if (!request.resolved_selection) return lowered;
  for (const auto& entry : request.resolved_selection->effective_options.map) {
    const std::string& key = entry.first.as_str();
    const RequestOptionValue& value = entry.second;
    auto fail = [&](Kind kind) { return std::unexpected(LoweringError{kind, key, route, value_text(value)}); };
    const core::RequestOptionDeclaration* declared = capabilities.get(key);
    if (!route_accepts(route, key)) {
      const bool well_known = key == "speed" || key == "service_tier" || key == "fail_fast";
      return fail(well_known || declared ? Kind::unsupported_option : Kind::unknown_option);
    }
    if (!declared) return fail(Kind::unsupported_option);
    const std::string* text = text_of(value);
    if (declared->value_kind == core::RequestOptionValueKind::Enum) {
      const bool accepted = text && std::any_of(declared->accepted_values.begin(), declared->accepted_values.end(),
                                                [&](const auto& v) { return v.as_str() == *text; });
      if (!accepted) return fail(Kind::invalid_value);
    } else if (text) {
      return fail(Kind::invalid_value);
    }
    const auto* flag = std::get_if<RequestOptionValue::Boolean>(&value.v);
    if (key == "speed" || key == "service_tier" || key == "data_collection" || key == "sort") {
      if (!text) return fail(Kind::invalid_value);
      std::optional<std::string>& slot = key == "speed"          ? lowered.speed
                                         : key == "service_tier" ? lowered.service_tier
                                         : key == "sort"         ? lowered.sort
                                                                 : lowered.data_collection;
      slot = *text;
    } else {
      if (!flag) return fail(Kind::invalid_value);
      std::optional<bool>& slot = key == "fail_fast"            ? lowered.fail_fast
                                  : key == "zdr"                ? lowered.zdr
                                  : key == "require_parameters" ? lowered.require_parameters
                                                                : lowered.allow_fallbacks;
      slot = flag->value;
    }
  }
  if (route == Route::deepinfra_chat_completions && lowered.service_tier == "flex") lowered.timing_policy = slow_tier_policy();
  return lowered;
}

core::ProviderError lowering_error(const LoweringError& error) { return other_error("request_option_lowering", error.display()); }

std::expected<std::optional<core::RequestTimingPolicy>, core::ProviderError> resolve_request_timing_policy(
    const TurnRequest& request, config::ApiType api_type) {
  using Result = std::expected<std::optional<core::RequestTimingPolicy>, core::ProviderError>;
  switch (api_type) {
    case config::ApiType::OpenAi:
    case config::ApiType::CodexResponses: return slow_tier_policy();
    case config::ApiType::DeepInfraChatCompletions: {
      auto lowered = lower_request_options(request, Route::deepinfra_chat_completions, api_type);
      if (!lowered) return Result(std::unexpect, lowering_error(lowered.error()));
      return lowered->timing_policy;
    }
    default: return std::nullopt;
  }
}

}  // namespace ow::providers::lowering
