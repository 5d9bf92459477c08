#include "cli/configurator/mcp_servers.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/text_space.hpp"
#include "cli/configurator/state.hpp"
#include "cli/configurator/text_helpers.hpp"
#include "core/catalog/redirect_url.hpp"

namespace ow::cli::configurator {
namespace {

using StdioTransport = config::McpStdioTransport;
using HttpTransport = config::McpHttpTransport;
using RemoteAuth = config::McpRemoteAuthConfig;
using Registration = config::McpOAuthRegistrationConfig;
using Redirect = config::McpOAuthRedirectConfig;

constexpr std::string_view kUnset = "<unset>";

std::string on_off(bool value) { return value ? "on" : "off"; }

std::string join_texts(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

StdioTransport* stdio_of(config::McpServerConfig& server) { return std::get_if<StdioTransport>(&server.transport.v); }
const StdioTransport* stdio_of(const config::McpServerConfig& server) { return std::get_if<StdioTransport>(&server.transport.v); }
HttpTransport* http_of(config::McpServerConfig& server) { return std::get_if<HttpTransport>(&server.transport.v); }
const HttpTransport* http_of(const config::McpServerConfig& server) { return std::get_if<HttpTransport>(&server.transport.v); }
RemoteAuth::OAuth* oauth_of(config::McpServerConfig& server) {
  HttpTransport* http = http_of(server);
  return http ? std::get_if<RemoteAuth::OAuth>(&http->auth.v) : nullptr;
}
const RemoteAuth::OAuth* oauth_of(const config::McpServerConfig& server) {
  const HttpTransport* http = http_of(server);
  return http ? std::get_if<RemoteAuth::OAuth>(&http->auth.v) : nullptr;
}

const config::McpServerConfig* server_at(const config::AuthoredConfig& layer, bool has_selection, std::size_t index) {
  const auto name = selected_mcp_server_name(layer, has_selection, index);
  if (!name) return nullptr;
  const auto found = layer.mcp_servers.find(*name);
  return found == layer.mcp_servers.end() ? nullptr : &found->second;
}

bool registration_is_default(const Registration& registration) {
  if (std::holds_alternative<Registration::Auto>(registration.v)) return true;
  if (const auto* metadata = std::get_if<Registration::ClientMetadataUrl>(&registration.v))
    return metadata->url == mcp_client_metadata_template_url();
  const auto& pre = std::get<Registration::PreRegistered>(registration.v);
  return pre.client_id == kMcpClientIdTemplate && !pre.client_secret;
}

bool redirect_is_default(const Redirect& redirect) {
  if (const auto* fixed = std::get_if<Redirect::Fixed>(&redirect.v)) return fixed->uri == mcp_fixed_redirect_template_uri();
  return true;
}

// The common fields survive a transport switch.
config::McpServerConfig with_transport(const config::McpServerConfig& server, config::McpServerTransport transport) {
  config::McpServerConfig out = server;
  out.transport = std::move(transport);
  return out;
}

std::string redacted_pairs(const std::map<std::string, std::string>& map) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : map) parts.push_back(key + "=" + redacted_secret_display(value));
  return join_texts(parts, ", ");
}

std::string auth_text(const RemoteAuth& auth) {
  if (std::holds_alternative<RemoteAuth::AuthorizationHeader>(auth.v)) return "authorization header";
  if (std::holds_alternative<RemoteAuth::OAuth>(auth.v)) return "oauth";
  return "none";
}

std::string registration_text(const Registration& registration) {
  if (std::holds_alternative<Registration::ClientMetadataUrl>(registration.v)) return "client-metadata-url";
  if (std::holds_alternative<Registration::PreRegistered>(registration.v)) return "pre-registered";
  return "auto";
}

SettingsRow mcp_row(std::string_view path, std::string_view label, std::string value, SettingsRowKind kind) {
  return make_settings_row(std::string(path), std::string(label), std::move(value), kind);
}

void stdio_rows(const StdioTransport& stdio, bool placeholder, std::vector<SettingsRow>& rows) {
  auto or_unset = [&](std::string text) { return placeholder || text.empty() ? std::string(kUnset) : text; };
  rows.push_back(mcp_row("mcp.stdio.command", "Command", or_unset(stdio.command), SettingsRowKind::text));
  rows.push_back(mcp_row("mcp.stdio.args", "Args", or_unset(join_texts(stdio.args, " ")), SettingsRowKind::list));
  rows.push_back(mcp_row("mcp.stdio.env", "Env", or_unset(redacted_pairs(stdio.env)), SettingsRowKind::map));
  std::string pass_env = "HOME PATH LANG TMPDIR";
  if (stdio.pass_env) pass_env = stdio.pass_env->empty() ? "none (empty list)" : join_texts(*stdio.pass_env, " ");
  rows.push_back(mcp_row("mcp.stdio.pass_env", "Pass env", placeholder ? std::string(kUnset) : pass_env, SettingsRowKind::list));
  rows.push_back(mcp_row("mcp.stdio.log_stderr", "Log stderr", on_off(stdio.log_stderr), SettingsRowKind::toggle));
  rows.push_back(mcp_row("mcp.stdio.log_stdout", "Log stdout", on_off(stdio.log_stdout), SettingsRowKind::toggle));
  const auto attempts = stdio.restart_policy.max_attempts();
  rows.push_back(mcp_row("mcp.stdio.restart_policy", "Restart policy",
                     attempts ? "bounded (" + std::to_string(*attempts) + " attempts)" : std::string("none"),
                     SettingsRowKind::choice));
}

void http_rows(const HttpTransport& http, std::vector<SettingsRow>& rows) {
  rows.push_back(mcp_row("mcp.http.url", "URL", http.url.empty() ? std::string(kUnset) : http.url, SettingsRowKind::text));
  rows.push_back(mcp_row("mcp.http.auth", "Authorization", auth_text(http.auth), SettingsRowKind::choice));
  if (const auto* header = std::get_if<RemoteAuth::AuthorizationHeader>(&http.auth.v))
    rows.push_back(mcp_row("mcp.http.auth.value", "Authorization value", redacted_secret_display(header->value),
                       SettingsRowKind::text));
  const bool typed_auth = !std::holds_alternative<RemoteAuth::None>(http.auth.v);
  const bool header_named_authorization = std::any_of(
      http.headers.begin(), http.headers.end(), [](const auto& entry) { return lower(entry.first) == "authorization"; });
  if (typed_auth && header_named_authorization)
    rows.push_back(mcp_row("mcp.http.auth.conflict", "Authorization warning",
                       "A Headers authorization entry is ignored while typed auth is set.", SettingsRowKind::note));
  std::vector<std::string> header_names;
  for (const auto& [name, value] : http.headers) header_names.push_back(name);
  rows.push_back(mcp_row("mcp.http.headers", "Headers", header_names.empty() ? std::string(kUnset) : join_texts(header_names, ", "),
                     SettingsRowKind::map));
  rows.push_back(mcp_row("mcp.http.reinit_on_expired_session", "Reinit expired", on_off(http.reinit_on_expired_session),
                     SettingsRowKind::toggle));
  const auto* oauth = std::get_if<RemoteAuth::OAuth>(&http.auth.v);
  if (oauth) {
    rows.push_back(mcp_row("mcp.oauth.scopes", "OAuth scopes", oauth->scopes.empty() ? std::string(kUnset) : join_texts(oauth->scopes, " "),
                       SettingsRowKind::list));
    rows.push_back(mcp_row("mcp.oauth.registration", "OAuth registration", registration_text(oauth->registration),
                       SettingsRowKind::choice));
    if (const auto* metadata = std::get_if<Registration::ClientMetadataUrl>(&oauth->registration.v))
      rows.push_back(mcp_row("mcp.oauth.registration.url", "Client metadata URL", metadata->url, SettingsRowKind::text));
    if (const auto* pre = std::get_if<Registration::PreRegistered>(&oauth->registration.v)) {
      rows.push_back(mcp_row("mcp.oauth.registration.client_id", "OAuth client ID", pre->client_id, SettingsRowKind::text));
      rows.push_back(mcp_row("mcp.oauth.registration.client_secret", "OAuth client secret",
                         redacted_secret_display(pre->client_secret.value_or("")), SettingsRowKind::text));
    }
    const auto* fixed = std::get_if<Redirect::Fixed>(&oauth->redirect.v);
    rows.push_back(mcp_row("mcp.oauth.redirect", "OAuth redirect", fixed ? "fixed" : "ephemeral-loopback", SettingsRowKind::choice));
    if (fixed) rows.push_back(mcp_row("mcp.oauth.redirect.uri", "Fixed redirect URI", fixed->uri, SettingsRowKind::text));
  }
  rows.push_back(mcp_row("mcp.oauth.start", "OAuth login", oauth ? "start" : "set authorization to oauth first",
                     SettingsRowKind::choice));
}

bool is_unsigned_whole(std::string_view text, std::uint64_t& value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && ptr == text.data() + text.size();
}

bool is_loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1"; }

}  // namespace

