#include "cli/configurator/panes/provider_rows.hpp"

#include <array>

#include "config/preset.hpp"
#include "config/provider.hpp"

namespace ow::cli::configurator {
namespace {

using Auth = config::AuthoredProviderAuthConfig;
using Kind = config::AuthoredProviderKind;

constexpr std::array<std::string_view, 20> kCatalogKindIds = {
    "anthropic", "openai",  "deepinfra",  "codex",      "xiaomi",  "zai",          "minimax",
    "deepseek",  "google-ai", "openrouter", "umans",    "neuralwatt", "kimicode", "moonshot",
    "ocgo-c",    "qwencloud", "mistral",  "fireworks",  "ollama-cloud", "copilot"};

constexpr std::string_view kCustomChatLabel = "Custom Chat Completions (OpenAI-compatible)";
constexpr std::string_view kCustomMessagesLabel = "Custom Messages (Anthropic-compatible)";
constexpr std::string_view kCustomResponsesLabel = "Custom Responses (OpenAI-compatible)";

constexpr std::string_view kCodexNotice =
    "Please note: our current understanding is that using OpenAI Codex subscriptions with third-party applications, "
    "such as Ostrawind, is permitted by OpenAI's terms and services; prior art exists with other harnesses. That "
    "understanding could be incorrect or the facts could change at any time. Using them is at your own risk.";
constexpr std::string_view kOpencodeGoNotice =
    "5 Aug 2026: Some Opencode Go models require you to 'Enable models hosted in China' in your settings. They will "
    "emit provider auth errors if this is not checked.";

std::string_view authored_protocol_name(config::ApiType type) {
  return config::kDialectNames[static_cast<std::size_t>(type)].protocol;
}

const config::ProviderConfig* resolved_provider(std::string_view name, const config::EffectiveConfig& effective) {
  for (const config::ProviderConfig& provider : effective.config.providers)
    if (provider.name == name) return &provider;
  return nullptr;
}

const config::CatalogProvider* preset_of(const config::AuthoredProviderInstance& entry) {
  const auto* catalog = entry.kind.catalog();
  return catalog ? config::catalog_by_name(catalog->name) : nullptr;
}

std::string runtime_auth_label(const config::RuntimeProviderAuthConfig& auth) {
  using R = config::RuntimeProviderAuthConfig;
  if (std::holds_alternative<R::NoAuth>(auth.v)) return "no_auth";
  if (const auto* key = std::get_if<R::StaticKey>(&auth.v)) return std::string(config::as_str(key->format));
  if (std::holds_alternative<R::CodexDevice>(auth.v)) return "codex_device";
  if (std::holds_alternative<R::KimiCodeDevice>(auth.v)) return "kimi_code_device";
  return "copilot_cli_login";
}

bool is_test_provider(const config::AuthoredProviderInstance& entry) {
  return entry.test.has_value() || (entry.protocol && *entry.protocol == config::ProviderProtocol::Test);
}

}  // namespace

std::span<const ProviderKindSpec> provider_kinds() {
  static const std::array<ProviderKindSpec, kProviderKindCount> kinds = [] {
    std::array<ProviderKindSpec, kProviderKindCount> out{};
    for (std::size_t i = 0; i < kCatalogKindIds.size(); ++i) {
      const auto* preset = config::catalog_by_name(kCatalogKindIds[i]);
      out[i] = {kCatalogKindIds[i], preset ? preset->label : kCatalogKindIds[i]};
    }
    out[20] = {"custom-openai", kCustomChatLabel};
    out[21] = {"custom-anthropic", kCustomMessagesLabel};
    out[22] = {"custom-openai-responses", kCustomResponsesLabel};
    return out;
  }();
  return kinds;
}

std::string_view provider_kind_label(const config::AuthoredProviderKind& kind) {
  if (const auto* catalog = kind.catalog()) {
    const auto* preset = config::catalog_by_name(catalog->name);
    return preset ? preset->label : std::string_view(catalog->name);
  }
  if (std::holds_alternative<Kind::CustomOpenAiCompatible>(kind.v)) return kCustomChatLabel;
  if (std::holds_alternative<Kind::CustomAnthropicCompatible>(kind.v)) return kCustomMessagesLabel;
  return kCustomResponsesLabel;
}

std::string provider_field_display_value(std::string_view name, std::string_view field,
                                         const config::AuthoredProviderInstance& entry,
                                         const config::EffectiveConfig& effective) {
  if (const auto* provider = resolved_provider(name, effective)) {
    std::string value;
    if (field == "url") value = provider->url;
    if (field == "key" && provider->auth)
      if (const auto* key = std::get_if<config::RuntimeProviderAuthConfig::StaticKey>(&provider->auth->v)) value = key->key;
    if (!value.empty()) return value;
  }
  if (field == "url")
    if (const auto* preset = preset_of(entry); preset && !preset->default_base_url.empty())
      return std::string(preset->default_base_url);
  return "<unset>";
}

std::string provider_protocol_name(std::string_view name, const config::AuthoredProviderInstance& entry,
                                   const config::EffectiveConfig& effective) {
  if (const auto* provider = resolved_provider(name, effective)) return std::string(authored_protocol_name(provider->api_type));
  if (const auto* preset = preset_of(entry)) return std::string(authored_protocol_name(preset->default_protocol));
  return "unknown";
}

std::optional<std::string> provider_auth_label(const config::AuthoredProviderInstance& entry) {
  if (!entry.auth) return std::nullopt;
  const auto& v = entry.auth->v;
  if (std::holds_alternative<Auth::NoAuth>(v)) return "no_auth";
  if (const auto* key = std::get_if<Auth::StaticKey>(&v))
    return std::string(config::as_str(key->format.value_or(config::AuthFormat::bearer_token)));
  if (std::holds_alternative<Auth::CodexDevice>(v)) return "codex_device";
  if (std::holds_alternative<Auth::KimiCodeDevice>(v)) return "kimi_code_device";
  return "copilot_cli_login";
}

std::string preset_auth_label(std::string_view name, const config::AuthoredProviderInstance& entry,
                              const config::EffectiveConfig& effective) {
  if (const auto* provider = resolved_provider(name, effective); provider && provider->auth) return runtime_auth_label(*provider->auth);
  if (const auto* preset = preset_of(entry)) {
    switch (preset->auth_kind) {
      case config::CatalogAuthKind::static_key: return std::string(config::as_str(preset->static_key_format));
      case config::CatalogAuthKind::codex_device: return "codex_device";
      case config::CatalogAuthKind::kimi_code_device: return "kimi_code_device";
      case config::CatalogAuthKind::copilot_cli_login: return "copilot_cli_login";
    }
  }
  return "unknown";
}

bool auth_mode_takes_key(std::string_view label) {
  return label.empty() || label == "bearer_token" || label == "anthropic_x_api_key" || label == "azure_api_key";
}

std::optional<std::string> provider_notice(std::string_view protocol, std::string_view auth) {
  if (protocol == "codex_responses" || auth == "codex_device") return std::string(kCodexNotice);
  if (protocol == "opencode_go_chat_completions") return std::string(kOpencodeGoNotice);
  return std::nullopt;
}

bool provider_probe_eligible(const config::AuthoredProviderInstance& entry) {
  if (entry.enabled == false || entry.test) return false;
  if (entry.protocol) return *entry.protocol != config::ProviderProtocol::Test && *entry.protocol != config::ProviderProtocol::CodexResponses;
  const auto* catalog = entry.kind.catalog();
  return !catalog || (catalog->name != "codex" && !config::provider_is_dynamic(entry.kind));
}

std::vector<ProviderRow> provider_rows(const config::AuthoredConfig& layer, const config::EffectiveConfig& effective) {
  std::vector<ProviderRow> rows;
  for (const auto& [name, entry] : layer.providers) {
    if (is_test_provider(entry)) continue;
    ProviderRow row;
    row.name = name;
    row.group = std::string(provider_kind_label(entry.kind));
    if (entry.url)
      row.url = {*entry.url, false};
    else
      row.url = {provider_field_display_value(name, "url", entry, effective), true};
    const auto* key = entry.auth ? std::get_if<Auth::StaticKey>(&entry.auth->v) : nullptr;
    if (key)
      row.key = {key->key, false};
    else
      row.key = {provider_field_display_value(name, "key", entry, effective), true};
    if (entry.protocol)
      row.protocol = {std::string(authored_protocol_name(config::to_api_type(*entry.protocol))), false};
    else
      row.protocol = {provider_protocol_name(name, entry, effective), true};
    if (auto own = provider_auth_label(entry))
      row.auth = {std::move(*own), false};
    else
      row.auth = {preset_auth_label(name, entry, effective), true};
    row.notice = provider_notice(row.protocol.text, row.auth.text);
    row.custom = entry.kind.catalog() == nullptr;
    row.disabled = entry.enabled == false;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ow::cli::configurator
