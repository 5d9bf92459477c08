// A provider's static key on a request: "Authorization: Bearer <key>" or "api-key: <key>", or
// nothing for a provider without credentials. Constructors refuse the x-api-key format for the
// families that use this, so it never reaches here.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "config/provider.hpp"
#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"

namespace ow::providers::auth {

using StaticKey = std::pair<std::string, config::AuthFormat>;

// The format as messages print it: BearerToken, AnthropicXApiKey, AzureApiKey.
std::string_view auth_format_name(config::AuthFormat format);

void apply_auth_headers(httpc::Request& request, const std::optional<StaticKey>& credential);

// The credential of a family that takes no authentication or a static key in the BearerToken or
// AzureApiKey format: other "auth_kind_mismatch" ("{family} requires static_key or no_auth auth")
// or "auth_format_mismatch" ("{family} expected BearerToken or AzureApiKey, got {format}").
std::expected<std::optional<StaticKey>, core::ProviderError> bearer_or_azure_key(const config::ProviderConfig& config,
                                                                                 std::string_view family);

// The key of a vendor that takes bearer keys only: other "auth_kind_mismatch" ("{name} provider
// requires static_key auth") without a static key, "auth_format_mismatch" ("{name} provider
// expected BearerToken, got {format}") for any other format.
std::expected<std::string, core::ProviderError> bearer_vendor_key(const config::ProviderConfig& config,
                                                                  std::string_view display_name);

}  // namespace ow::providers::auth
