#include "providers/probe.hpp"

#include <fmt/format.h>

#include "base/text_space.hpp"
#include "config/authored_config.hpp"
#include "config/loader/effective/expand.hpp"
#include "config/loader/substitution.hpp"
#include "core/options/text_quote.hpp"
#include "codex_auth/refresh.hpp"
#include "kimi_auth/refresh.hpp"
#include "providers/factory.hpp"

namespace ow::providers::probe {

namespace {

using ProbeAuth = config::AuthoredProviderAuthConfig;

constexpr std::array<config::ApiType, 8> kMessagesDialects = {
    config::ApiType::Anthropic,        config::ApiType::ZaiMessages,     config::ApiType::MinimaxMessages,
    config::ApiType::DeepseekMessages, config::ApiType::FireworksMessages, config::ApiType::KimiCodeMessages,
    config::ApiType::UmansMessages,    config::ApiType::OllamaMessages};

bool is_custom_kind(const config::AuthoredProviderKind& kind) { return kind.catalog() == nullptr; }

bool blank_url(std::string_view text) { return base::is_unicode_blank(text); }

ProbeError preparation_error(std::string message) { return {ProbeError::Kind::preparation, std::move(message)}; }

}  // namespace

std::string ProbeError::display() const {
  switch (kind) {
    case Kind::unsupported: return "this provider type does not support a list-models probe";
    case Kind::custom_without_url: return "custom providers require a url before probing";
    case Kind::preparation: return message;
    case Kind::listing: return "list-models request failed: " + message;
  }
  return message;
}

bool is_unprobeable(const config::AuthoredProviderInstance& instance) {
  if (instance.test) return true;
  if (instance.protocol == config::ProviderProtocol::CodexResponses || instance.protocol == config::ProviderProtocol::Test)
    return true;
  if (instance.auth && std::holds_alternative<ProbeAuth::KimiCodeDevice>(instance.auth->v)) return true;
  const auto* catalog = instance.kind.catalog();
  return catalog && catalog->name == "codex";
}

std::expected<config::AuthoredProviderInstance, std::string> substitute_instance(config::AuthoredProviderInstance instance,
                                                                                 bool commands_allowed) {
  std::vector<std::string> texts;
  if (instance.url) texts.push_back(*instance.url);
  ProbeAuth::StaticKey* key = instance.auth ? std::get_if<ProbeAuth::StaticKey>(&instance.auth->v) : nullptr;
  if (key) texts.push_back(key->key);
  auto substituted = config::substitute_gated(texts, commands_allowed);
  if (!substituted) return std::unexpected(substituted.error().display());
  std::size_t next = 0;
  if (instance.url && next < substituted->size()) instance.url = (*substituted)[next++];
  if (key) {
    if (next >= substituted->size()) return std::unexpected(std::string("missing substituted static key"));
    key->key = (*substituted)[next];
  }
  return instance;
}

std::expected<config::ProviderConfig, std::string> lower_to_runtime(std::string_view provider,
                                                                    const config::AuthoredProviderInstance& instance) {
  config::AuthoredConfig authored;
  authored.providers.insert_or_assign(std::string(provider), instance);
  const config::EffectiveConfig effective = config::expand_authored_config(authored);
  for (const config::ProviderConfig& runtime : effective.config.providers)
    if (runtime.name == provider) return runtime;
  const std::string prefix = fmt::format("providers.{}", provider);
  for (const config::ConfigDiagnostic& diagnostic : effective.diagnostics)
    if (diagnostic.path.starts_with(prefix)) return std::unexpected(diagnostic.message);
  return std::unexpected(std::string("provider could not be lowered to a runtime adapter"));
}

std::expected<void, std::string> reject_versioned_base_url(const config::ProviderConfig& provider) {
  std::string_view url = provider.url;
  while (url.ends_with('/')) url.remove_suffix(1);
  const bool messages =
      std::find(kMessagesDialects.begin(), kMessagesDialects.end(), provider.api_type) != kMessagesDialects.end();
  if (messages && url.ends_with("/v1"))
    return std::unexpected(fmt::format(
        "url {} must not end in `/v1` or `/v1/`; Anthropic-compatible Messages adapters append `/v1/messages` themselves",
        core::debug_quote(provider.url)));
  if (provider.api_type == config::ApiType::CodexResponses && url.ends_with("/responses"))
    return std::unexpected(fmt::format("url {} must not end in `/responses`; the Codex adapter appends that route",
                                       core::debug_quote(provider.url)));
  return {};
}

rt::Task<std::expected<std::vector<std::string>, ProbeError>> probe_list_models(std::string provider,
                                                                                config::AuthoredProviderInstance instance,
                                                                                bool commands_allowed) {
  using Result = std::expected<std::vector<std::string>, ProbeError>;
  if (is_unprobeable(instance)) co_return Result(std::unexpect, ProbeError{ProbeError::Kind::unsupported, {}});
  if (is_custom_kind(instance.kind) && (!instance.url || blank_url(*instance.url)))
    co_return Result(std::unexpect, ProbeError{ProbeError::Kind::custom_without_url, {}});
  auto substituted = substitute_instance(std::move(instance), commands_allowed);
  if (!substituted) co_return Result(std::unexpect, preparation_error(std::move(substituted.error())));
  auto runtime = lower_to_runtime(provider, *substituted);
  if (!runtime) co_return Result(std::unexpect, preparation_error(std::move(runtime.error())));
  if (auto versioned = reject_versioned_base_url(*runtime); !versioned)
    co_return Result(std::unexpect, preparation_error(std::move(versioned.error())));
  // Account handles without a server and no extra roots: a probe proves what the entry alone
  // can reach.
  const DefaultProviderFactory factory(
      std::make_shared<codex_auth::RefreshManager>(codex_auth::DeviceAuthService{std::nullopt, {}, {}, httpc::Client()}),
      std::make_shared<kimi_auth::KimiRefreshManager>(kimi_auth::KimiDeviceAuthService{std::nullopt, {}, httpc::Client()}),
      std::make_shared<const std::vector<std::string>>());
  auto built = factory.construct(*runtime);
  if (!built) co_return Result(std::unexpect, preparation_error(built.error().display()));
  ProviderHandle handle = std::move(*built);
  auto listing = handle->list_models();
  auto listed = co_await std::move(listing);
  if (!listed) co_return Result(std::unexpect, ProbeError{ProbeError::Kind::listing, listed.error().display()});
  co_return std::move(*listed);
}

}  // namespace ow::providers::probe
