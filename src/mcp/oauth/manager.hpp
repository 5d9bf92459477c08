// The authorization manager of one OAuth operation on one HTTP MCP server: metadata discovery,
// the OAuth client, the stored tokens and their refresh. Built afresh for every operation.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "mcp/oauth/error.hpp"
#include "mcp/oauth/http_client.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

inline constexpr std::string_view kDiscoveryProtocolVersion = "2024-11-05";
inline constexpr std::string_view kOAuthLogTarget = "ostrawind::mcp::oauth";

struct AuthorizationMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> response_types_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::optional<std::vector<std::string>> token_endpoint_auth_methods_supported;
  boost::json::object fields;   // the whole document
};
// An authorization-server metadata document; nothing when it lacks the required members.
std::optional<AuthorizationMetadata> parse_authorization_metadata(std::string_view body);

struct OAuthClient {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string authorization_endpoint;
  std::string token_endpoint;
  bool secret_in_body = false;   // client_secret_post rather than HTTP Basic
};

// The http(s) URL may carry a bearer token: https, or http to a loopback host only.
bool bearer_transport_allowed(std::string_view url);
// The protected-resource candidates of a server URL, then the authorization-server candidates
// of a URL (their order is the discovery order).
std::vector<std::string> resource_metadata_candidates(std::string_view base_url);
std::vector<std::string> authorization_server_candidates(std::string_view url);

class AuthorizationManager {
 public:
  AuthorizationManager(std::string base_url, std::shared_ptr<RecordingOAuthHttpClient> http,
                       FileCredentialStore credentials, FileStateStore states);

  const std::string& base_url() const { return base_url_; }
  const FileCredentialStore& credential_store() const { return credentials_; }
  const FileStateStore& state_store() const { return states_; }
  const std::shared_ptr<RecordingOAuthHttpClient>& http() const { return http_; }

  rt::Task<std::expected<AuthorizationMetadata, AuthError>> discover_metadata();
  void set_metadata(AuthorizationMetadata metadata) { metadata_ = std::move(metadata); }
  const std::optional<AuthorizationMetadata>& metadata() const { return metadata_; }
  const std::vector<std::string>& challenge_scopes() const { return challenge_scopes_; }
  const std::vector<std::string>& resource_scopes() const { return resource_scopes_; }

  std::expected<void, AuthError> configure_client(std::string client_id, std::optional<std::string> client_secret,
                                                  std::string redirect_uri, std::vector<std::string> scopes);
  const std::optional<OAuthClient>& client() const { return client_; }

  // Sends the refresh_token grant and saves the new credentials.
  rt::Task<std::expected<CredentialsRecord, AuthError>> refresh_token();

 private:
  struct Probe {
    std::optional<std::string> location;
  };
  rt::Task<Probe> probe(const std::string& url);
  rt::Task<std::optional<AuthorizationMetadata>> fetch_metadata(const std::string& url, const std::string& issuer);
  rt::Task<std::optional<AuthorizationMetadata>> lookup_authorization_server(const std::string& url);
  rt::Task<std::expected<OAuthResponse, std::string>> get(const std::string& url);

  std::string base_url_;
  std::shared_ptr<RecordingOAuthHttpClient> http_;
  FileCredentialStore credentials_;
  FileStateStore states_;
  std::optional<AuthorizationMetadata> metadata_;
  std::vector<std::string> challenge_scopes_;
  std::vector<std::string> resource_scopes_;
  std::optional<OAuthClient> client_;
};

struct BuiltManager {
  std::shared_ptr<AuthorizationManager> manager;
  LogHandle log;
};
std::expected<BuiltManager, McpOAuthError> build_authorization_manager(std::string_view key, std::string_view url);

// The client configuration of the manager from client.json.
struct ClientSettings {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};
ClientSettings to_client_settings(const StoredClientConfig& stored);
StoredClientConfig from_client_settings(const ClientSettings& settings);

}  // namespace ow::mcp::oauth
