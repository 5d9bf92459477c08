// Which redirect URI an OAuth login of an HTTP MCP server uses, whether a callback URL belongs
// to a configured fixed redirect URI, and whether a callback reports an OAuth error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/mcp_server.hpp"
#include "core/catalog/redirect_url.hpp"
#include "mcp/oauth/error.hpp"

namespace ow::mcp::oauth {

// The configured fixed redirect URI, as written; nothing for the loopback callback.
std::optional<std::string> redirect_policy(const config::McpServerConfig& config);

// True when the callback URL has no userinfo and agrees with the configured URI in scheme,
// host, port (default ports filled in) and path. Query and fragment are not compared.
bool fixed_redirect_uri_matches(std::string_view configured, const core::ParsedUrl& callback);

// The AuthorizationFailed error when the callback's query carries an `error` pair.
std::optional<McpOAuthError> reject_oauth_error_callback(const core::ParsedUrl& callback);

// The query decoded as application/x-www-form-urlencoded pairs, in order.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

// User name or password of an absolute URL text, when it has either.
bool url_has_userinfo(std::string_view href);

}  // namespace ow::mcp::oauth
