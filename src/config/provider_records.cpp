#include "base/record/define.hpp"
#include "config/provider.hpp"

namespace ow::config {

namespace {

// The written form of a resolved provider: secrets replaced, nothing else changed.
struct RedactedAuth {
  struct NoAuth {
    friend bool operator==(const NoAuth&, const NoAuth&) = default;
  };
  struct StaticKey {
    std::string key;
    AuthFormat format = AuthFormat::bearer_token;
    friend bool operator==(const StaticKey&, const StaticKey&) = default;
  };
  using CodexDevice = AuthoredProviderAuthConfig::CodexDevice;
  using KimiCodeDevice = AuthoredProviderAuthConfig::KimiCodeDevice;
  struct CopilotCliLogin {
    friend bool operator==(const CopilotCliLogin&, const CopilotCliLogin&) = default;
  };
  std::variant<NoAuth, StaticKey, CodexDevice, KimiCodeDevice, CopilotCliLogin> v;
};
OW_RL_DECLARE(RedactedAuth);

struct RedactedProviderConfig {
  std::string name;
  std::string url;
  std::optional<RedactedAuth> auth;
  ApiType api_type = ApiType::OpenAiChatCompletions;
  bool dynamic = false;
  std::optional<TestProviderConfig> test;
  rl::ordered_map<std::string, std::string> headers;
  std::optional<MessagesCacheControlStrategy> cache_control_strategy;
  bool prompt_cache_key = true;
  std::optional<std::string> tool_name_prefix;
};
OW_RL_DECLARE(RedactedProviderConfig);

constexpr std::string_view kRedacted = "<redacted>";

RedactedProviderConfig redact(const ProviderConfig& p) {
  RedactedProviderConfig r{p.name, p.url, std::nullopt, p.api_type, p.dynamic, p.test, {}, p.cache_control_strategy,
                           p.prompt_cache_key, p.tool_name_prefix};
  for (const auto& [name, value] : p.headers) r.headers.insert_or_assign(name, std::string(kRedacted));
  if (p.auth) {
    r.auth = std::visit(
        [](const auto& a) -> RedactedAuth {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, RuntimeProviderAuthConfig::StaticKey>)
            return {RedactedAuth::StaticKey{std::string(kRedacted), a.format}};
          else if constexpr (std::is_same_v<A, RuntimeProviderAuthConfig::NoAuth>)
            return {RedactedAuth::NoAuth{}};
          else if constexpr (std::is_same_v<A, RuntimeProviderAuthConfig::CopilotCliLogin>)
            return {RedactedAuth::CopilotCliLogin{}};
          else
            return {a};
        },
        p.auth->v);
  }
  return r;
}

class ProviderConfigOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::record; }
  void write(const void* v, rl::Serializer& s) const override {
    const RedactedProviderConfig r = redact(*static_cast<const ProviderConfig*>(v));
    rl::ops_of<RedactedProviderConfig>().write(&r, s);
  }
  void read(void*, rl::JsonNode n, rl::ReadCtx&) const override {
    rl::fail("a resolved provider is written redacted and cannot be read back", n);
  }
  std::string_view schema_name() const override { return "RedactedProviderConfig"; }
  boost::json::value schema(rl::SchemaGen& g) const override { return rl::ops_of<RedactedProviderConfig>().schema(g); }
};

OW_RL_DEFINE(RedactedAuth,
  tagged_union<&RedactedAuth::v>("RedactedAuth",
    alt<0>("no_auth", "NoAuth", unit),
    alt<1>("static_key", "StaticKey",
      field<&RedactedAuth::StaticKey::key>("key"), field<&RedactedAuth::StaticKey::format>("format")),
    alt<2>("codex_device", "CodexDevice", field<&RedactedAuth::CodexDevice::profile>("profile")),
    alt<3>("kimi_code_device", "KimiCodeDevice", field<&RedactedAuth::KimiCodeDevice::profile>("profile")),
    alt<4>("copilot_cli_login", "CopilotCliLogin", unit)))

using RP = RedactedProviderConfig;
OW_RL_DEFINE(RedactedProviderConfig,
  record<RP>("RedactedProviderConfig",
    field<&RP::name>("name"),
    field<&RP::url>("url"),
    field<&RP::auth>("auth"),
    field<&RP::api_type>("api_type"),
    field<&RP::dynamic>("dynamic"),
    field<&RP::test>("test"),
    field<&RP::headers>("headers", skip_if_empty),
    field<&RP::cache_control_strategy>("cache_control_strategy"),
    field<&RP::prompt_cache_key>("prompt_cache_key"),
    field<&RP::tool_name_prefix>("tool_name_prefix")))

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<ProviderConfig>) {
  static const ProviderConfigOps ops;
  return ops;
}

OW_RL_DEFINE(ApiType,
  string_enum<ApiType>("ApiType",
    value(ApiType::Anthropic, "anthropic"), value(ApiType::OpenAi, "openai"),
    value(ApiType::OpenAiChatCompletions, "openai_chat_completions"),
    value(ApiType::DeepInfraChatCompletions, "deepinfra_chat_completions"),
    value(ApiType::XiaomiChatCompletions, "xiaomi_chat_completions"),
    value(ApiType::GoogleAiChatCompletions, "google_ai_chat_completions"),
    value(ApiType::ZaiMessages, "zai_messages"), value(ApiType::MinimaxMessages, "minimax_messages"),
    value(ApiType::DeepseekMessages, "deepseek_messages"), value(ApiType::FireworksMessages, "fireworks_messages"),
    value(ApiType::KimiCodeMessages, "kimi_code_messages"), value(ApiType::UmansMessages, "umans_messages"),
    value(ApiType::NeuralwattChatCompletions, "neuralwatt_chat_completions"),
    value(ApiType::MoonshotChatCompletions, "moonshot_chat_completions"),
    value(ApiType::OpencodeGoChatCompletions, "opencode_go_chat_completions"),
    value(ApiType::OpenRouterMessages, "open_router_messages"),
    value(ApiType::QwenCloudChatCompletions, "qwen_cloud_chat_completions"),
    value(ApiType::MistralChatCompletions, "mistral_chat_completions"),
    value(ApiType::OllamaMessages, "ollama_messages"), value(ApiType::CodexResponses, "codex_responses"),
    value(ApiType::Copilot, "copilot"), value(ApiType::Test, "test")))