std::string mcp_http_template_url() { return "https://" + std::string(kMcpExampleHost) + "/mcp"; }
std::string mcp_client_metadata_template_url() {
  return "https://" + std::string(kMcpExampleHost) + "/.well-known/oauth-client";
}
std::string mcp_fixed_redirect_template_uri() { return "https://" + std::string(kMcpExampleHost) + "/oauth/callback"; }

config::McpServerConfig default_mcp_server() {
  config::McpServerConfig server;
  server.transport.v = StdioTransport{};
  return server;
}

StdioTransport mcp_stdio_template() {
  StdioTransport stdio;
  stdio.command = "github-mcp-server";
  stdio.args = {"stdio"};
  return stdio;
}

HttpTransport mcp_http_template() {
  HttpTransport http;
  http.url = mcp_http_template_url();
  return http;
}

std::string_view mcp_change_reason(McpChangeConfirmation reason) {
  switch (reason) {
    case McpChangeConfirmation::transport: return "change transport";
    case McpChangeConfirmation::authorization: return "change Authorization mode";
    case McpChangeConfirmation::registration: return "change OAuth registration mode";
    case McpChangeConfirmation::redirect: return "change OAuth redirect mode";
    case McpChangeConfirmation::delete_server: return "delete the server";
    case McpChangeConfirmation::none: break;
  }
  return "";
}

