#include "mcp/oauth/manager.hpp"

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/record/json_tree.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "rt/clock.hpp"

namespace ow::mcp::oauth {
namespace urls = boost::urls;

namespace {

std::string trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The value of an auth-param of a challenge (`name="value"` or `name=token`).
std::optional<std::string> challenge_param(std::string_view header, std::string_view name) {
  std::size_t i = 0;
  while (i < header.size()) {
    const auto eq = header.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::size_t k = eq;
    while (k > 0 && header[k - 1] == ' ') --k;
    std::size_t start = k;
    while (start > 0 && header[start - 1] != ' ' && header[start - 1] != ',') --start;
    std::string_view key = header.substr(start, k - start);
    std::size_t v = eq + 1;
    while (v < header.size() && header[v] == ' ') ++v;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      if (v < header.size()) ++v;
    } else {
      while (v < header.size() && header[v] != ',' && header[v] != ' ') value += header[v++];
    }
    bool same = key.size() == name.size();
    for (std::size_t c = 0; same && c < key.size(); ++c)
      same = std::tolower(static_cast<unsigned char>(key[c])) == std::tolower(static_cast<unsigned char>(name[c]));
    if (same) return value;
    i = v;
  }
  return std::nullopt;
}

std::optional<std::string> origin_with_path(std::string_view url, std::string_view path) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  urls::url out(*parsed);
  out.remove_query();
  out.remove_fragment();
  out.set_encoded_path(path);
  return std::string(out.buffer());
}

std::vector<std::string> string_list(const boost::json::object& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* v = obj.if_contains(key); v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.emplace_back(e.get_string());
  return out;
}

std::optional<std::string> string_member(const boost::json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::optional<boost::json::object> parse_object(std::string_view body) {
  auto tree = rl::parse_json_text(body);
  if (!tree) return std::nullopt;
  boost::json::value value = rl::dom_from_node(tree->root());
  if (!value.is_object()) return std::nullopt;
  return std::move(value.get_object());
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool same_url(std::string_view a, std::string_view b) {
  auto x = normalized_url_for_comparison(a);
  auto y = normalized_url_for_comparison(b);
  return x && y && *x == *y;
}

}  // namespace

// ---- helpers ----

bool bearer_transport_allowed(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return true;   // the URL parser reports it
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http") return true;
  std::string host(parsed->encoded_host());
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "[::1]") return true;
  if (parsed->host_type() == urls::host_type::ipv4) return parsed->host_ipv4_address().to_bytes()[0] == 127;
  if (parsed->host_type() == urls::host_type::ipv6) return parsed->host_ipv6_address().is_loopback();
  return false;
}

std::vector<std::string> resource_metadata_candidates(std::string_view base_url) {
  std::vector<std::string> out;
  auto parsed = urls::parse_absolute_uri(base_url);
  if (!parsed) return out;
  const std::string p = trim_slashes(parsed->encoded_path());
  const std::string name = "oauth-protected-resource";
  std::vector<std::string> paths;
  if (!p.empty()) {
    paths.push_back("/.well-known/" + name + "/" + p);
    paths.push_back("/" + p + "/.well-known/" + name);
  }
  paths.push_back("/.well-known/" + name);
  for (const auto& path : paths)
    if (auto url = origin_with_path(base_url, path)) out.push_back(*url);
  return out;
}

std::vector<std::string> authorization_server_candidates(std::string_view url) {
  std::vector<std::string> out;
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return out;
  const std::string q = trim_slashes(parsed->encoded_path());
  std::vector<std::string> paths;
  if (!q.empty()) {
    paths = {"/.well-known/oauth-authorization-server/" + q, "/.well-known/openid-configuration/" + q,
             "/" + q + "/.well-known/openid-configuration", "/.well-known/oauth-authorization-server"};
  } else {
    paths = {"/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"};
  }
  for (const auto& path : paths)
    if (auto candidate = origin_with_path(url, path)) out.push_back(*candidate);
  return out;
}

