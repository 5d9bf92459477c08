#include "mcp/oauth/error.hpp"

#include <fmt/format.h>

#include "core/tool/path_messages.hpp"

namespace ow::mcp::oauth {

std::string AuthError::display() const {
  switch (kind) {
    case Kind::authorization_required: return "OAuth authorization required";
    case Kind::authorization_failed: return "OAuth authorization failed: " + text;
    case Kind::token_exchange_failed: return "OAuth token exchange failed: " + text;
    case Kind::token_refresh_failed: return "OAuth token refresh failed: " + text;
    case Kind::http: return "HTTP error: " + text;
    case Kind::oauth: return "OAuth error: " + text;
    case Kind::metadata: return "Metadata error: " + text;
    case Kind::url: return "URL parse error: " + text;
    case Kind::no_authorization_support: return "No authorization support detected";
    case Kind::internal: return "Internal error: " + text;
    case Kind::invalid_token_type: return "Invalid token type: " + text;
    case Kind::token_expired: return "Token expired";
    case Kind::invalid_scope: return "Invalid scope: " + text;
    case Kind::registration_failed: return "Registration failed: " + text;
    case Kind::insufficient_scope: return "Insufficient scope: " + text;
    case Kind::issuer_mismatch: return fmt::format("Authorization server issuer mismatch: expected {}, received {}", text, second);
    case Kind::missing_issuer: return "Authorization server response missing required issuer: expected " + text;
    case Kind::client_credentials: return "Client credentials error: " + text;
  }
  return text;
}

std::string OAuthResponseDump::display() const {
  return fmt::format("--- OAuth server response ({} from {} {}) ---\n{}", status, method, url, text);
}

std::string McpOAuthError::display() const {
  switch (kind) {
    case Kind::not_configured: return "MCP server " + core::quoted_path(text) + " is not configured for OAuth";
    case Kind::http_only: return "MCP OAuth is only available for HTTP transports";
    case Kind::path: return "MCP OAuth path error: " + text;
    case Kind::io: return "MCP OAuth I/O error: " + text;
    case Kind::json: return "MCP OAuth JSON error: " + text;
    case Kind::url: return "MCP OAuth URL parse error: " + text;
    case Kind::invalid_redirect_url: return "invalid redirect url: " + text;
    case Kind::pasted_redirect_mismatch:
      return fmt::format("pasted redirect URL {} does not match this server's configured fixed redirect URI {}", text, second);
    case Kind::join: return "MCP OAuth task join error: " + text;
    case Kind::auth: return "MCP OAuth auth error: " + auth.display();
    case Kind::auth_with_response:
      return "MCP OAuth auth error: " + auth.display() + "\n\n" + (dump ? dump->display() : std::string());
    case Kind::callback_missing_code_or_state: return "MCP OAuth callback URL did not contain both code and state";
    case Kind::authorization_failed: return "MCP OAuth authorization failed: " + text + second;
    case Kind::callback_cancelled: return "MCP OAuth local callback was cancelled";
    case Kind::message: return "MCP OAuth " + text;
  }
  return text;
}

}  // namespace ow::mcp::oauth
