// The built-in provider catalog: twenty providers with their default URL, dialect and login,
// and their models; the models whose prompt cache is kept warm; and the resolution of a
// provider's authentication from its authored block and the catalog default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/error.hpp"
#include "config/model.hpp"
#include "config/provider.hpp"

namespace ow::config {

enum class CatalogAuthKind : std::uint8_t { static_key, codex_device, kimi_code_device, copilot_cli_login };

struct CatalogReasoning {
  enum class Kind : std::uint8_t { none, effort, thinking };
  Kind kind = Kind::none;
  std::string_view effort_set;   // effort: a named set
  bool can_disable = false;
  ModelReasoningCapability to_model_capability() const;
};

struct CatalogRequestOption {
  std::string_view key;
  std::span<const std::string_view> values;   // empty: a boolean option
  std::span<const std::pair<std::string_view, std::string_view>> value_aliases;
};

// Which option list a catalog model declares beyond its dialect's own.
enum class CatalogOptions : std::uint8_t { none, deepinfra_service_tier, openai_service_tier, mistral_service_tier };

struct CatalogModel {
  std::string_view name;    // the provider's identifier: provider_name
  std::string_view alias;   // the configured name to use instead; empty when none
  ModelVariant variant = ModelVariant::other;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> context_window;
  CatalogReasoning reasoning;
  ModelClass class_ = ModelClass::full;
  std::span<const ModelClass> also_eligible;
  CatalogOptions options = CatalogOptions::none;
  bool supports_vision = false;
  bool forced_tool_choice_supported = true;
  bool flaky_model_containment = false;
  bool native_compaction = false;
  bool flag_f = false;
  std::uint32_t max_tool_batch_size = 8;

  std::string_view effective_name() const { return alias.empty() ? name : alias; }
  std::span<const CatalogRequestOption> request_options() const;
};

struct CatalogProvider {
  std::string_view name;
  std::string_view label;
  std::string_view default_base_url;   // empty when the provider has none
  std::span<const CatalogModel> models;
  CatalogAuthKind auth_kind = CatalogAuthKind::static_key;
  AuthFormat static_key_format = AuthFormat::bearer_token;
  std::string_view key_page;
  std::string_view key_variable;   // empty when none
  ApiType default_protocol = ApiType::OpenAiChatCompletions;
  bool dynamic = false;
};

std::span<const CatalogProvider> catalog_providers();
const CatalogProvider* catalog_by_name(std::string_view name);
bool provider_is_dynamic(const AuthoredProviderKind& kind);
bool provider_is_active_dynamic(const AuthoredProviderInstance& provider);
// 1560 for the thirty warm (provider, effective model name) pairs, nothing otherwise.
std::optional<std::uint32_t> catalog_cache_warming_interval_secs(std::string_view provider, std::string_view model);

// The effective authentication: the authored block, else the catalog's default login (only the
// Copilot CLI login needs no block). A pairing unfit for `api_type` adds an error diagnostic at
// providers.<name>.auth; the authentication is returned all the same.
std::optional<RuntimeProviderAuthConfig> resolve_provider_auth(const std::optional<AuthoredProviderAuthConfig>& authored,
                                                               const CatalogProvider* entry, ApiType api_type,
                                                               std::string_view provider_name,
                                                               std::vector<ConfigDiagnostic>& diagnostics);

}  // namespace ow::config
