#include "config/preset.hpp"

#include <algorithm>

#include "config/inference.hpp"

namespace ow::config {

namespace {

using Alias = std::pair<std::string_view, std::string_view>;
constexpr std::string_view kDeepInfraTiers[] = {"default", "priority", "flex"};
constexpr std::string_view kOpenAiTiers[] = {"priority"};
constexpr Alias kOpenAiTierAliases[] = {{"fast", "priority"}};
constexpr std::string_view kMistralTiers[] = {"auto", "standard_only"};
constexpr CatalogRequestOption kDeepInfraOptions[] = {{"service_tier", kDeepInfraTiers, {}}};
constexpr CatalogRequestOption kOpenAiOptions[] = {{"service_tier", kOpenAiTiers, kOpenAiTierAliases}};
constexpr CatalogRequestOption kMistralOptions[] = {{"service_tier", kMistralTiers, {}}};

constexpr std::string_view kWarmOpenAi[] = {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-6-astra", "gpt-6-sol",
                                            "gpt-6-luna",  "gpt-6.1-sol",   "gpt-6.1-terra", "gpt-6.2-astra", "gpt-6.2-sol"};
constexpr std::string_view kWarmCodex[] = {
    "gpt-5.6-sol",   "gpt-5.6-sol-1m",   "gpt-5.6-terra", "gpt-5.6-terra-1m", "gpt-5.6-luna",    "gpt-5.6-luna-1m",
    "gpt-6-astra",   "gpt-6-astra-1m",   "gpt-6-sol",     "gpt-6-sol-1m",     "gpt-6-luna",      "gpt-6-luna-1m",
    "gpt-6.1-sol",   "gpt-6.1-sol-1m",   "gpt-6.1-terra", "gpt-6.1-terra-1m", "gpt-6.2-astra",   "gpt-6.2-astra-1m",
    "gpt-6.2-sol",   "gpt-6.2-sol-1m"};
constexpr std::uint32_t kWarmIntervalSecs = 1560;

// Which authentications each dialect can carry (every one suits the test dialect).
bool auth_suits(const RuntimeProviderAuthConfig& auth, ApiType t) {
  if (t == ApiType::Test) return true;
  using A = RuntimeProviderAuthConfig;
  if (std::holds_alternative<A::NoAuth>(auth.v)) return t == ApiType::OpenAi || t == ApiType::OpenAiChatCompletions;
  if (const auto* k = std::get_if<A::StaticKey>(&auth.v)) {
    switch (k->format) {
      case AuthFormat::bearer_token: return t != ApiType::CodexResponses && t != ApiType::Copilot;
      case AuthFormat::anthropic_x_api_key: return t == ApiType::Anthropic || t == ApiType::UmansMessages;
      case AuthFormat::azure_api_key: return t == ApiType::OpenAi || t == ApiType::OpenAiChatCompletions;
    }
  }
  if (std::holds_alternative<A::CodexDevice>(auth.v)) return t == ApiType::CodexResponses;
  if (std::holds_alternative<A::KimiCodeDevice>(auth.v)) return t == ApiType::KimiCodeMessages;
  return t == ApiType::Copilot;
}

}  // namespace

ModelReasoningCapability CatalogReasoning::to_model_capability() const {
  using C = ModelReasoningCapability;
  switch (kind) {
    case Kind::none: return {C::NoReasoning{}};
    case Kind::thinking: return {C::Thinking{can_disable}};
    case Kind::effort: {
      C::Effort e;
      e.effort_set = std::string(effort_set);
      e.can_disable = can_disable;
      if (const ReasoningEffortSet* set = reasoning_effort_set(effort_set)) {
        e.levels.assign(set->levels.begin(), set->levels.end());
        e.default_level = std::string(set->default_level);
      }
      return {std::move(e)};
    }
  }
  return {C::NoReasoning{}};
}

std::span<const CatalogRequestOption> CatalogModel::request_options() const {
  switch (options) {
    case CatalogOptions::none: return {};
    case CatalogOptions::deepinfra_service_tier: return kDeepInfraOptions;
    case CatalogOptions::openai_service_tier: return kOpenAiOptions;
    case CatalogOptions::mistral_service_tier: return kMistralOptions;
  }
  return {};
}

const CatalogProvider* catalog_by_name(std::string_view name) {
  for (const auto& p : catalog_providers())
    if (p.name == name) return &p;
  return nullptr;
}

bool provider_is_dynamic(const AuthoredProviderKind& kind) {
  const auto* catalog = kind.catalog();
  if (!catalog) return false;
  const CatalogProvider* entry = catalog_by_name(catalog->name);
  return entry && entry->dynamic;
}

bool provider_is_active_dynamic(const AuthoredProviderInstance& provider) {
  return provider_is_dynamic(provider.kind) && provider.is_enabled();
}

std::optional<std::uint32_t> catalog_cache_warming_interval_secs(std::string_view provider, std::string_view model) {
  std::span<const std::string_view> models;
  if (provider == "openai") models = kWarmOpenAi;
  if (provider == "codex") models = kWarmCodex;
  if (std::ranges::find(models, model) != models.end()) return kWarmIntervalSecs;
  return std::nullopt;
}

std::optional<RuntimeProviderAuthConfig> resolve_provider_auth(const std::optional<AuthoredProviderAuthConfig>& authored,
                                                               const CatalogProvider* entry, ApiType api_type,
                                                               std::string_view provider_name,
                                                               std::vector<ConfigDiagnostic>& diagnostics) {
  using A = AuthoredProviderAuthConfig;
  using R = RuntimeProviderAuthConfig;
  std::optional<R> resolved;
  if (!authored) {
    if (entry && entry->auth_kind == CatalogAuthKind::copilot_cli_login) resolved = R{R::CopilotCliLogin{}};
  } else if (const auto* key = std::get_if<A::StaticKey>(&authored->v)) {
    AuthFormat format = AuthFormat::bearer_token;
    if (key->format) {
      format = *key->format;
    } else if (entry && entry->auth_kind == CatalogAuthKind::static_key) {
      format = entry->static_key_format;
    }
    resolved = R{R::StaticKey{normalize_static_key(key->key), format}};
  } else {
    resolved = std::visit(
        [](const auto& a) -> R {
          if constexpr (std::is_same_v<std::decay_t<decltype(a)>, A::StaticKey>)
            return {};
          else
            return R{a};
        },
        authored->v);
  }
  if (resolved && !auth_suits(*resolved, api_type))
    diagnostics.push_back(ConfigDiagnostic::make("providers." + std::string(provider_name) + ".auth",
                                                 "auth configuration is not valid for api_type " +
                                                     std::string(variant_name(api_type))));
  return resolved;
}

}  // namespace ow::config
