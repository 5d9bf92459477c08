#include "config/provider.hpp"

#include "base/utf8.hpp"

namespace ow::config {

#define OW_CONFIG_DIALECT_NAMES(variant, api_type, protocol) {#variant, api_type, protocol},
const std::array<DialectNames, kApiTypeCount> kDialectNames = {{OW_CONFIG_DIALECTS(OW_CONFIG_DIALECT_NAMES)}};
#undef OW_CONFIG_DIALECT_NAMES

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
