// A provider's static key on a request: "Authorization: Bearer <key>" or "api-key: <key>", or
// nothing for a provider without credentials. Constructors refuse the x-api-key format for the
// families that use this, so it never reaches here.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "config/provider.hpp"
#include "httpc/client.hpp"

namespace ow::providers::auth {

using StaticKey = std::pair<std::string, config::AuthFormat>;

// The format as messages print it: BearerToken, AnthropicXApiKey, AzureApiKey.
std::string_view auth_format_name(config::AuthFormat format);

void apply_auth_headers(httpc::Request& request, const std::optional<StaticKey>& credential);

}  // namespace ow::providers::auth
