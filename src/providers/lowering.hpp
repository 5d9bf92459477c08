// Request-option lowering: the options the developer assigned to the selected model, checked
// against what a provider route can carry and what the model declares, as typed values for the
// request builders; and the timing policy that overrides the daemon's stream time-outs for slow
// service levels.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/provider.hpp"
#include "core/options/request_option_assignments.hpp"
#include "providers/provider.hpp"

namespace ow::providers::lowering {

enum class Route : std::uint8_t {
  anthropic_messages,
  openai_responses,
  chat_completions_generic,
  codex_responses,
  deepinfra_chat_completions,
  mistral_chat_completions,
  openrouter_messages,
};
std::string_view route_label(Route route);

// Absent options are not sent.
struct LoweredRequestOptions {
  std::optional<core::RequestTimingPolicy> timing_policy;
  std::optional<std::string> speed;
  std::optional<std::string> service_tier;
  std::optional<std::string> data_collection;
  std::optional<std::string> sort;
  std::optional<bool> fail_fast;
  std::optional<bool> zdr;
  std::optional<bool> require_parameters;
  std::optional<bool> allow_fallbacks;
  friend bool operator==(const LoweredRequestOptions&, const LoweredRequestOptions&) = default;
};

struct LoweringError {
  enum class Kind : std::uint8_t { unknown_option, unsupported_option, invalid_value };
  Kind kind = Kind::unknown_option;
  std::string key;
  Route route = Route::anthropic_messages;
  std::string value;   // invalid_value: the value as text ("true"/"false" for booleans)
  std::string display() const;
  friend bool operator==(const LoweringError&, const LoweringError&) = default;
};

// Nothing when the turn forces a named tool. Otherwise the options of the resolved selection in
// key order; the first one the route or the model's declarations refuse ends the lowering.
std::expected<LoweredRequestOptions, LoweringError> lower_request_options(const TurnRequest& request, Route route,
                                                                         config::ApiType api_type);

// other "request_option_lowering" with the error's text.
core::ProviderError lowering_error(const LoweringError& error);

// "openai" and "codex_responses": 720/600/1200 s without retries before the first chunk;
// DeepInfra: what lowering gives (only for the "flex" tier); every other type: none.
std::expected<std::optional<core::RequestTimingPolicy>, core::ProviderError> resolve_request_timing_policy(
    const TurnRequest& request, config::ApiType api_type);

}  // namespace ow::providers::lowering
