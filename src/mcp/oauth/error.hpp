// The error of every OAuth operation on MCP servers, and the authorization manager's errors
// that it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ow::mcp::oauth {

struct AuthError {
  enum class Kind : std::uint8_t {
    authorization_required,
    authorization_failed,
    token_exchange_failed,
    token_refresh_failed,
    http,
    oauth,
    metadata,
    url,
    no_authorization_support,
    internal,
    invalid_token_type,
    token_expired,
    invalid_scope,
    registration_failed,
    insufficient_scope,
    issuer_mismatch,
    missing_issuer,
    client_credentials,
  };
  Kind kind = Kind::internal;
  std::string text;    // the payload; the expected issuer for the issuer kinds
  std::string second;  // received issuer, upgrade URL

  static AuthError of(Kind kind, std::string text = {}) { return AuthError{kind, std::move(text), {}}; }
  std::string display() const;
  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The rendered answer of an authorization server, attached to a failing step.
struct OAuthResponseDump {
  std::string method;
  std::string url;
  std::string text;
  std::uint16_t status = 0;
  std::string display() const;
  friend bool operator==(const OAuthResponseDump&, const OAuthResponseDump&) = default;
};

struct McpOAuthError {
  enum class Kind : std::uint8_t {
    not_configured,
    http_only,
    path,
    io,
    json,
    url,
    invalid_redirect_url,
    pasted_redirect_mismatch,
    join,
    auth,
    auth_with_response,
    callback_missing_code_or_state,
    authorization_failed,
    callback_cancelled,
    message,
  };
  Kind kind = Kind::message;
  std::string text;    // the payload's display text (server name, error text, ...)
  std::string second;  // the second payload where a variant has two
  AuthError auth;      // auth, auth_with_response
  std::optional<OAuthResponseDump> dump;

  static McpOAuthError of(Kind kind, std::string text = {}) {
    McpOAuthError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  static McpOAuthError message(std::string text) { return of(Kind::message, std::move(text)); }
  static McpOAuthError io(std::string text) { return of(Kind::io, std::move(text)); }
  static McpOAuthError from_auth(AuthError error) {
    McpOAuthError e;
    e.kind = Kind::auth;
    e.auth = std::move(error);
    return e;
  }
  std::string display() const;
  friend bool operator==(const McpOAuthError&, const McpOAuthError&) = default;
};

}  // namespace ow::mcp::oauth
