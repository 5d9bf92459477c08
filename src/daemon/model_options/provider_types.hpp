// One row per configured dialect: the provider implementation it builds, whether that provider
// serves tools natively deferred, and whether its input token count already includes cached
// tokens. Tool-loading checks and usage accounting both read this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/effective_config.hpp"
#include "config/provider.hpp"

namespace ow::daemon::model_options {

enum class ToolLoadingClass : std::uint8_t { supported, not_supported, unknown };
enum class AccountingFamily : std::uint8_t { InputIncludesCache, InputExcludesCache };

struct ProviderTypeRow {
  std::string_view provider_type;   // "AnthropicGenericProvider", ...
  ToolLoadingClass tool_loading;
  bool input_includes_cache;
};

const ProviderTypeRow& provider_type_row(config::ApiType api_type);
inline AccountingFamily accounting_family_of(config::ApiType api_type) {
  return provider_type_row(api_type).input_includes_cache ? AccountingFamily::InputIncludesCache
                                                          : AccountingFamily::InputExcludesCache;
}

// The tool-loading class of a model's provider; unknown when the provider is not configured.
ToolLoadingClass tool_loading_class_for_model(const config::Config& config, const config::ModelConfig& model);
// False only for "-nano" model ids (ASCII case-insensitive) on the OpenAI Responses and generic
// or Google Chat Completions providers; a model without a configured provider counts as able.
bool supports_native_deferred(const config::Config& config, const config::ModelConfig& model);
// The family of the model's provider; InputIncludesCache (with a warning) when it is not configured.
AccountingFamily accounting_family_for_model(const config::Config& config, const config::ModelConfig& model);

}  // namespace ow::daemon::model_options
