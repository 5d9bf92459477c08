#include "daemon/model_options/provider_types.hpp"

#include <array>

#include "base/log/log.hpp"

namespace ow::daemon::model_options {
namespace {

using T = ToolLoadingClass;
constexpr std::string_view kProviderTypesTarget = "ostrawind_daemon::usage";

// Indexed by ApiType.
constexpr std::array<ProviderTypeRow, config::kApiTypeCount> kRows = {{
    {"AnthropicGenericProvider", T::supported, false},            // Anthropic
    {"OpenAiResponsesProvider", T::supported, true},              // OpenAi
    {"ChatCompletionsGenericProvider", T::not_supported, true},   // OpenAiChatCompletions
    {"DeepInfraChatCompletionsProvider", T::not_supported, true},
    {"XiaomiChatCompletionsProvider", T::not_supported, true},
    {"GoogleAiChatCompletionsProvider", T::not_supported, true},
    {"AnthropicZaiProvider", T::supported, false},
    {"AnthropicGenericProvider", T::supported, false},            // MinimaxMessages: the generic provider
    {"AnthropicDeepseekProvider", T::supported, false},
    {"FireworksMessagesProvider", T::supported, false},
    {"AnthropicKimiCodeProvider", T::supported, false},
    {"UmansMessagesProvider", T::supported, false},
    {"NeuralwattChatCompletionsProvider", T::not_supported, true},
    {"MoonshotChatCompletionsProvider", T::not_supported, true},
    {"OpencodeGoChatCompletionsProvider", T::not_supported, true},
    {"OpenRouterMessagesProvider", T::supported, false},
    {"QwenCloudChatCompletionsProvider", T::not_supported, true},
    {"MistralChatCompletionsProvider", T::not_supported, true},
    {"AnthropicOllamaProvider", T::not_supported, false},
    {"CodexResponsesProvider", T::supported, true},
    {"CopilotProvider", T::not_supported, true},
    {"TestProvider", T::unknown, true},
}};

bool ends_with_nano_ascii_lower(std::string_view id) {
  constexpr std::string_view kSuffix = "-nano";
  if (id.size() < kSuffix.size()) return false;
  const std::string_view tail = id.substr(id.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

const ProviderTypeRow& provider_type_row(config::ApiType api_type) { return kRows.at(static_cast<std::size_t>(api_type)); }

ToolLoadingClass tool_loading_class_for_model(const config::Config& config, const config::ModelConfig& model) {
  const config::ProviderConfig* provider = config.provider(model.provider);
  if (provider == nullptr) return ToolLoadingClass::unknown;
  return provider_type_row(provider->api_type).tool_loading;
}

bool supports_native_deferred(const config::Config& config, const config::ModelConfig& model) {
  const config::ProviderConfig* provider = config.provider(model.provider);
  if (provider == nullptr) return true;
  using A = config::ApiType;
  const bool nano_sensitive = provider->api_type == A::OpenAi || provider->api_type == A::OpenAiChatCompletions ||
                              provider->api_type == A::GoogleAiChatCompletions;
  return !(nano_sensitive && ends_with_nano_ascii_lower(model.provider_name));
}

AccountingFamily accounting_family_for_model(const config::Config& config, const config::ModelConfig& model) {
  const config::ProviderConfig* provider = config.provider(model.provider);
  if (provider == nullptr) {
    OW_LOG_WARN(kProviderTypesTarget,
                "Provider not found in config for usage-accounting-family resolution; falling back to InputIncludesCache",
                {"provider", model.provider}, {"model", model.name});
    return AccountingFamily::InputIncludesCache;
  }
  return accounting_family_of(provider->api_type);
}

}  // namespace ow::daemon::model_options
