// Checks of the effective configuration as a whole, and the per-model rules expansion and the
// daemon's model admission reuse. Validation never fails and never changes the configuration:
// it returns diagnostics in the order its rules run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/effective_config.hpp"

namespace ow::config {

std::vector<ConfigDiagnostic> validate_effective_config(const EffectiveConfig& config);
std::vector<ConfigDiagnostic> validate_expanded_models(const std::vector<ProviderConfig>& providers,
                                                       const rl::ordered_map<std::string, ModelConfig>& models);
std::vector<ConfigDiagnostic> validate_model_for_protocol(std::string_view name, const ModelConfig& model,
                                                          ProviderProtocol protocol);
// Why a discovered model cannot be used with its provider's dialect, if it cannot.
std::optional<std::string> model_unusable_reason(std::string_view name, const ModelConfig& model,
                                                 ProviderProtocol protocol);
// Only a native_deferred model can be refused: without a provider, or on an eager-only dialect.
std::expected<void, ModelAdmissionError> validate_model_admission(const ModelConfig& model,
                                                                   std::optional<ProviderProtocol> protocol);
std::optional<ConfigWarning> startup_validate_tool_loading(const ModelConfig& model, bool serves_deferred_tools);

bool serves_effort_reasoning(ProviderProtocol p);
bool sends_warm_requests(ProviderProtocol p);
bool is_eager_only(ProviderProtocol p);
bool is_anthropic_compatible_messages(ProviderProtocol p);

}  // namespace ow::config
