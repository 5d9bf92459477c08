#include "base/record/define.hpp"
#include "config/provider.hpp"

namespace ow::config {

namespace {

// The written form of a resolved provider: secrets replaced, nothing else changed. The
// resolved types have no writer of their own, so a secret cannot be written by mistake.
struct RedactedAuth {
  RuntimeProviderAuthConfig::Variant v;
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
    r.auth = RedactedAuth{p.auth->v};
    if (auto* key = std::get_if<RuntimeProviderAuthConfig::StaticKey>(&r.auth->v)) key->key = kRedacted;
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
      field<&RuntimeProviderAuthConfig::StaticKey::key>("key"),
      field<&RuntimeProviderAuthConfig::StaticKey::format>("format")),
    alt<2>("codex_device", "CodexDevice", field<&RuntimeProviderAuthConfig::CodexDevice::profile>("profile")),
    alt<3>("kimi_code_device", "KimiCodeDevice", field<&RuntimeProviderAuthConfig::KimiCodeDevice::profile>("profile")),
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

// Leading commas: each row adds one value after the enum's name.
#define OW_CONFIG_API_TYPE_VALUE(variant, api_type, protocol) , value(ApiType::variant, api_type)
#define OW_CONFIG_PROTOCOL_VALUE(variant, api_type, protocol) , value(ProviderProtocol::variant, protocol)

OW_RL_DEFINE(ApiType, string_enum<ApiType>("ApiType" OW_CONFIG_DIALECTS(OW_CONFIG_API_TYPE_VALUE)))

OW_RL_DEFINE(ProviderProtocol,
  string_enum<ProviderProtocol>("ProviderProtocol", doc("API dialect a provider speaks.")
                                    OW_CONFIG_DIALECTS(OW_CONFIG_PROTOCOL_VALUE)))

#undef OW_CONFIG_API_TYPE_VALUE
#undef OW_CONFIG_PROTOCOL_VALUE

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
