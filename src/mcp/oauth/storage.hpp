// The OAuth files of an HTTP MCP server (client.json, credentials.json, states.json) in its
// private directory, the per-server OAuth settings taken from the configuration, and the
// process-wide lock per auth key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"
#include "config/mcp_server.hpp"
#include "mcp/oauth/error.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

inline constexpr std::string_view kClientFile = "client.json";
inline constexpr std::string_view kCredentialsFile = "credentials.json";
inline constexpr std::string_view kStatesFile = "states.json";

// client.json
struct StoredClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  friend bool operator==(const StoredClientConfig&, const StoredClientConfig&) = default;
};
OW_RL_DECLARE(StoredClientConfig);

// credentials.json. `token_response` is the token endpoint's JSON object as received (or null);
// `resource` is the normalised URL of the server the tokens were issued for.
struct CredentialsRecord {
  std::string client_id;
  rl::Json token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::int64_t> token_received_at;
  std::optional<std::string> resource;
  friend bool operator==(const CredentialsRecord&, const CredentialsRecord&) = default;
};
OW_RL_DECLARE(CredentialsRecord);

// One pending authorization of states.json.
struct AuthorizationStateRecord {
  std::string pkce_verifier;
  std::string csrf_token;
  std::optional<std::string> expected_issuer;
  bool require_issuer = false;
  std::int64_t created_at = 0;
  friend bool operator==(const AuthorizationStateRecord&, const AuthorizationStateRecord&) = default;
};
OW_RL_DECLARE(AuthorizationStateRecord);

using StatesMap = std::map<std::string, AuthorizationStateRecord>;

// ---- per-server settings ----
std::string effective_auth_key_name(std::string_view server, const config::McpServerConfig& config);
struct RemoteOAuthConfig {
  const std::string* url = nullptr;
  const config::McpRemoteAuthConfig::OAuth* oauth = nullptr;
};
std::expected<RemoteOAuthConfig, McpOAuthError> remote_oauth_config(std::string_view server,
                                                                    const config::McpServerConfig& config);
bool is_oauth_http(const config::McpServerConfig& config);

// ---- directories and files ----
std::expected<void, McpOAuthError> validate_auth_key_name(std::string_view key);
std::expected<std::filesystem::path, McpOAuthError> server_dir(std::string_view key);
std::expected<std::filesystem::path, McpOAuthError> server_dir_fallback(std::string_view key);
std::expected<std::filesystem::path, McpOAuthError> resolve_mcp_file(std::string_view key, std::string_view file);

// An I/O failure: its text, and whether it was "no such file".
struct IoError {
  std::string text;
  bool not_found = false;
};
std::expected<void, IoError> ensure_private_dir(const std::filesystem::path& dir);
std::expected<int, IoError> open_read_no_follow(const std::filesystem::path& path);
std::expected<void, IoError> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// "<name>.json.tmp" beside the file, 0600, full sync, then rename over it.
std::expected<void, IoError> write_text_private(const std::filesystem::path& path, std::string_view text);

std::expected<std::optional<StoredClientConfig>, IoError> read_client_file(const std::filesystem::path& path);
std::expected<std::optional<CredentialsRecord>, IoError> read_credentials_file(const std::filesystem::path& path);
std::expected<std::optional<StatesMap>, IoError> read_states_file(const std::filesystem::path& path);
std::expected<void, IoError> write_client_file(const std::filesystem::path& path, const StoredClientConfig& value);
std::expected<void, IoError> write_credentials_file(const std::filesystem::path& path, const CredentialsRecord& value);
std::expected<void, IoError> write_states_file(const std::filesystem::path& path, const StatesMap& value);

// ---- asynchronous operations (file work on the blocking pool) ----
rt::Task<std::expected<std::optional<StoredClientConfig>, McpOAuthError>> read_client_config_optional(std::string key);
rt::Task<std::expected<void, McpOAuthError>> write_client_config(std::string key, StoredClientConfig record);
std::expected<bool, McpOAuthError> stored_credentials_available_sync(std::string_view server,
                                                                    const config::McpServerConfig& config);
rt::Task<std::expected<bool, McpOAuthError>> stored_credentials_available(std::string server,
                                                                          config::McpServerConfig config);
rt::Task<std::expected<void, McpOAuthError>> clear_authorization(std::string server, config::McpServerConfig config);

// The credential store of the authorization manager: one file, every failure the manager's
// internal-error kind.
class FileCredentialStore {
 public:
  explicit FileCredentialStore(std::filesystem::path path) : path_(std::move(path)) {}
  rt::Task<std::expected<std::optional<CredentialsRecord>, AuthError>> load() const;
  rt::Task<std::expected<void, AuthError>> save(CredentialsRecord record) const;
  rt::Task<std::expected<void, AuthError>> clear() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The pending authorizations. Every read-modify-write holds an exclusive lock on
// "states.json.lock" beside the file, so concurrent processes keep each other's entries.
class FileStateStore {
 public:
  explicit FileStateStore(std::filesystem::path path) : path_(std::move(path)) {}
  rt::Task<std::expected<std::optional<AuthorizationStateRecord>, AuthError>> load(std::string state) const;
  rt::Task<std::expected<void, AuthError>> save(std::string state, AuthorizationStateRecord record) const;
  rt::Task<std::expected<void, AuthError>> remove(std::string state) const;
  const std::filesystem::path& path() const { return path_; }

  // The blocking bodies, for callers already on a blocking thread.
  std::expected<void, IoError> save_blocking(const std::string& state, const AuthorizationStateRecord& record) const;
  std::expected<void, IoError> remove_blocking(const std::string& state) const;

 private:
  std::filesystem::path path_;
};

// The process-wide asynchronous lock of an auth key; the registry never forgets a key.
using OAuthLock = rt::Mutex<std::monostate>;
std::shared_ptr<OAuthLock> oauth_mutex_for(std::string_view key);

}  // namespace ow::mcp::oauth
