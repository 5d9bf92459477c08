// The `authorization` header of a connection to an HTTP MCP server that uses OAuth: the stored
// access token, refreshed first when it has less than 30 seconds left.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/mcp_server.hpp"
#include "mcp/oauth/error.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

// A token with this many seconds left or fewer is refreshed before use.
inline constexpr std::int64_t kRefreshMarginSeconds = 29;

// "Bearer <access token>".
rt::Task<std::expected<std::string, McpOAuthError>> oauth_authorization_header(std::string server,
                                                                              config::McpServerConfig config);

// The value the HTTP transport sends as `authorization` for an `oauth` server, or the text
// "OAuth authorization unavailable: {error}" that ends the header assembly.
rt::Task<std::expected<std::string, std::string>> oauth_authorization_value(std::string server,
                                                                           config::McpServerConfig config);

// Tokens shared under one auth key belong to the server they were issued for: the error when
// `recorded` (the credentials' resource) is missing or names another server than `url`.
std::optional<McpOAuthError> resource_mismatch(const std::optional<std::string>& recorded, std::string_view url);

// Seconds the token has left, when both the lifetime and the receipt time are known.
std::optional<std::int64_t> token_seconds_left(const std::optional<std::int64_t>& expires_in,
                                               const std::optional<std::int64_t>& received_at, std::int64_t now);

}  // namespace ow::mcp::oauth