OW_RL_DEFINE(ProviderProtocol,
  string_enum<ProviderProtocol>("ProviderProtocol",
    doc("API dialect a provider speaks."),
    value(ProviderProtocol::Anthropic, "anthropic_messages"), value(ProviderProtocol::OpenAi, "openai_responses"),
    value(ProviderProtocol::OpenAiChatCompletions, "openai_chat_completions"),
    value(ProviderProtocol::DeepInfraChatCompletions, "deepinfra_chat_completions"),
    value(ProviderProtocol::XiaomiChatCompletions, "xiaomi_chat_completions"),
    value(ProviderProtocol::GoogleAiChatCompletions, "google_ai_chat_completions"),
    value(ProviderProtocol::ZaiMessages, "zai_messages"), value(ProviderProtocol::MinimaxMessages, "minimax_messages"),
    value(ProviderProtocol::DeepseekMessages, "deepseek_messages"),
    value(ProviderProtocol::FireworksMessages, "fireworks_messages"),
    value(ProviderProtocol::KimiCodeMessages, "kimi_code_messages"),
    value(ProviderProtocol::UmansMessages, "umans_messages"),
    value(ProviderProtocol::NeuralwattChatCompletions, "neuralwatt_chat_completions"),
    value(ProviderProtocol::MoonshotChatCompletions, "moonshot_chat_completions"),
    value(ProviderProtocol::OpencodeGoChatCompletions, "opencode_go_chat_completions"),
    value(ProviderProtocol::OpenRouterMessages, "open_router_messages"),
    value(ProviderProtocol::QwenCloudChatCompletions, "qwen_cloud_chat_completions"),
    value(ProviderProtocol::MistralChatCompletions, "mistral_chat_completions"),
    value(ProviderProtocol::OllamaMessages, "ollama_messages"),
    value(ProviderProtocol::CodexResponses, "codex_responses"), value(ProviderProtocol::Copilot, "copilot"),
    value(ProviderProtocol::Test, "test")))

OW_RL_DEFINE(AuthFormat,
  string_enum<AuthFormat>("AuthFormat",
    doc("Auth-header scheme a provider uses."),
    value(AuthFormat::bearer_token, "bearer_token"), value(AuthFormat::anthropic_x_api_key, "anthropic_x_api_key"),
    value(AuthFormat::azure_api_key, "azure_api_key")))

OW_RL_DEFINE(MessagesCacheControlStrategy,
  string_enum<MessagesCacheControlStrategy>("MessagesCacheControlStrategy",
    value(MessagesCacheControlStrategy::provider_managed, "provider_managed"),
    value(MessagesCacheControlStrategy::anthropic_breakpoints, "anthropic_breakpoints")))

using PK = AuthoredProviderKind;
OW_RL_DEFINE(AuthoredProviderKind,
  tagged_union<&PK::v>("AuthoredProviderKind",
    doc("Provider source: a built-in catalog entry or a custom backend."),
    alt<0>("catalog", "Catalog", field<&PK::Catalog::name>("name")),
    alt<1>("custom_anthropic_compatible", "CustomAnthropicCompatible", unit),
    alt<2>("custom_open_ai_compatible", "CustomOpenAiCompatible", unit),
    alt<3>("custom_open_ai_responses", "CustomOpenAiResponses", unit)))

using PA = AuthoredProviderAuthConfig;
OW_RL_DEFINE(AuthoredProviderAuthConfig,
  tagged_union<&PA::v>("AuthoredProviderAuthConfig",
    doc("How Ostrawind authenticates to a provider."),
    alt<0>("no_auth", "NoAuth", unit),
    alt<1>("static_key", "StaticKey", field<&PA::StaticKey::key>("key"), field<&PA::StaticKey::format>("format")),
    alt<2>("codex_device", "CodexDevice", field<&PA::CodexDevice::profile>("profile")),
    alt<3>("kimi_code_device", "KimiCodeDevice", field<&PA::KimiCodeDevice::profile>("profile")),
    alt<4>("copilot_cli_login", "CopilotCliLogin", unit)))

using PI = AuthoredProviderInstance;
OW_RL_DEFINE(AuthoredProviderInstance,
  record<PI>("AuthoredProviderInstance",
    doc("One provider entry, named by its key in `providers`."),
    field<&PI::kind>("kind"),
    field<&PI::enabled>("enabled", default_absent),
    field<&PI::url>("url", default_absent),
    field<&PI::auth>("auth", default_absent),
    field<&PI::protocol>("protocol", default_absent),
    field<&PI::test>("test", default_absent),
    field<&PI::headers>("headers", skip_if_empty),
    field<&PI::cache_control_strategy>("cache_control_strategy", default_absent),
    field<&PI::prompt_cache_key>("prompt_cache_key", default_absent),
    field<&PI::tool_name_prefix>("tool_name_prefix", default_absent)))

}  // namespace ow::config
