#include "config/provider.hpp"

#include "base/utf8.hpp"

namespace ow::config {

const std::array<DialectNames, kApiTypeCount> kDialectNames = {{
    {"Anthropic", "anthropic", "anthropic_messages"},
    {"OpenAi", "openai", "openai_responses"},
    {"OpenAiChatCompletions", "openai_chat_completions", "openai_chat_completions"},
    {"DeepInfraChatCompletions", "deepinfra_chat_completions", "deepinfra_chat_completions"},
    {"XiaomiChatCompletions", "xiaomi_chat_completions", "xiaomi_chat_completions"},
    {"GoogleAiChatCompletions", "google_ai_chat_completions", "google_ai_chat_completions"},
    {"ZaiMessages", "zai_messages", "zai_messages"},
    {"MinimaxMessages", "minimax_messages", "minimax_messages"},
    {"DeepseekMessages", "deepseek_messages", "deepseek_messages"},
    {"FireworksMessages", "fireworks_messages", "fireworks_messages"},
    {"KimiCodeMessages", "kimi_code_messages", "kimi_code_messages"},
    {"UmansMessages", "umans_messages", "umans_messages"},
    {"NeuralwattChatCompletions", "neuralwatt_chat_completions", "neuralwatt_chat_completions"},
    {"MoonshotChatCompletions", "moonshot_chat_completions", "moonshot_chat_completions"},
    {"OpencodeGoChatCompletions", "opencode_go_chat_completions", "opencode_go_chat_completions"},
    {"OpenRouterMessages", "open_router_messages", "open_router_messages"},
    {"QwenCloudChatCompletions", "qwen_cloud_chat_completions", "qwen_cloud_chat_completions"},
    {"MistralChatCompletions", "mistral_chat_completions", "mistral_chat_completions"},
    {"OllamaMessages", "ollama_messages", "ollama_messages"},
    {"CodexResponses", "codex_responses", "codex_responses"},
    {"Copilot", "copilot", "copilot"},
    {"Test", "test", "test"},
}};

std::string_view variant_name(ApiType a) { return kDialectNames[static_cast<std::size_t>(a)].variant; }
std::string_view variant_name(ProviderProtocol p) { return kDialectNames[static_cast<std::size_t>(p)].variant; }
std::string_view as_str(ApiType a) { return kDialectNames[static_cast<std::size_t>(a)].api_type; }
std::string_view as_str(ProviderProtocol p) { return kDialectNames[static_cast<std::size_t>(p)].protocol; }

std::optional<ProviderProtocol> protocol_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kDialectNames.size(); ++i)
    if (kDialectNames[i].protocol == text) return static_cast<ProviderProtocol>(i);
  return std::nullopt;
}

std::optional<ApiType> api_type_from_str(std::string_view text) {
  for (std::size_t i = 0; i < kDialectNames.size(); ++i)
    if (kDialectNames[i].api_type == text) return static_cast<ApiType>(i);
  return std::nullopt;
}

bool cannot_force_tool_choice(ApiType a) { return a == ApiType::Copilot; }

std::string_view as_str(AuthFormat f) {
  switch (f) {
    case AuthFormat::bearer_token: return "bearer_token";
    case AuthFormat::anthropic_x_api_key: return "anthropic_x_api_key";
    case AuthFormat::azure_api_key: return "azure_api_key";
  }
  return "bearer_token";
}

std::optional<std::pair<std::string, AuthFormat>> ProviderConfig::static_key_auth() const {
  if (!auth) return std::nullopt;
  if (const auto* k = std::get_if<RuntimeProviderAuthConfig::StaticKey>(&auth->v)) return std::pair{k->key, k->format};
  return std::nullopt;
}

std::string normalize_static_key(std::string_view key) { return std::string(base::trim_unicode_whitespace(key)); }

}  // namespace ow::config
