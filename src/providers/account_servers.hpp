// What every sign-in to a Codex or Kimi Code account needs before its first request: the
// account server's address from a build setting, in its normalised form, and the HTTPS client
// that trusts the system's roots plus those of SSL_CERT_FILE.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"

namespace ow::providers {

// `missing` when the setting is empty; else the parse failure, or the URL with a bare origin's
// "/" added.
std::expected<std::string, std::string> parse_account_server_url(std::string_view text, std::string_view missing);

// An account server behind a private CA is trusted through SSL_CERT_FILE, whose roots join the
// system's. Only sign-ins pay for reading the bundle.
std::expected<httpc::Client, core::ProviderError> account_login_client();

}  // namespace ow::providers
