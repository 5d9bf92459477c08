#include "mcp/oauth/rotation.hpp"

#include <chrono>
#include <utility>

#include <boost/json.hpp>

#include "base/try.hpp"
#include "mcp/oauth/header.hpp"
#include "mcp/oauth/http_client.hpp"
#include "mcp/oauth/manager.hpp"
#include "mcp/oauth/storage.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::mcp::oauth {

namespace {

namespace fs = std::filesystem;

using Lifetime = std::expected<std::optional<std::uint64_t>, McpOAuthError>;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(rt::current_clock().utc_now().time_since_epoch()).count();
}

std::optional<std::uint64_t> unsigned_member(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

Lifetime lifetime_from_file(const fs::path& path, std::int64_t now) {
  auto read = read_credentials_file(path);
  if (!read) return std::unexpected(McpOAuthError::io(read.error().text));
  if (!*read || !(*read)->token_response.is_object()) return std::optional<std::uint64_t>();
  return remaining_lifetime_secs(unsigned_member((*read)->token_response.get_object(), "expires_in"),
                                 (*read)->token_received_at, now);
}

// Spawned by a plain function so the coroutine below only awaits the handle.
rt::JoinHandle<Lifetime> start_lifetime_read(fs::path path, std::int64_t now) {
  return rt::spawn_blocking([path = std::move(path), now] { return lifetime_from_file(path, now); },
                            "mcp-oauth-lifetime");
}

McpOAuthError auth(AuthError e) { return McpOAuthError::from_auth(std::move(e)); }

}  // namespace

std::optional<std::uint64_t> remaining_lifetime_secs(std::optional<std::uint64_t> expires_in,
                                                     std::optional<std::int64_t> received_at, std::int64_t now) {
  if (!expires_in || !received_at) return std::nullopt;
  if (now < 0) return *expires_in;
  const std::uint64_t elapsed = now > *received_at ? static_cast<std::uint64_t>(now - *received_at) : 0;
  return elapsed >= *expires_in ? 0 : *expires_in - elapsed;
}

rt::Task<Lifetime> token_remaining_lifetime(std::string server, config::McpServerConfig config) {
  OW_CO_TRY(auto path, resolve_mcp_file(effective_auth_key_name(server, config), kCredentialsFile));
  auto handle = start_lifetime_read(std::move(path), now_seconds());
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(McpOAuthError::of(McpOAuthError::Kind::join, "task failed to complete"));
  co_return std::move(*joined);
}

rt::Task<std::expected<void, McpOAuthError>> refresh_stored_credentials(std::string server,
                                                                       config::McpServerConfig config) {
  const std::string key = effective_auth_key_name(server, config);
  OW_CO_TRY(auto remote, remote_oauth_config(server, config));
  const std::string url = *remote.url;

  // Held to the end, and released with the frame when the caller abandons the refresh.
  auto lock = oauth_mutex_for(key);
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);

  auto reading = read_client_config_optional(key);
  OW_CO_TRY(auto client, co_await std::move(reading));
  if (!client) co_return std::unexpected(McpOAuthError::io("MCP OAuth client config not found; start authorization first"));

  OW_CO_TRY(auto built, build_authorization_manager(key, url));
  AuthorizationManager& manager = *built.manager;

  // The stored tokens go to the server they were issued for only.
  auto loading = manager.credential_store().load();
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(auth(stored.error()));
  if (*stored && !(*stored)->token_response.is_null())
    if (auto mismatch = resource_mismatch((*stored)->resource, url)) co_return std::unexpected(std::move(*mismatch));

  auto discovering = manager.discover_metadata();
  auto metadata = co_await std::move(discovering);
  if (!metadata) co_return std::unexpected(auth(metadata.error()));
  const std::string token_endpoint = metadata->token_endpoint;
  manager.set_metadata(std::move(*metadata));

  ClientSettings settings = to_client_settings(*client);
  if (auto bound = manager.configure_client(std::move(settings.client_id), std::move(settings.client_secret),
                                            std::move(settings.redirect_uri), std::move(settings.scopes));
      !bound)
    co_return std::unexpected(auth(bound.error()));

  auto refreshing = manager.refresh_token();
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(attach_response_dump(auth(refreshed.error()), built.log, token_endpoint));
  co_return std::expected<void, McpOAuthError>();
}

}  // namespace ow::mcp::oauth