std::optional<std::string> selected_mcp_server_name(const config::AuthoredConfig& layer, bool has_selection,
                                                    std::size_t index) {
  if (layer.mcp_servers.empty()) return std::nullopt;
  const std::size_t position = has_selection ? std::min(index, layer.mcp_servers.size() - 1) : 0;
  return std::next(layer.mcp_servers.begin(), static_cast<std::ptrdiff_t>(position))->first;
}

config::McpServerConfig& mcp_server_entry(config::AuthoredConfig& layer, bool has_selection, std::size_t index) {
  const std::string name = selected_mcp_server_name(layer, has_selection, index).value_or(std::string(kMcpPlaceholderName));
  return layer.mcp_servers.try_emplace(name, default_mcp_server()).first->second;
}

std::string next_mcp_server_name(const config::AuthoredConfig& layer) {
  const std::string base(kMcpPlaceholderName);
  if (!layer.mcp_servers.contains(base)) return base;
  for (std::size_t n = 2;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (!layer.mcp_servers.contains(candidate)) return candidate;
  }
}

std::optional<std::string> validate_mcp_identifier(std::string_view text, std::string_view label, bool allow_empty) {
  const std::string l(label);
  if (text.empty()) return allow_empty ? std::nullopt : std::optional<std::string>(l + " must not be empty.");
  if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
      text.find("..") != std::string_view::npos)
    return l + " must not contain '/', '\\\\', or '..'.";
  if (text.front() == '_' || text.find("__") != std::string_view::npos)
    return l + " must not start with '_' or contain '__'.";
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!plain) return l + " must contain only ASCII alphanumeric, '_' or '-' characters.";
  return std::nullopt;
}

