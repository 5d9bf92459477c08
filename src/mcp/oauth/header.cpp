#include "mcp/oauth/header.hpp"

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "mcp/oauth/manager.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/clock.hpp"

namespace ow::mcp::oauth {

namespace {

std::optional<std::int64_t> int_member(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

McpOAuthError auth(AuthError e) { return McpOAuthError::from_auth(std::move(e)); }

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(rt::current_clock().utc_now().time_since_epoch()).count();
}

}  // namespace

std::optional<McpOAuthError> resource_mismatch(const std::optional<std::string>& recorded, std::string_view url) {
  const auto here = normalized_url_for_comparison(url);
  const auto there = recorded ? normalized_url_for_comparison(*recorded) : std::nullopt;
  if (there && here && *there == *here) return std::nullopt;
  return McpOAuthError::message("credentials were issued for " + recorded.value_or("<none>") + ", not " +
                                normalized_url(url).value_or(std::string(url)) + "; log in again");
}

std::optional<std::int64_t> token_seconds_left(const std::optional<std::int64_t>& expires_in,
                                               const std::optional<std::int64_t>& received_at, std::int64_t now) {
  if (!expires_in || !received_at) return std::nullopt;
  const std::int64_t elapsed = std::max<std::int64_t>(0, now - *received_at);
  return std::max<std::int64_t>(0, *expires_in - elapsed);
}

rt::Task<std::expected<std::string, McpOAuthError>> oauth_authorization_header(std::string server,
                                                                              config::McpServerConfig config) {
  const std::string key = effective_auth_key_name(server, config);
  OW_CO_TRY(auto remote, remote_oauth_config(server, config));
  const std::string url = *remote.url;
  // A bearer token never travels in clear text beyond this machine.
  if (!bearer_transport_allowed(url)) co_return std::unexpected(McpOAuthError::message("requires https for non-loopback servers"));

  auto lock = oauth_mutex_for(key);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);

  OW_CO_TRY(auto built, build_authorization_manager(key, url));
  AuthorizationManager& manager = *built.manager;

  // Initialise from the stored credentials: discovery only when a token is stored.
  auto loading = manager.credential_store().load();
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(auth(stored.error()));
  if (*stored && !(*stored)->token_response.is_null()) {
    if (auto mismatch = resource_mismatch((*stored)->resource, url)) co_return std::unexpected(std::move(*mismatch));
    auto discovering = manager.discover_metadata();
    auto metadata = co_await std::move(discovering);
    if (!metadata) co_return std::unexpected(auth(metadata.error()));
    manager.set_metadata(std::move(*metadata));
    if (auto bound = manager.configure_client((*stored)->client_id, std::nullopt, "http://localhost/", {}); !bound)
      co_return std::unexpected(auth(bound.error()));
  }

  auto reading = read_client_config_optional(key);
  OW_CO_TRY(auto client, co_await std::move(reading));
  if (client) {
    ClientSettings settings = to_client_settings(*client);
    if (auto bound = manager.configure_client(settings.client_id, settings.client_secret, settings.redirect_uri, settings.scopes); !bound)
      co_return std::unexpected(auth(bound.error()));
  }

  auto reloading = manager.credential_store().load();
  auto current = co_await std::move(reloading);
  if (!current) co_return std::unexpected(auth(current.error()));
  if (!*current || !(*current)->token_response.is_object())
    co_return std::unexpected(auth(AuthError::of(AuthError::Kind::authorization_required)));
  const auto& tokens = (*current)->token_response.get_object();
  std::string access;
  if (const auto* v = tokens.if_contains("access_token"); v && v->is_string()) access = std::string(v->get_string());
  const auto left = token_seconds_left(int_member(tokens, "expires_in"), (*current)->token_received_at, now_seconds());
  if (left && *left <= kRefreshMarginSeconds) {
    OW_LOG_INFO(kOAuthLogTarget, "Access token expired or nearly expired, refreshing.");
    auto refreshing = manager.refresh_token();
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) {
      const auto kind = refreshed.error().kind;
      if (kind == AuthError::Kind::authorization_required || kind == AuthError::Kind::token_refresh_failed) {
        OW_LOG_WARN(kOAuthLogTarget, "Token refresh not possible, re-authorization required.",
                    {"error", refreshed.error().display()});
        co_return std::unexpected(auth(AuthError::of(AuthError::Kind::authorization_required)));
      }
      co_return std::unexpected(auth(refreshed.error()));
    }
    const auto& fresh = refreshed->token_response.get_object();
    access = std::string(fresh.at("access_token").get_string());
  }
  co_return "Bearer " + access;
}

rt::Task<std::expected<std::string, std::string>> oauth_authorization_value(std::string server,
                                                                           config::McpServerConfig config) {
  auto building = oauth_authorization_header(std::move(server), std::move(config));
  auto header = co_await std::move(building);
  if (!header) co_return std::unexpected("OAuth authorization unavailable: " + header.error().display());
  co_return std::move(*header);
}

}  // namespace ow::mcp::oauth
