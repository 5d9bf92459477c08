// The `mcp_servers` entries: how an MCP server is reached (a child process over its standard
// streams, or a streamable-HTTP endpoint), how it authenticates, how its tools are filtered
// and time-limited. The transport's keys sit beside the entry's own keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::config {

struct StdioRestartPolicy {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct Bounded {
    std::uint8_t max_attempts = 0;   // valid 1 to 7 (entry validation)
    friend bool operator==(const Bounded&, const Bounded&) = default;
  };
  std::variant<None, Bounded> v;
  std::optional<std::uint8_t> max_attempts() const;
  friend bool operator==(const StdioRestartPolicy&, const StdioRestartPolicy&) = default;
};
OW_RL_DECLARE(StdioRestartPolicy);

struct McpOAuthRegistrationConfig {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct ClientMetadataUrl {
    std::string url;
    friend bool operator==(const ClientMetadataUrl&, const ClientMetadataUrl&) = default;
  };
  struct PreRegistered {
    std::string client_id;
    std::optional<std::string> client_secret;   // a secret
    friend bool operator==(const PreRegistered&, const PreRegistered&) = default;
  };
  std::variant<Auto, ClientMetadataUrl, PreRegistered> v;
  friend bool operator==(const McpOAuthRegistrationConfig&, const McpOAuthRegistrationConfig&) = default;
};
OW_RL_DECLARE(McpOAuthRegistrationConfig);

struct McpOAuthRedirectConfig {
  struct EphemeralLoopback {
    friend bool operator==(const EphemeralLoopback&, const EphemeralLoopback&) = default;
  };
  struct Fixed {
    std::string uri;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  std::variant<EphemeralLoopback, Fixed> v;
  friend bool operator==(const McpOAuthRedirectConfig&, const McpOAuthRedirectConfig&) = default;
};
OW_RL_DECLARE(McpOAuthRedirectConfig);

struct McpRemoteAuthConfig {
  struct None {
    friend bool operator==(const None&, const None&) = default;
  };
  struct AuthorizationHeader {
    std::string value;   // a secret
    friend bool operator==(const AuthorizationHeader&, const AuthorizationHeader&) = default;
  };
  struct OAuth {
    std::vector<std::string> scopes;
    McpOAuthRegistrationConfig registration;
    McpOAuthRedirectConfig redirect;
    friend bool operator==(const OAuth&, const OAuth&) = default;
  };
  std::variant<None, AuthorizationHeader, OAuth> v;
  friend bool operator==(const McpRemoteAuthConfig&, const McpRemoteAuthConfig&) = default;
};
OW_RL_DECLARE(McpRemoteAuthConfig);

// Declared outside McpServerTransport: a nested class with member initializers is not yet
// default-constructible inside the enclosing class, which the variant needs.
struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::vector<std::string>> pass_env;   // absent: HOME, PATH, LANG, TMPDIR
  bool log_stderr = true;
  bool log_stdout = false;
  StdioRestartPolicy restart_policy;
  friend bool operator==(const McpStdioTransport&, const McpStdioTransport&) = default;
};

struct McpHttpTransport {
  std::string url;
  McpRemoteAuthConfig auth;
  std::map<std::string, std::string> headers;   // values are secrets
  bool reinit_on_expired_session = false;
  friend bool operator==(const McpHttpTransport&, const McpHttpTransport&) = default;
};

struct McpServerTransport {
  using Stdio = McpStdioTransport;
  using Http = McpHttpTransport;
  std::variant<Stdio, Http> v;
  friend bool operator==(const McpServerTransport&, const McpServerTransport&) = default;
};
OW_RL_DECLARE(McpServerTransport);

struct McpServerConfig {
  McpServerTransport transport;
  std::vector<std::string> block_list;
  std::optional<std::uint64_t> default_timeout_seconds;
  std::optional<std::string> auth_key_name;
  bool default_enabled = true;
  // Set by the loader when the command, args, env or pass_env came from a project layer; the
  // launcher asks before the first launch. Never written.
  bool project_defined = false;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};
OW_RL_DECLARE(McpServerConfig);

struct McpServerConfigIssue {
  std::string field;   // relative to the entry, e.g. "auth.redirect.uri"
  std::string message;
  friend bool operator==(const McpServerConfigIssue&, const McpServerConfigIssue&) = default;
};

enum class McpConfigChange : std::uint8_t { Unchanged, UpdateInPlace, Replace };

std::vector<McpServerConfigIssue> validate_mcp_server_config(const McpServerConfig& server);
McpConfigChange classify_mcp_config_change(const McpServerConfig& before, const McpServerConfig& after);
std::map<std::string, std::string> redacted_header_values(const std::map<std::string, std::string>& headers);

// The codec of the resolved configuration's server map (a std::map<std::string,
// McpServerConfig>): every secret is replaced before writing (header values, the Authorization
// value, the OAuth client secret and the stdio env values). It cannot be read back.
const rl::TypeOps& redacted_mcp_servers_ops();

}  // namespace ow::config