std::expected<std::string, std::string> validate_new_mcp_server_name(const config::AuthoredConfig& layer,
                                                                     const std::optional<std::string>& current,
                                                                     std::string_view text) {
  const std::string name(base::trim_ascii(text, base::kLineSpace));
  if (name.empty()) return std::unexpected(std::string("MCP server name cannot be empty."));
  // Any white space, including the Unicode spaces of U+00A0 and the like, which trim leaves.
  const bool spaced = std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) != 0; }) ||
                      name.find("\u00a0") != std::string::npos || name.find("\u2003") != std::string::npos;
  if (spaced) return std::unexpected(std::string("MCP server name cannot contain whitespace."));
  if (auto refusal = validate_mcp_identifier(name, "MCP server name", false)) return std::unexpected(*refusal);
  if (name != current && layer.mcp_servers.contains(name))
    return std::unexpected("MCP server '" + name + "' already exists.");
  return name;
}

std::vector<SettingsGroup> mcp_settings_groups(const config::AuthoredConfig& layer, bool has_selection,
                                               std::size_t index, std::optional<std::size_t> selected_row) {
  const auto name = selected_mcp_server_name(layer, has_selection, index);
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  const bool placeholder = server == nullptr;
  const config::McpServerConfig fallback = default_mcp_server();
  const config::McpServerConfig& s = server ? *server : fallback;
  std::vector<SettingsGroup> groups;
  groups.push_back({{mcp_row("mcp.server", "Name", name.value_or(std::string(kMcpPlaceholderName)), SettingsRowKind::text),
                     mcp_row("mcp.transport", "Transport", http_of(s) ? "http" : "stdio", SettingsRowKind::choice)},
                    "Server"});
  if (const StdioTransport* stdio = stdio_of(s)) {
    SettingsGroup group{{}, "STDIO"};
    stdio_rows(*stdio, placeholder, group.rows);
    groups.push_back(std::move(group));
  } else {
    SettingsGroup group{{}, "Remote"};
    http_rows(*http_of(s), group.rows);
    group.rows.push_back(mcp_row("mcp.auth_key_name", "Auth key name",
                             s.auth_key_name && !s.auth_key_name->empty() ? *s.auth_key_name : std::string(kUnset),
                             SettingsRowKind::text));
    groups.push_back(std::move(group));
  }
  SettingsGroup tools{{}, "Tools"};
  tools.rows.push_back(mcp_row("mcp.block_list", "Block list",
                           placeholder || s.block_list.empty() ? std::string(kUnset) : join_texts(s.block_list, ", "),
                           SettingsRowKind::text));
  tools.rows.push_back(mcp_row("mcp.default_timeout_seconds", "Timeout seconds",
                           !placeholder && s.default_timeout_seconds ? std::to_string(*s.default_timeout_seconds)
                                                                     : std::string(kUnset),
                           SettingsRowKind::number));
  tools.rows.push_back(mcp_row("mcp.default_enabled", "Auto-connect at startup", on_off(s.default_enabled), SettingsRowKind::toggle));
  groups.push_back(std::move(tools));
  mark_selected_row(groups, selected_row.has_value(), selected_row.value_or(0));
  return groups;
}

std::vector<SettingsRow> flatten_settings_groups(const std::vector<SettingsGroup>& groups) {
  std::vector<SettingsRow> out;
  for (const SettingsGroup& group : groups) out.insert(out.end(), group.rows.begin(), group.rows.end());
  return out;
}

