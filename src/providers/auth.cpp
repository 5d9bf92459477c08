#include "providers/auth.hpp"

#include "providers/provider.hpp"
#include "providers/transport.hpp"

namespace ow::providers::auth {

std::string_view auth_format_name(config::AuthFormat format) {
  switch (format) {
    case config::AuthFormat::bearer_token: return "BearerToken";
    case config::AuthFormat::anthropic_x_api_key: return "AnthropicXApiKey";
    case config::AuthFormat::azure_api_key: return "AzureApiKey";
  }
  return "BearerToken";
}

void apply_auth_headers(httpc::Request& request, const std::optional<StaticKey>& credential) {
  if (!credential) return;
  const auto& [key, format] = *credential;
  switch (format) {
    case config::AuthFormat::bearer_token: transport::set_header(request, "Authorization", std::string("Bearer ").append(key)); break;
    case config::AuthFormat::azure_api_key: transport::set_header(request, "api-key", key); break;
    case config::AuthFormat::anthropic_x_api_key: break;
  }
}

std::expected<std::optional<StaticKey>, core::ProviderError> bearer_or_azure_key(const config::ProviderConfig& config,
                                                                                 std::string_view family) {
  if (!config.auth || std::holds_alternative<config::RuntimeProviderAuthConfig::NoAuth>(config.auth->v))
    return std::optional<StaticKey>();
  auto key = config.static_key_auth();
  if (!key)
    return std::unexpected(other_error("auth_kind_mismatch", std::string(family).append(" requires static_key or no_auth auth")));
  if (key->second == config::AuthFormat::anthropic_x_api_key)
    return std::unexpected(other_error("auth_format_mismatch", std::string(family)
                                                                   .append(" expected BearerToken or AzureApiKey, got ")
                                                                   .append(auth_format_name(key->second))));
  return std::optional<StaticKey>(std::move(*key));
}

std::expected<std::string, core::ProviderError> bearer_vendor_key(const config::ProviderConfig& config,
                                                                  std::string_view display_name) {
  auto key = config.static_key_auth();
  if (!key)
    return std::unexpected(other_error("auth_kind_mismatch", std::string(display_name) + " provider requires static_key auth"));
  if (key->second != config::AuthFormat::bearer_token)
    return std::unexpected(other_error("auth_format_mismatch", std::string(display_name) +
                                                                   " provider expected BearerToken, got " +
                                                                   std::string(auth_format_name(key->second))));
  return std::move(key->first);
}

}  // namespace ow::providers::auth
