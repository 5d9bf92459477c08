// Provider entries: the authored `providers` entry with its kind, authentication and dialect,
// and the resolved ProviderConfig the providers read. Dialects have two spellings (authored
// ProviderProtocol, resolved ApiType) and one variant name each; one table holds all three.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/record/decl.hpp"
#include "config/test_provider.hpp"
#include "core/options/auth_profile.hpp"

namespace ow::config {

// The 22 dialects in declaration order, one row each: the variant name (displays and
// diagnostics), the resolved name of ApiType and the authored name of ProviderProtocol.
#define OW_CONFIG_DIALECTS(X) \
  X(Anthropic, "anthropic", "anthropic_messages") \
  X(OpenAi, "openai", "openai_responses") \
  X(OpenAiChatCompletions, "openai_chat_completions", "openai_chat_completions") \
  X(DeepInfraChatCompletions, "deepinfra_chat_completions", "deepinfra_chat_completions") \
  X(XiaomiChatCompletions, "xiaomi_chat_completions", "xiaomi_chat_completions") \
  X(GoogleAiChatCompletions, "google_ai_chat_completions", "google_ai_chat_completions") \
  X(ZaiMessages, "zai_messages", "zai_messages") \
  X(MinimaxMessages, "minimax_messages", "minimax_messages") \
  X(DeepseekMessages, "deepseek_messages", "deepseek_messages") \
  X(FireworksMessages, "fireworks_messages", "fireworks_messages") \
  X(KimiCodeMessages, "kimi_code_messages", "kimi_code_messages") \
  X(UmansMessages, "umans_messages", "umans_messages") \
  X(NeuralwattChatCompletions, "neuralwatt_chat_completions", "neuralwatt_chat_completions") \
  X(MoonshotChatCompletions, "moonshot_chat_completions", "moonshot_chat_completions") \
  X(OpencodeGoChatCompletions, "opencode_go_chat_completions", "opencode_go_chat_completions") \
  X(OpenRouterMessages, "open_router_messages", "open_router_messages") \
  X(QwenCloudChatCompletions, "qwen_cloud_chat_completions", "qwen_cloud_chat_completions") \
  X(MistralChatCompletions, "mistral_chat_completions", "mistral_chat_completions") \
  X(OllamaMessages, "ollama_messages", "ollama_messages") \
  X(CodexResponses, "codex_responses", "codex_responses") \
  X(Copilot, "copilot", "copilot") \
  X(Test, "test", "test")

#define OW_CONFIG_DIALECT_ENUMERATOR(variant, api_type, protocol) variant,
enum class ApiType : std::uint8_t { OW_CONFIG_DIALECTS(OW_CONFIG_DIALECT_ENUMERATOR) };
OW_RL_DECLARE(ApiType);
inline constexpr std::size_t kApiTypeCount = 22;
static_assert(static_cast<std::size_t>(ApiType::Test) + 1 == kApiTypeCount);

// The authored spelling of a dialect; the same values as ApiType.
enum class ProviderProtocol : std::uint8_t { OW_CONFIG_DIALECTS(OW_CONFIG_DIALECT_ENUMERATOR) };
OW_RL_DECLARE(ProviderProtocol);
#undef OW_CONFIG_DIALECT_ENUMERATOR

struct DialectNames {
  std::string_view variant;    // "OpenAi": displays and diagnostics
  std::string_view api_type;   // "openai": the resolved form
  std::string_view protocol;   // "openai_responses": the authored form
};
extern const std::array<DialectNames, kApiTypeCount> kDialectNames;

inline ApiType to_api_type(ProviderProtocol p) { return static_cast<ApiType>(p); }
inline ProviderProtocol to_protocol(ApiType a) { return static_cast<ProviderProtocol>(a); }
std::string_view variant_name(ApiType a);
std::string_view variant_name(ProviderProtocol p);
std::string_view as_str(ApiType a);
std::string_view as_str(ProviderProtocol p);
std::optional<ProviderProtocol> protocol_from_str(std::string_view text);
std::optional<ApiType> api_type_from_str(std::string_view text);
// True only for copilot: forcing a particular tool does not work there.
bool cannot_force_tool_choice(ApiType a);

enum class AuthFormat : std::uint8_t { bearer_token, anthropic_x_api_key, azure_api_key };
OW_RL_DECLARE(AuthFormat);
std::string_view as_str(AuthFormat f);

enum class MessagesCacheControlStrategy : std::uint8_t { provider_managed, anthropic_breakpoints };
OW_RL_DECLARE(MessagesCacheControlStrategy);

struct AuthoredProviderKind {
  struct Catalog {
    std::string name;
    friend bool operator==(const Catalog&, const Catalog&) = default;
  };
  struct CustomAnthropicCompatible {
    friend bool operator==(const CustomAnthropicCompatible&, const CustomAnthropicCompatible&) = default;
  };
  struct CustomOpenAiCompatible {
    friend bool operator==(const CustomOpenAiCompatible&, const CustomOpenAiCompatible&) = default;
  };
  struct CustomOpenAiResponses {
    friend bool operator==(const CustomOpenAiResponses&, const CustomOpenAiResponses&) = default;
  };
  std::variant<Catalog, CustomAnthropicCompatible, CustomOpenAiCompatible, CustomOpenAiResponses> v;
  const Catalog* catalog() const { return std::get_if<Catalog>(&v); }
  friend bool operator==(const AuthoredProviderKind&, const AuthoredProviderKind&) = default;
};
OW_RL_DECLARE(AuthoredProviderKind);

struct AuthoredProviderAuthConfig {
  struct NoAuth {
    friend bool operator==(const NoAuth&, const NoAuth&) = default;
  };
  struct StaticKey {
    std::string key;
    std::optional<AuthFormat> format;
    friend bool operator==(const StaticKey&, const StaticKey&) = default;
  };
  struct CodexDevice {
    core::CodexAuthProfile profile;
    friend bool operator==(const CodexDevice&, const CodexDevice&) = default;
  };
  struct KimiCodeDevice {
    core::KimiCodeAuthProfile profile;
    friend bool operator==(const KimiCodeDevice&, const KimiCodeDevice&) = default;
  };
  struct CopilotCliLogin {
    friend bool operator==(const CopilotCliLogin&, const CopilotCliLogin&) = default;
  };
  std::variant<NoAuth, StaticKey, CodexDevice, KimiCodeDevice, CopilotCliLogin> v;
  friend bool operator==(const AuthoredProviderAuthConfig&, const AuthoredProviderAuthConfig&) = default;
};
OW_RL_DECLARE(AuthoredProviderAuthConfig);

// One `providers` entry. Also readable as a list of its ten values in this order.
struct AuthoredProviderInstance {
  AuthoredProviderKind kind;
  std::optional<bool> enabled;
  std::optional<std::string> url;
  std::optional<AuthoredProviderAuthConfig> auth;
  std::optional<ProviderProtocol> protocol;
  std::optional<TestProviderConfig> test;
  rl::ordered_map<std::string, std::string> headers;
  std::optional<MessagesCacheControlStrategy> cache_control_strategy;
  std::optional<bool> prompt_cache_key;
  std::optional<std::string> tool_name_prefix;
  bool is_enabled() const { return enabled.value_or(true); }
  friend bool operator==(const AuthoredProviderInstance&, const AuthoredProviderInstance&) = default;
};
OW_RL_DECLARE(AuthoredProviderInstance);

// Resolved authentication: the key normalized, the format always set.
struct RuntimeProviderAuthConfig {
  using NoAuth = AuthoredProviderAuthConfig::NoAuth;
  struct StaticKey {
    std::string key;
    AuthFormat format = AuthFormat::bearer_token;
    friend bool operator==(const StaticKey&, const StaticKey&) = default;
  };
  using CodexDevice = AuthoredProviderAuthConfig::CodexDevice;
  using KimiCodeDevice = AuthoredProviderAuthConfig::KimiCodeDevice;
  using CopilotCliLogin = AuthoredProviderAuthConfig::CopilotCliLogin;
  using Variant = std::variant<NoAuth, StaticKey, CodexDevice, KimiCodeDevice, CopilotCliLogin>;
  Variant v;
  friend bool operator==(const RuntimeProviderAuthConfig&, const RuntimeProviderAuthConfig&) = default;
};

// The resolved provider. Written (diagnostics, configuration dump) as RedactedProviderConfig:
// header values and static keys replaced by "<redacted>"; never read back.
struct ProviderConfig {
  std::string name;
  std::string url;
  std::optional<RuntimeProviderAuthConfig> auth;   // absent when a required block was missing
  ApiType api_type = ApiType::OpenAiChatCompletions;
  bool dynamic = false;
  std::optional<TestProviderConfig> test;
  rl::ordered_map<std::string, std::string> headers;
  std::optional<MessagesCacheControlStrategy> cache_control_strategy;
  bool prompt_cache_key = true;
  std::optional<std::string> tool_name_prefix;
  std::optional<std::string> catalog_name;   // a catalog provider's catalog id; not written

  // The key and its format when the authentication is a static key.
  std::optional<std::pair<std::string, AuthFormat>> static_key_auth() const;
  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};
OW_RL_DECLARE(ProviderConfig);

// Unicode white space removed from both ends; every other character kept.
std::string normalize_static_key(std::string_view key);

}  // namespace ow::config