std::optional<std::string> validate_mcp_text_setting(const config::AuthoredConfig& layer, bool has_selection,
                                                     std::size_t index, std::string_view path, std::string_view text) {
  const std::string_view trimmed = base::trim_ascii(text, base::kLineSpace);
  if (path == "mcp.server") {
    auto checked = validate_new_mcp_server_name(layer, selected_mcp_server_name(layer, has_selection, index), text);
    if (!checked) return checked.error();
    return std::nullopt;
  }
  if (path == "mcp.stdio.command" || path == "mcp.block_list" || path == "mcp.default_enabled" ||
      path == "mcp.http.url" || path == "mcp.oauth.registration.client_secret")
    return std::nullopt;
  if (path == "mcp.auth_key_name") return validate_mcp_identifier(trimmed, "auth key name", true);
  if (path == "mcp.http.auth.value") {
    if (trimmed.empty()) return "Authorization value cannot be empty. Switch Authorization to none instead.";
    return std::nullopt;
  }
  if (path == "mcp.oauth.registration.client_id") {
    if (trimmed.empty()) return "OAuth client ID cannot be empty.";
    return std::nullopt;
  }
  if (path == "mcp.oauth.registration.url") {
    const auto url = core::parse_url(trimmed);
    const bool ok = url && url->scheme == "https" && !url->host.empty() && !url->path.empty() && url->path != "/";
    if (!ok) return "client metadata URL must be a valid HTTPS URL with a non-root path.";
    return std::nullopt;
  }
  if (path == "mcp.oauth.redirect.uri") {
    const auto url = core::parse_url(trimmed);
    const bool ok = url && ((url->scheme == "https" && !url->host.empty()) ||
                            (url->scheme == "http" && is_loopback_host(url->host)));
    if (!ok) return "OAuth redirect URI must be HTTPS or loopback HTTP.";
    return std::nullopt;
  }
  if (path == "mcp.default_timeout_seconds") {
    if (trimmed.empty()) return std::nullopt;
    std::uint64_t value = 0;
    if (!is_unsigned_whole(trimmed, value)) return "MCP timeout must be a whole number.";
    if (value == 0) return "MCP timeout must be greater than zero.";
    return std::nullopt;
  }
  return "MCP setting is not editable as text.";
}

void apply_mcp_text_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                            std::string_view text) {
  const std::string value(base::trim_ascii(text, base::kLineSpace));
  if (path == "mcp.server") {
    const auto old_name = selected_mcp_server_name(layer, has_selection, index);
    if (!old_name) return;
    auto checked = validate_new_mcp_server_name(layer, old_name, value);
    if (!checked || *checked == *old_name) return;
    auto node = layer.mcp_servers.extract(*old_name);
    node.key() = *checked;
    layer.mcp_servers.insert(std::move(node));
    return;
  }
  config::McpServerConfig& server = mcp_server_entry(layer, has_selection, index);
  if (path == "mcp.stdio.command") {
    if (StdioTransport* stdio = stdio_of(server)) stdio->command = value;
  } else if (path == "mcp.http.url") {
    if (HttpTransport* http = http_of(server)) http->url = value;
  } else if (path == "mcp.http.auth.value") {
    if (HttpTransport* http = http_of(server)) http->auth.v = RemoteAuth::AuthorizationHeader{value};
  } else if (path == "mcp.oauth.registration.url") {
    if (auto* oauth = oauth_of(server)) oauth->registration.v = Registration::ClientMetadataUrl{value};
  } else if (path == "mcp.oauth.registration.client_id") {
    if (auto* oauth = oauth_of(server)) {
      std::optional<std::string> secret;
      if (const auto* pre = std::get_if<Registration::PreRegistered>(&oauth->registration.v)) secret = pre->client_secret;
      oauth->registration.v = Registration::PreRegistered{value, secret};
    }
  } else if (path == "mcp.oauth.registration.client_secret") {
    if (auto* oauth = oauth_of(server))
      if (auto* pre = std::get_if<Registration::PreRegistered>(&oauth->registration.v))
        pre->client_secret = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (path == "mcp.oauth.redirect.uri") {
    if (auto* oauth = oauth_of(server)) oauth->redirect.v = Redirect::Fixed{value};
  } else if (path == "mcp.block_list") {
    server.block_list = split_comma_list(value);
  } else if (path == "mcp.auth_key_name") {
    server.auth_key_name = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (path == "mcp.default_timeout_seconds") {
    std::uint64_t seconds = 0;
    server.default_timeout_seconds = is_unsigned_whole(value, seconds) ? std::optional<std::uint64_t>(seconds) : std::nullopt;
  } else if (path == "mcp.default_enabled") {
    const std::string flag = lower(value);
    server.default_enabled = flag == "on" || flag == "true" || flag == "1";
  }
}

void apply_mcp_list_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                            const std::vector<std::string>& list) {
  config::McpServerConfig& server = mcp_server_entry(layer, has_selection, index);
  if (path == "mcp.stdio.args") {
    if (StdioTransport* stdio = stdio_of(server)) stdio->args = list;
  } else if (path == "mcp.stdio.pass_env") {
    if (StdioTransport* stdio = stdio_of(server)) stdio->pass_env = list;
  } else if (path == "mcp.oauth.scopes") {
    if (auto* oauth = oauth_of(server)) oauth->scopes = list;
  }
}

void apply_mcp_map_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& rows) {
  config::McpServerConfig& server = mcp_server_entry(layer, has_selection, index);
  std::map<std::string, std::string>* map = nullptr;
  if (path == "mcp.stdio.env") {
    if (StdioTransport* stdio = stdio_of(server)) map = &stdio->env;
  } else if (path == "mcp.http.headers") {
    if (HttpTransport* http = http_of(server)) map = &http->headers;
  }
  if (!map) return;
  map->clear();
  for (const auto& [key, value] : rows) map->insert_or_assign(key, value);
}

