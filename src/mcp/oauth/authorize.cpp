#include "mcp/oauth/authorize.hpp"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "core/catalog/redirect_url.hpp"
#include "mcp/oauth/redirect.hpp"
#include "rt/clock.hpp"

namespace ow::mcp::oauth {
namespace urls = boost::urls;
namespace json = boost::json;

namespace {

using Kind = AuthError::Kind;

bool listed(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string join_words(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string form_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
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

std::optional<std::string> text_member(const json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

std::expected<json::value, std::string> parse_answer(std::string_view body) {
  auto tree = rl::parse_json_text(body);
  if (!tree) return std::unexpected(tree.error().display());
  return rl::dom_from_node(tree->root());
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  base::fill_random(raw);
  return base::base64url_encode(raw);
}

std::int64_t unix_now_seconds() {
  const auto count =
      std::chrono::duration_cast<std::chrono::seconds>(rt::current_clock().utc_now().time_since_epoch()).count();
  return count < 0 ? 0 : count;
}

McpOAuthError auth_error(AuthError e) { return McpOAuthError::from_auth(std::move(e)); }

// "Registration failed: {}" around the client registration of `auto` mode.
rt::Task<std::expected<std::pair<std::string, std::optional<std::string>>, AuthError>> register_client(
    const AuthorizationManager& manager, const std::string& redirect_uri, const std::vector<std::string>& scopes) {
  const auto& metadata = manager.metadata();
  if (!metadata) co_return std::unexpected(AuthError::of(Kind::no_authorization_support));
  if (!metadata->registration_endpoint)
    co_return std::unexpected(AuthError::of(Kind::registration_failed, "Dynamic client registration not supported"));
  if (!metadata->response_types_supported.empty() && !listed(metadata->response_types_supported, "code"))
    co_return std::unexpected(AuthError::of(Kind::invalid_scope, "code"));
  OAuthRequest request;
  request.method = "POST";
  request.url = *metadata->registration_endpoint;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = registration_body(redirect_uri, scopes);
  auto sending = manager.http()->execute(std::move(request));
  auto response = co_await std::move(sending);
  if (!response)
    co_return std::unexpected(AuthError::of(Kind::registration_failed, "HTTP request error: " + response.error()));
  OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("registration response status: {}", response->status));
  if (response->status < 200 || response->status > 299)
    co_return std::unexpected(
        AuthError::of(Kind::registration_failed, fmt::format("HTTP {}: {}", response->status, lossy_utf8(response->body))));
  auto parsed = parse_answer(response->body);
  std::string why;
  if (!parsed) why = parsed.error();
  else if (!parsed->is_object()) why = "expected a JSON object";
  else if (!text_member(parsed->get_object(), "client_id")) why = "missing field `client_id`";
  if (!why.empty()) co_return std::unexpected(AuthError::of(Kind::registration_failed, "analyze response error: " + why));
  const auto& answer = parsed->get_object();
  std::optional<std::string> secret = text_member(answer, "client_secret");
  if (secret && secret->empty()) secret.reset();
  co_return std::pair{*text_member(answer, "client_id"), std::move(secret)};
}

// The authorization URL; the pending state saved under its state value.
rt::Task<std::expected<std::string, AuthError>> build_authorization_url(const AuthorizationManager& manager) {
  const auto& metadata = *manager.metadata();
  const auto& client = *manager.client();
  if (!metadata.response_types_supported.empty() && !listed(metadata.response_types_supported, "code"))
    co_return std::unexpected(AuthError::of(Kind::invalid_scope, "code"));
  if (!metadata.code_challenge_methods_supported.empty() && !listed(metadata.code_challenge_methods_supported, "S256"))
    OW_LOG_WARN(kOAuthLogTarget,
                "server does not advertise S256 in code_challenge_methods_supported, proceeding with S256 anyway as "
                "oauth 2.1 requires it. The server does not follow OAuth 2.1.");
  const std::string verifier = random_token(32);
  const auto digest = base::sha256(verifier);
  const std::string challenge = base::base64url_encode(digest);
  const std::string state = random_token(16);

  auto url = urls::parse_absolute_uri(client.authorization_endpoint);
  if (!url) co_return std::unexpected(AuthError::of(Kind::url, url.error().message()));
  urls::url out(*url);
  auto params = out.params();
  params.append({"response_type", "code"});
  params.append({"client_id", client.client_id});
  params.append({"state", state});
  params.append({"code_challenge", challenge});
  params.append({"code_challenge_method", "S256"});
  params.append({"redirect_uri", client.redirect_uri});
  params.append({"resource", manager.base_url()});
  if (!client.scopes.empty()) params.append({"scope", join_words(client.scopes, " ")});

  AuthorizationStateRecord record;
  record.pkce_verifier = verifier;
  record.csrf_token = state;
  if (!metadata.issuer.empty()) record.expected_issuer = metadata.issuer;
  if (const auto* flag = metadata.fields.if_contains("authorization_response_iss_parameter_supported"))
    record.require_issuer = flag->is_bool() && flag->get_bool();
  record.created_at = unix_now_seconds();
  auto saving = manager.state_store().save(state, record);
  OW_CO_TRY(std::ignore, co_await std::move(saving));
  co_return std::string(out.buffer());
}

std::string describe_oauth_error(const json::object& body) {
  std::string text = text_member(body, "error").value_or("");
  if (auto description = text_member(body, "error_description")) text += ": " + *description;
  if (auto uri = text_member(body, "error_uri")) text += " (see " + *uri + ")";
  return text;
}

bool is_token_response(const json::value& v) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return text_member(o, "access_token") && text_member(o, "token_type");
}

std::vector<std::string> split_single_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(' ', start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The token answer read by the rules of the exchange.
std::expected<json::object, std::string> read_token_answer(const OAuthResponse& response) {
  const auto lenient = [&](std::string failure) -> std::expected<json::object, std::string> {
    auto parsed = parse_answer(response.body);
    if (parsed && is_token_response(*parsed)) {
      OW_LOG_WARN(kOAuthLogTarget, "token exchange failed to parse completely but included a valid token response. Accepting it.");
      return parsed->get_object();
    }
    return std::unexpected(parsed ? std::move(failure) : parsed.error());
  };
  if (response.status != 200) {
    if (response.body.empty()) return std::unexpected("Other error: server returned empty error response");
    auto parsed = parse_answer(response.body);
    if (parsed && parsed->is_object() && text_member(parsed->get_object(), "error"))
      return std::unexpected("Server returned error response: " + describe_oauth_error(parsed->get_object()));
    return lenient(fmt::format("unexpected token endpoint answer (HTTP {})", response.status));
  }
  if (auto type = response.header("content-type")) {
    std::string lower(*type);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!lower.starts_with("application/json"))
      return std::unexpected(fmt::format("Other error: unexpected response Content-Type: {:?}, should be {:?}",
                                         std::string(*type), "application/json"));
  }
  if (response.body.empty()) return std::unexpected("Other error: server returned empty response body");
  auto parsed = parse_answer(response.body);
  if (parsed && is_token_response(*parsed)) return parsed->get_object();
  return lenient("the token response lacks access_token or token_type");
}

rt::Task<std::expected<void, AuthError>> exchange_code(AuthorizationManager& manager, std::string code,
                                                       std::string state, std::optional<std::string> issuer) {
  auto looking = manager.state_store().load(state);
  OW_CO_TRY(auto found, co_await std::move(looking));
  if (!found) co_return std::unexpected(AuthError::of(Kind::internal, "Authorization state not found"));
  const AuthorizationStateRecord record = std::move(*found);
  auto removing = manager.state_store().remove(state);
  OW_CO_TRY(std::ignore, co_await std::move(removing));
  if (auto refused = check_issuer(record.expected_issuer, issuer, record.require_issuer)) co_return std::unexpected(*refused);

  const auto& client = *manager.client();
  OW_LOG_DEBUG(kOAuthLogTarget, fmt::format("exchanging authorization code for client {}", client.client_id));
  std::string body = "grant_type=authorization_code&code=" + form_component(code) +
                     "&redirect_uri=" + form_component(client.redirect_uri) +
                     "&code_verifier=" + form_component(record.pkce_verifier) + "&resource=" + form_component(manager.base_url());
  OAuthRequest request;
  request.method = "POST";
  request.url = client.token_endpoint;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  if (client.client_secret && !client.secret_in_body) {
    request.headers.emplace_back("Authorization", "Basic " + base::base64_encode(form_component(client.client_id) + ":" +
                                                                                 form_component(*client.client_secret)));
  } else {
    body += "&client_id=" + form_component(client.client_id);
    if (client.client_secret) body += "&client_secret=" + form_component(*client.client_secret);
  }
  request.body = std::move(body);
  auto sending = manager.http()->execute(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(AuthError::of(Kind::token_exchange_failed, "Request failed"));
  auto answer = read_token_answer(*response);
  if (!answer) co_return std::unexpected(AuthError::of(Kind::token_exchange_failed, answer.error()));

  CredentialsRecord stored;
  stored.client_id = client.client_id;
  json::object tokens;
  for (std::string_view key : {"access_token", "token_type", "expires_in", "refresh_token", "scope"})
    if (const auto* v = answer->if_contains(key)) tokens[key] = *v;
  if (auto scope = text_member(*answer, "scope")) stored.granted_scopes = split_single_spaces(*scope);
  stored.token_response = std::move(tokens);
  stored.token_received_at = unix_now_seconds();
  stored.resource = manager.base_url();
  auto saving = manager.credential_store().save(std::move(stored));
  OW_CO_TRY(std::ignore, co_await std::move(saving));
  co_return std::expected<void, AuthError>{};
}

}  // namespace

std::vector<std::string> choose_scopes(const std::vector<std::string>& configured, const AuthorizationManager& manager) {
  if (!configured.empty()) return configured;
  std::vector<std::string> chosen;
  const auto* metadata = manager.metadata() ? &*manager.metadata() : nullptr;
  if (!manager.challenge_scopes().empty()) chosen = manager.challenge_scopes();
  else if (!manager.resource_scopes().empty()) chosen = manager.resource_scopes();
  else if (metadata && !metadata->scopes_supported.empty()) chosen = metadata->scopes_supported;
  if (!chosen.empty() && !listed(chosen, "offline_access") && metadata && listed(metadata->scopes_supported, "offline_access"))
    chosen.emplace_back("offline_access");
  return chosen;
}

std::string registration_body(const std::string& redirect_uri, const std::vector<std::string>& scopes) {
  json::object body;
  body["client_name"] = "Ostrawind";
  body["redirect_uris"] = json::array{json::string(redirect_uri)};
  body["grant_types"] = json::array{"authorization_code", "refresh_token"};
  body["token_endpoint_auth_method"] = "none";
  body["response_types"] = json::array{"code"};
  if (!scopes.empty()) body["scope"] = join_words(scopes, " ");
  body["application_type"] = "native";
  return json::serialize(body);
}

std::optional<AuthError> check_issuer(const std::optional<std::string>& expected, const std::optional<std::string>& received,
                                      bool require_issuer) {
  static constexpr std::string_view kUnrecorded =
      "Authorization callback issuer cannot be validated because expected issuer was not recorded";
  if (expected) {
    if (received) {
      if (*received == *expected) return std::nullopt;
      AuthError e = AuthError::of(Kind::issuer_mismatch, *expected);
      e.second = *received;
      return e;
    }
    if (require_issuer) return AuthError::of(Kind::missing_issuer, *expected);
    return std::nullopt;
  }
  if (!received && !require_issuer) return std::nullopt;
  return AuthError::of(Kind::authorization_failed, std::string(kUnrecorded));
}

rt::Task<std::expected<AuthorizationRequest, McpOAuthError>> start_authorization(std::string server,
                                                                               config::McpServerConfig config,
                                                                               std::string redirect_uri) {
  const std::string key = effective_auth_key_name(server, config);
  OW_CO_TRY(auto remote, remote_oauth_config(server, config));
  const std::string url = *remote.url;
  const config::McpRemoteAuthConfig::OAuth oauth = *remote.oauth;
  // The tokens this login leads to never travel in clear text beyond this machine.
  if (!bearer_transport_allowed(url)) co_return std::unexpected(McpOAuthError::message("requires https for non-loopback servers"));
  OW_CO_TRY(auto built, build_authorization_manager(key, url));
  AuthorizationManager& manager = *built.manager;

  auto discovering = manager.discover_metadata();
  auto metadata = co_await std::move(discovering);
  if (!metadata) co_return std::unexpected(auth_error(metadata.error()));
  manager.set_metadata(std::move(*metadata));

  const std::vector<std::string> scopes = choose_scopes(oauth.scopes, manager);
  std::string client_id;
  std::optional<std::string> client_secret;
  if (std::holds_alternative<config::McpOAuthRegistrationConfig::Auto>(oauth.registration.v)) {
    auto registering = register_client(manager, redirect_uri, scopes);
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(auth_error(registered.error()));
    client_id = std::move(registered->first);
    client_secret = std::move(registered->second);
  } else if (const auto* cimd = std::get_if<config::McpOAuthRegistrationConfig::ClientMetadataUrl>(&oauth.registration.v)) {
    client_id = cimd->url;
  } else {
    const auto& pre = std::get<config::McpOAuthRegistrationConfig::PreRegistered>(oauth.registration.v);
    client_id = pre.client_id;
    client_secret = pre.client_secret;
  }
  if (auto configured = manager.configure_client(client_id, client_secret, redirect_uri, scopes); !configured)
    co_return std::unexpected(auth_error(configured.error()));

  auto writing = write_client_config(key, StoredClientConfig{client_id, client_secret, scopes, redirect_uri});
  OW_CO_TRY(std::ignore, co_await std::move(writing));

  auto building = build_authorization_url(manager);
  auto authorization_url = co_await std::move(building);
  if (!authorization_url) co_return std::unexpected(auth_error(authorization_url.error()));
  co_return AuthorizationRequest{std::move(*authorization_url), std::move(redirect_uri)};
}

rt::Task<std::expected<bool, McpOAuthError>> complete_authorization(std::string server, config::McpServerConfig config,
                                                                    std::string callback_url) {
  auto parsed = core::normalize_pasted_redirect_url(callback_url);
  if (!parsed) co_return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::invalid_redirect_url, parsed.error().message));
  if (auto fixed = redirect_policy(config); fixed && !fixed_redirect_uri_matches(*fixed, *parsed)) {
    McpOAuthError e = McpOAuthError::of(McpOAuthError::Kind::pasted_redirect_mismatch, userinfo_redacted_url(parsed->href));
    e.second = *fixed;
    co_return std::unexpected(std::move(e));
  }
  std::optional<std::string> code, state, issuer;
  for (auto& [name, value] : form_pairs(parsed->query.value_or(""))) {
    if (name == "code") code = std::move(value);
    else if (name == "state") state = std::move(value);
    else if (name == "iss") issuer = std::move(value);
  }
  if (!code || !state) co_return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::callback_missing_code_or_state));
  auto completing = complete_authorization_with_code(std::move(server), std::move(config), std::move(*code),
                                                     std::move(*state), std::move(issuer));
  co_return co_await std::move(completing);
}