std::optional<AuthorizationMetadata> parse_authorization_metadata(std::string_view body) {
  auto obj = parse_object(body);
  if (!obj) return std::nullopt;
  AuthorizationMetadata m;
  auto issuer = string_member(*obj, "issuer");
  auto authorization = string_member(*obj, "authorization_endpoint");
  auto token = string_member(*obj, "token_endpoint");
  if (!authorization || !token) return std::nullopt;
  m.issuer = issuer.value_or("");
  m.authorization_endpoint = *authorization;
  m.token_endpoint = *token;
  m.registration_endpoint = string_member(*obj, "registration_endpoint");
  m.scopes_supported = string_list(*obj, "scopes_supported");
  m.response_types_supported = string_list(*obj, "response_types_supported");
  m.code_challenge_methods_supported = string_list(*obj, "code_challenge_methods_supported");
  if (const auto* v = obj->if_contains("token_endpoint_auth_methods_supported"); v && v->is_array())
    m.token_endpoint_auth_methods_supported = string_list(*obj, "token_endpoint_auth_methods_supported");
  m.fields = std::move(*obj);
  return m;
}

ClientSettings to_client_settings(const StoredClientConfig& stored) {
  return ClientSettings{stored.client_id, stored.client_secret, stored.redirect_uri, stored.scopes};
}

StoredClientConfig from_client_settings(const ClientSettings& settings) {
  return StoredClientConfig{settings.client_id, settings.client_secret, settings.scopes, settings.redirect_uri};
}

// ---- construction ----

AuthorizationManager::AuthorizationManager(std::string base_url, std::shared_ptr<RecordingOAuthHttpClient> http,
                                           FileCredentialStore credentials, FileStateStore states)
    : base_url_(std::move(base_url)), http_(std::move(http)), credentials_(std::move(credentials)), states_(std::move(states)) {}

std::expected<BuiltManager, McpOAuthError> build_authorization_manager(std::string_view key, std::string_view url) {
  auto http = RecordingOAuthHttpClient::create();
  if (!http) return std::unexpected(McpOAuthError::from_auth(http.error()));
  LogHandle log = (*http)->log();
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed)
    return std::unexpected(McpOAuthError::from_auth(AuthError::of(AuthError::Kind::http, parsed.error().message())));
  auto base = normalized_url(url);
  auto credentials = OW_TRY(resolve_mcp_file(key, kCredentialsFile));
  auto states = OW_TRY(resolve_mcp_file(key, kStatesFile));
  auto manager = std::make_shared<AuthorizationManager>(base.value_or(std::string(url)), std::move(*http),
                                                        FileCredentialStore(credentials), FileStateStore(states));
  return BuiltManager{std::move(manager), std::move(log)};
}

// ---- discovery ----

rt::Task<std::expected<OAuthResponse, std::string>> AuthorizationManager::get(const std::string& url) {
  OAuthRequest request;
  request.url = url;
  request.headers = {{"MCP-Protocol-Version", std::string(kDiscoveryProtocolVersion)}};
  auto sending = http_->execute(std::move(request));
  auto response = co_await std::move(sending);
  co_return response;
}

rt::Task<AuthorizationManager::Probe> AuthorizationManager::probe(const std::string& url) {
  auto getting = get(url);
  auto response = co_await std::move(getting);
  if (!response) {
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata probe failed: {}", response.error()));
    co_return Probe{};
  }
  if (response->status == 200) co_return Probe{url};
  if (response->status == 401) {
    Probe found;
    for (std::string_view challenge : response->header_values("www-authenticate")) {
      if (auto scope = challenge_param(challenge, "scope"); scope && !scope->empty()) {
        OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("WWW-Authenticate header contains scope: {}", *scope));
        challenge_scopes_ = split_spaces(*scope);
      }
      if (!found.location)
        if (auto location = challenge_param(challenge, "resource_metadata"); location && !location->empty()) found.location = *location;
    }
    co_return found;
  }
  OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata probe returned unexpected status: {}", response->status));
  co_return Probe{};
}

rt::Task<std::optional<AuthorizationMetadata>> AuthorizationManager::fetch_metadata(const std::string& url,
                                                                                   const std::string& issuer) {
  OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("discovery url: {}", url));
  auto getting = get(url);
  auto response = co_await std::move(getting);
  if (!response) {
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("discovery request failed: {}", response.error()));
    co_return std::nullopt;
  }
  if (response->status != 200) {
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("discovery returned non-200: {}", response->status));
    co_return std::nullopt;
  }
  auto metadata = parse_authorization_metadata(response->body);
  if (!metadata) {
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("Failed to parse metadata for {}: {}", url, "not authorization server metadata"));
    co_return std::nullopt;
  }
  // RFC 8414 section 3.3: the document must name the issuer it was looked up for.
  if (!same_url(metadata->issuer, issuer)) {
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("authorization server issuer mismatch: {}", metadata->issuer));
    co_return std::nullopt;
  }
  co_return metadata;
}

