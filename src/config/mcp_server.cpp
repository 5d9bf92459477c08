#include "config/mcp_server.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "core/catalog/redirect_url.hpp"

namespace ow::config {

namespace {

constexpr std::uint8_t kMaxRestartAttempts = 7;

bool blank(std::string_view s) { return base::trim_unicode_whitespace(s).empty(); }

void check_oauth(const McpRemoteAuthConfig::OAuth& o, std::vector<McpServerConfigIssue>& out) {
  for (const auto& scope : o.scopes)
    if (blank(scope)) out.push_back({"auth.scopes", "OAuth scopes must not be empty"});
  if (const auto* meta = std::get_if<McpOAuthRegistrationConfig::ClientMetadataUrl>(&o.registration.v)) {
    auto url = core::parse_url(meta->url);
    if (!url || url->scheme != "https" || url->host.empty() || url->path == "/")
      out.push_back({"auth.registration.url", "client metadata URL must be an https:// URL with a non-root path"});
  } else if (const auto* pre = std::get_if<McpOAuthRegistrationConfig::PreRegistered>(&o.registration.v)) {
    if (blank(pre->client_id)) out.push_back({"auth.registration.client_id", "OAuth client_id must not be empty"});
    if (pre->client_secret && blank(*pre->client_secret))
      out.push_back({"auth.registration.client_secret", "OAuth client_secret must not be empty when present"});
  }
  if (const auto* fixed = std::get_if<McpOAuthRedirectConfig::Fixed>(&o.redirect.v)) {
    auto url = core::parse_url(fixed->uri);
    const bool ok = url && ((url->scheme == "https" && !url->host.empty()) ||
                            (url->scheme == "http" &&
                             (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]")));
    if (!ok) out.push_back({"auth.redirect.uri", "OAuth redirect URI must be an https:// URL or loopback http:// URL"});
  }
}

}  // namespace

std::optional<std::uint8_t> StdioRestartPolicy::max_attempts() const {
  if (const auto* b = std::get_if<Bounded>(&v)) return b->max_attempts;
  return std::nullopt;
}

std::vector<McpServerConfigIssue> validate_mcp_server_config(const McpServerConfig& server) {
  std::vector<McpServerConfigIssue> out;
  if (const auto* stdio = std::get_if<McpServerTransport::Stdio>(&server.transport.v)) {
    if (auto n = stdio->restart_policy.max_attempts(); n && (*n < 1 || *n > kMaxRestartAttempts))
      out.push_back({"restart_policy.bounded.max_attempts",
                     "restart attempts must be between 1 and " + std::to_string(kMaxRestartAttempts)});
    return out;
  }
  const auto& auth = std::get<McpServerTransport::Http>(server.transport.v).auth;
  if (const auto* header = std::get_if<McpRemoteAuthConfig::AuthorizationHeader>(&auth.v)) {
    if (blank(header->value)) out.push_back({"auth.value", "Authorization header value must not be empty"});
    if (header->value.find_first_of("\r\n") != std::string::npos)
      out.push_back({"auth.value", "Authorization header value must not contain newlines"});
  } else if (const auto* oauth = std::get_if<McpRemoteAuthConfig::OAuth>(&auth.v)) {
    check_oauth(*oauth, out);
  }
  return out;
}

McpConfigChange classify_mcp_config_change(const McpServerConfig& before, const McpServerConfig& after) {
  if (before.transport != after.transport) return McpConfigChange::Replace;
  if (before.default_enabled == after.default_enabled && before.block_list == after.block_list &&
      before.default_timeout_seconds == after.default_timeout_seconds && before.auth_key_name == after.auth_key_name)
    return McpConfigChange::Unchanged;
  return McpConfigChange::UpdateInPlace;
}

std::map<std::string, std::string> redacted_header_values(const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out.emplace(name, "<redacted>");
  return out;
}

}  // namespace ow::config