rt::Task<std::expected<bool, McpOAuthError>> complete_authorization_with_code(std::string server,
                                                                              config::McpServerConfig config,
                                                                              std::string code, std::string state,
                                                                              std::optional<std::string> issuer) {
  const std::string key = effective_auth_key_name(server, config);
  OW_CO_TRY(auto remote, remote_oauth_config(server, config));
  if (!bearer_transport_allowed(*remote.url))
    co_return std::unexpected(McpOAuthError::message("requires https for non-loopback servers"));
  OW_CO_TRY(auto built, build_authorization_manager(key, *remote.url));
  AuthorizationManager& manager = *built.manager;

  auto discovering = manager.discover_metadata();
  auto metadata = co_await std::move(discovering);
  if (!metadata) co_return std::unexpected(auth_error(metadata.error()));
  const std::string token_endpoint = metadata->token_endpoint;
  manager.set_metadata(std::move(*metadata));

  auto reading = read_client_config_optional(key);
  OW_CO_TRY(auto stored, co_await std::move(reading));
  if (!stored) co_return std::unexpected(McpOAuthError::io("MCP OAuth client config not found; start authorization first"));
  const StoredClientConfig& client = *stored;
  if (auto configured = manager.configure_client(client.client_id, client.client_secret, client.redirect_uri, client.scopes);
      !configured)
    co_return std::unexpected(auth_error(configured.error()));

  auto exchanging = exchange_code(manager, std::move(code), std::move(state), std::move(issuer));
  auto exchanged = co_await std::move(exchanging);
  if (!exchanged) co_return std::unexpected(attach_response_dump(auth_error(exchanged.error()), built.log, token_endpoint));
  co_return true;
}

}  // namespace ow::mcp::oauth
