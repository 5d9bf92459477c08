#include "providers/auth.hpp"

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

}  // namespace ow::providers::auth
