// Starting an OAuth authorization of an HTTP MCP server (discovery, the OAuth client, PKCE and
// the pending state, the authorization URL) and completing it from the callback (issuer check,
// code exchange, stored tokens). Completion relies only on what the start wrote to disk.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "config/mcp_server.hpp"
#include "mcp/oauth/error.hpp"
#include "mcp/oauth/manager.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

struct AuthorizationRequest {
  std::string authorization_url;
  std::string redirect_uri;
  friend bool operator==(const AuthorizationRequest&, const AuthorizationRequest&) = default;
};

// The scopes a start asks for: the configured ones as they are, else the challenge, resource or
// advertised scopes, with "offline_access" appended when advertised and not already there.
std::vector<std::string> choose_scopes(const std::vector<std::string>& configured, const AuthorizationManager& manager);

// The dynamic registration body, members in their fixed order.
std::string registration_body(const std::string& redirect_uri, const std::vector<std::string>& scopes);

rt::Task<std::expected<AuthorizationRequest, McpOAuthError>> start_authorization(std::string server,
                                                                               config::McpServerConfig config,
                                                                               std::string redirect_uri);

// Returns access_token_available (true on every success).
rt::Task<std::expected<bool, McpOAuthError>> complete_authorization(std::string server, config::McpServerConfig config,
                                                                    std::string callback_url);
rt::Task<std::expected<bool, McpOAuthError>> complete_authorization_with_code(std::string server,
                                                                              config::McpServerConfig config,
                                                                              std::string code, std::string state,
                                                                              std::optional<std::string> issuer);

// The issuer rule of a callback against what the start recorded; nothing when it passes.
std::optional<AuthError> check_issuer(const std::optional<std::string>& expected, const std::optional<std::string>& received,
                                      bool require_issuer);

}  // namespace ow::mcp::oauth