rt::Task<std::optional<AuthorizationMetadata>> AuthorizationManager::lookup_authorization_server(const std::string& url) {
  for (const auto& candidate : authorization_server_candidates(url)) {
    auto fetching = fetch_metadata(candidate, url);
    if (auto found = co_await std::move(fetching)) co_return found;
  }
  co_return std::nullopt;
}

rt::Task<std::expected<AuthorizationMetadata, AuthError>> AuthorizationManager::discover_metadata() {
  auto probing = probe(base_url_);
  Probe located = co_await std::move(probing);
  if (!located.location) {
    for (const auto& candidate : resource_metadata_candidates(base_url_)) {
      auto candidate_probe = probe(candidate);
      located = co_await std::move(candidate_probe);
      if (located.location) break;
    }
  }
  if (located.location) {
    const std::string location = *located.location;
    OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata discovery url: {}", location));
    auto getting = get(location);
    auto response = co_await std::move(getting);
    std::optional<boost::json::object> resource;
    if (!response) {
      OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata request failed: {}", response.error()));
    } else if (response->status != 200) {
      OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata request returned non-200: {}", response->status));
    } else if (auto obj = parse_object(response->body); !obj || (obj->contains("authorization_servers") &&
                                                                   !obj->at("authorization_servers").is_array())) {
      OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("failed to parse resource metadata as JSON: {}", "not resource metadata"));
    } else if (auto named = string_member(*obj, "resource"); !named || !same_url(*named, base_url_)) {
      OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("resource metadata does not name this server: {}", named.value_or("<none>")));
    } else {
      resource = std::move(*obj);
    }
    if (resource) {
      if (auto scopes = string_list(*resource, "scopes_supported"); !scopes.empty()) resource_scopes_ = std::move(scopes);
      auto base = urls::parse_absolute_uri(location);
      for (const auto& entry : string_list(*resource, "authorization_servers")) {
        const std::string text(base::trim_ascii(entry, base::kLineSpace));
        std::string server;
        if (auto absolute = urls::parse_absolute_uri(text)) {
          server = std::string(absolute->buffer());
        } else if (auto ref = urls::parse_uri_reference(text); ref && base) {
          urls::url resolved;
          if (urls::resolve(*base, *ref, resolved)) server = std::string(resolved.buffer());
        }
        if (server.empty()) {
          OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("Failed to resolve authorization server URL `{}`: {}", text, "invalid URL"));
          continue;
        }
        std::optional<AuthorizationMetadata> found;
        if (const auto at = server.find("/.well-known/"); at != std::string::npos) {
          const std::string issuer = server.substr(0, at);
          auto fetching = fetch_metadata(server, issuer);
          found = co_await std::move(fetching);
        } else {
          auto looking = lookup_authorization_server(server);
          found = co_await std::move(looking);
        }
        if (found) co_return std::move(*found);
      }
    }
  }
  auto fallback = lookup_authorization_server(base_url_);
  if (auto found = co_await std::move(fallback)) co_return std::move(*found);
  co_return std::unexpected(AuthError::of(AuthError::Kind::no_authorization_support));
}

// ---- client ----

std::expected<void, AuthError> AuthorizationManager::configure_client(std::string client_id,
                                                                     std::optional<std::string> client_secret,
                                                                     std::string redirect_uri,
                                                                     std::vector<std::string> scopes) {
  if (!metadata_) return std::unexpected(AuthError::of(AuthError::Kind::no_authorization_support));
  const std::pair<std::string_view, const std::string*> checks[] = {
      {"Invalid authorization URL: {}", &metadata_->authorization_endpoint},
      {"Invalid token URL: {}", &metadata_->token_endpoint},
      {"Invalid redirect URL: {}", &redirect_uri}};
  for (const auto& [form, url] : checks) {
    if (auto parsed = urls::parse_absolute_uri(*url); !parsed)
      return std::unexpected(AuthError::of(AuthError::Kind::oauth, fmt::format(fmt::runtime(form), parsed.error().message())));
  }
  bool post = false;
  if (metadata_->token_endpoint_auth_methods_supported) {
    const auto& methods = *metadata_->token_endpoint_auth_methods_supported;
    const bool has_post = std::find(methods.begin(), methods.end(), "client_secret_post") != methods.end();
    const bool has_basic = std::find(methods.begin(), methods.end(), "client_secret_basic") != methods.end();
    post = has_post && !has_basic;
  }
  client_ = OAuthClient{std::move(client_id), std::move(client_secret), std::move(redirect_uri), std::move(scopes),
                        metadata_->authorization_endpoint, metadata_->token_endpoint, post};
  return {};
}

