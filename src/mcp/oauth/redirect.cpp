#include "mcp/oauth/redirect.hpp"

#include <boost/url.hpp>

namespace ow::mcp::oauth {
namespace urls = boost::urls;

std::optional<std::string> redirect_policy(const config::McpServerConfig& config) {
  const auto* http = std::get_if<config::McpHttpTransport>(&config.transport.v);
  if (!http) return std::nullopt;
  const auto* oauth = std::get_if<config::McpRemoteAuthConfig::OAuth>(&http->auth.v);
  if (!oauth) return std::nullopt;
  const auto* fixed = std::get_if<config::McpOAuthRedirectConfig::Fixed>(&oauth->redirect.v);
  if (!fixed) return std::nullopt;
  return fixed->uri;
}

bool url_has_userinfo(std::string_view href) {
  auto parsed = urls::parse_uri_reference(href);
  if (!parsed) return false;
  return !parsed->encoded_user().empty() || parsed->has_password();
}

namespace {

std::optional<std::uint16_t> scheme_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> port_or_default(const core::ParsedUrl& url) {
  return url.port ? url.port : scheme_default_port(url.scheme);
}

}  // namespace

bool fixed_redirect_uri_matches(std::string_view configured, const core::ParsedUrl& callback) {
  auto fixed = core::normalize_pasted_redirect_url(configured);
  if (!fixed) return false;
  if (url_has_userinfo(callback.href)) return false;
  if (fixed->scheme != callback.scheme) return false;
  if (fixed->host != callback.host) return false;
  if (port_or_default(*fixed) != port_or_default(callback)) return false;
  return fixed->path == callback.path;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  urls::params_encoded_view params(urls::string_view(query.data(), query.size()));
  // The encoded view keeps "+" as it is; form encoding reads it as a space.
  const auto decode = [](urls::pct_string_view text) {
    std::string raw(text.data(), text.size());
    for (char& c : raw)
      if (c == '+') c = ' ';
    auto checked = urls::make_pct_string_view(raw);
    if (!checked) return raw;
    return checked->decode();
  };
  for (const auto& param : params) out.emplace_back(decode(param.key), param.has_value ? decode(param.value) : "");
  return out;
}

std::optional<McpOAuthError> reject_oauth_error_callback(const core::ParsedUrl& callback) {
  std::optional<std::string> error;
  std::optional<std::string> description;
  for (auto& [name, value] : form_pairs(callback.query.value_or(""))) {
    if (name == "error") error = std::move(value);
    else if (name == "error_description") description = std::move(value);
  }
  if (!error) return std::nullopt;
  McpOAuthError e = McpOAuthError::of(McpOAuthError::Kind::authorization_failed, std::move(*error));
  if (description) e.second = " (" + *description + ")";
  return e;
}

}  // namespace ow::mcp::oauth