McpChangeConfirmation mcp_change_confirmation(const config::AuthoredConfig& layer, bool has_selection, std::size_t index,
                                              std::string_view path) {
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  if (!server) return McpChangeConfirmation::none;
  if (path == "mcp.transport") {
    if (stdio_of(*server)) {
      const bool untouched = *server == default_mcp_server() ||
                             *server == with_transport(default_mcp_server(), config::McpServerTransport{mcp_stdio_template()});
      return untouched ? McpChangeConfirmation::none : McpChangeConfirmation::transport;
    }
    const HttpTransport& http = *http_of(*server);
    const bool touched = http.url != mcp_http_template_url() || !std::holds_alternative<RemoteAuth::None>(http.auth.v) ||
                         !http.headers.empty() || http.reinit_on_expired_session;
    return touched ? McpChangeConfirmation::transport : McpChangeConfirmation::none;
  }
  const HttpTransport* http = http_of(*server);
  if (!http) return McpChangeConfirmation::none;
  if (path == "mcp.http.auth") {
    if (const auto* header = std::get_if<RemoteAuth::AuthorizationHeader>(&http->auth.v))
      return header->value == kMcpAuthHeaderTemplate ? McpChangeConfirmation::none : McpChangeConfirmation::authorization;
    if (const auto* oauth = std::get_if<RemoteAuth::OAuth>(&http->auth.v)) {
      if (!oauth->scopes.empty()) return McpChangeConfirmation::authorization;
      return registration_is_default(oauth->registration) && redirect_is_default(oauth->redirect)
                 ? McpChangeConfirmation::none
                 : McpChangeConfirmation::authorization;
    }
    return McpChangeConfirmation::none;
  }
  const auto* oauth = std::get_if<RemoteAuth::OAuth>(&http->auth.v);
  if (!oauth) return McpChangeConfirmation::none;
  if (path == "mcp.oauth.registration")
    return registration_is_default(oauth->registration) ? McpChangeConfirmation::none : McpChangeConfirmation::registration;
  if (path == "mcp.oauth.redirect")
    return redirect_is_default(oauth->redirect) ? McpChangeConfirmation::none : McpChangeConfirmation::redirect;
  return McpChangeConfirmation::none;
}