// ---- refresh ----

rt::Task<std::expected<CredentialsRecord, AuthError>> AuthorizationManager::refresh_token() {
  if (!client_) co_return std::unexpected(AuthError::of(AuthError::Kind::internal, "OAuth client not configured"));
  auto loading = credentials_.load();
  OW_CO_TRY(auto stored, co_await std::move(loading));
  if (!stored || !stored->token_response.is_object())
    co_return std::unexpected(AuthError::of(AuthError::Kind::authorization_required));
  const CredentialsRecord previous = std::move(*stored);
  const auto& tokens = previous.token_response.get_object();
  auto refresh = string_member(tokens, "refresh_token");
  if (!refresh) co_return std::unexpected(AuthError::of(AuthError::Kind::token_refresh_failed, "No refresh token available"));
  OW_LOG_DEBUG(kOAuthLogTarget, "refresh token present, attempting refresh");

  std::vector<std::string> scopes = previous.granted_scopes;
  if (!scopes.empty() && std::find(scopes.begin(), scopes.end(), "offline_access") == scopes.end() && metadata_) {
    const auto& supported = metadata_->scopes_supported;
    if (std::find(supported.begin(), supported.end(), "offline_access") != supported.end()) scopes.push_back("offline_access");
  }
  std::string body = "grant_type=refresh_token&refresh_token=" + form_encode(*refresh);
  OAuthRequest request;
  request.method = "POST";
  request.url = client_->token_endpoint;
  request.no_redirect = true;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (client_->client_secret && !client_->secret_in_body) {
    request.headers.emplace_back(
        "Authorization", "Basic " + base::base64_encode(form_encode(client_->client_id) + ":" + form_encode(*client_->client_secret)));
  } else {
    body += "&client_id=" + form_encode(client_->client_id);
    if (client_->client_secret) body += "&client_secret=" + form_encode(*client_->client_secret);
  }
  if (!scopes.empty()) body += "&scope=" + form_encode(join(scopes, " "));
  request.body = std::move(body);

  auto sending = http_->execute(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(AuthError::of(AuthError::Kind::token_refresh_failed, "Request failed: " + response.error()));
  auto answer = parse_object(response->body);
  if (response->status < 200 || response->status >= 300) {
    std::string why = fmt::format("Server returned error response (HTTP {})", response->status);
    if (answer) {
      if (auto code = string_member(*answer, "error")) {
        why = "Server returned error response: " + *code;
        if (auto description = string_member(*answer, "error_description")) why += ": " + *description;
      }
    }
    co_return std::unexpected(AuthError::of(AuthError::Kind::token_refresh_failed, why));
  }
  if (!answer || !string_member(*answer, "access_token") || !string_member(*answer, "token_type"))
    co_return std::unexpected(AuthError::of(AuthError::Kind::token_refresh_failed, "Failed to parse server response"));
  if (!answer->contains("refresh_token")) answer->emplace("refresh_token", *refresh);

  CredentialsRecord record;
  record.client_id = client_->client_id;
  if (auto granted = string_member(*answer, "scope")) record.granted_scopes = split_spaces(*granted);
  else record.granted_scopes = previous.granted_scopes;
  // access_token, token_type, expires_in, refresh_token, scope, then the other members.
  boost::json::object ordered;
  for (std::string_view key : {"access_token", "token_type", "expires_in", "refresh_token", "scope"})
    if (const auto* v = answer->if_contains(key)) ordered[key] = *v;
  for (const auto& member : *answer)
    if (!ordered.contains(member.key())) ordered[member.key()] = member.value();
  record.token_response = std::move(ordered);
  record.token_received_at = std::chrono::duration_cast<std::chrono::seconds>(
                                 rt::current_clock().utc_now().time_since_epoch()).count();
  record.resource = base_url_;
  auto saving = credentials_.save(record);
  OW_CO_TRY(std::ignore, co_await std::move(saving));
  OW_LOG_INFO(kOAuthLogTarget, "Refreshed access token.");
  co_return record;
}

}  // namespace ow::mcp::oauth