void cycle_mcp_setting(config::AuthoredConfig& layer, bool has_selection, std::size_t index, std::string_view path) {
  config::McpServerConfig& server = mcp_server_entry(layer, has_selection, index);
  StdioTransport* stdio = stdio_of(server);
  HttpTransport* http = http_of(server);
  if (path == "mcp.transport") {
    if (stdio)
      server.transport.v = mcp_http_template();
    else
      server.transport.v = mcp_stdio_template();
  } else if (path == "mcp.stdio.log_stderr" && stdio) {
    stdio->log_stderr = !stdio->log_stderr;
  } else if (path == "mcp.stdio.log_stdout" && stdio) {
    stdio->log_stdout = !stdio->log_stdout;
  } else if (path == "mcp.stdio.restart_policy" && stdio) {
    if (std::holds_alternative<config::StdioRestartPolicy::Bounded>(stdio->restart_policy.v))
      stdio->restart_policy.v = config::StdioRestartPolicy::None{};
    else
      stdio->restart_policy.v = config::StdioRestartPolicy::Bounded{3};
  } else if (path == "mcp.http.auth" && http) {
    if (std::holds_alternative<RemoteAuth::None>(http->auth.v))
      http->auth.v = RemoteAuth::AuthorizationHeader{std::string(kMcpAuthHeaderTemplate)};
    else if (std::holds_alternative<RemoteAuth::AuthorizationHeader>(http->auth.v))
      http->auth.v = RemoteAuth::OAuth{{}, Registration{Registration::Auto{}}, Redirect{Redirect::EphemeralLoopback{}}};
    else
      http->auth.v = RemoteAuth::None{};
  } else if (path == "mcp.oauth.registration") {
    if (auto* oauth = oauth_of(server)) {
      if (std::holds_alternative<Registration::Auto>(oauth->registration.v))
        oauth->registration.v = Registration::ClientMetadataUrl{mcp_client_metadata_template_url()};
      else if (std::holds_alternative<Registration::ClientMetadataUrl>(oauth->registration.v))
        oauth->registration.v = Registration::PreRegistered{std::string(kMcpClientIdTemplate), std::nullopt};
      else
        oauth->registration.v = Registration::Auto{};
    }
  } else if (path == "mcp.oauth.redirect") {
    if (auto* oauth = oauth_of(server)) {
      if (std::holds_alternative<Redirect::EphemeralLoopback>(oauth->redirect.v))
        oauth->redirect.v = Redirect::Fixed{mcp_fixed_redirect_template_uri()};
      else
        oauth->redirect.v = Redirect::EphemeralLoopback{};
    }
  } else if (path == "mcp.http.reinit_on_expired_session" && http) {
    http->reinit_on_expired_session = !http->reinit_on_expired_session;
  } else if (path == "mcp.default_enabled") {
    server.default_enabled = !server.default_enabled;
  }
}

std::optional<McpOAuthLoginTarget> mcp_oauth_login_target(const config::AuthoredConfig& layer, bool has_selection,
                                                          std::size_t index) {
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  if (!server || !oauth_of(*server)) return std::nullopt;
  return McpOAuthLoginTarget{*selected_mcp_server_name(layer, has_selection, index), *server};
}

std::vector<std::string> mcp_list_prefill(const config::AuthoredConfig& layer, bool has_selection, std::size_t index,
                                          std::string_view path) {
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  if (!server) return {};
  if (const StdioTransport* stdio = stdio_of(*server)) {
    if (path == "mcp.stdio.args") return stdio->args;
    if (path == "mcp.stdio.pass_env") return stdio->pass_env.value_or(std::vector<std::string>{});
  }
  if (const auto* oauth = oauth_of(*server); oauth && path == "mcp.oauth.scopes") return oauth->scopes;
  return {};
}

std::vector<std::pair<std::string, std::string>> mcp_map_prefill(const config::AuthoredConfig& layer,
                                                                 bool has_selection, std::size_t index,
                                                                 std::string_view path) {
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  if (!server) return {};
  const std::map<std::string, std::string>* map = nullptr;
  if (const StdioTransport* stdio = stdio_of(*server); stdio && path == "mcp.stdio.env") map = &stdio->env;
  if (const HttpTransport* http = http_of(*server); http && path == "mcp.http.headers") map = &http->headers;
  if (!map) return {};
  return {map->begin(), map->end()};
}

std::optional<std::string> mcp_secret_prefill(const config::AuthoredConfig& layer, bool has_selection,
                                              std::size_t index, std::string_view path) {
  const config::McpServerConfig* server = server_at(layer, has_selection, index);
  if (path == "mcp.http.auth.value") {
    const HttpTransport* http = server ? http_of(*server) : nullptr;
    const auto* header = http ? std::get_if<RemoteAuth::AuthorizationHeader>(&http->auth.v) : nullptr;
    return header ? header->value : std::string();
  }
  if (path == "mcp.oauth.registration.client_secret") {
    const auto* oauth = server ? oauth_of(*server) : nullptr;
    const auto* pre = oauth ? std::get_if<Registration::PreRegistered>(&oauth->registration.v) : nullptr;
    return pre ? pre->client_secret.value_or("") : std::string();
  }
  return std::nullopt;
}

}  // namespace ow::cli::configurator
