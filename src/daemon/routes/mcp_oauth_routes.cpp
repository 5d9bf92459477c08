// POST /mcp/{server_name}/oauth/start and /oauth/callback: a client signs the session in to an
// HTTP MCP server configured for OAuth. The start chooses where the browser comes back to (the
// server's fixed redirect URI, the client's own, or a loopback listener of ours bound for this
// login alone) and answers the authorization URL; the callback takes the URL the browser was
// sent back to. A stored token reconnects the server.
#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/meta.hpp"
#include "core/catalog/redirect_url.hpp"
#include "core/wire/mcp_oauth_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/extensions/observer.hpp"
#include "daemon/extensions/placeholders.hpp"
#include "daemon/extensions/publication.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/mcp_control.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "httpd/message.hpp"
#include "mcp/connect.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/error.hpp"
#include "mcp/oauth/http_client.hpp"
#include "mcp/oauth/local_callback.hpp"
#include "mcp/oauth/redirect.hpp"
#include "mcp/server_handle.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::routes {
namespace mcp_control {

rt::Task<void> reconnect_after_oauth_task(std::shared_ptr<state::AppState> app,
                                          std::shared_ptr<mcp::McpServerHandle> handle) {
  auto observer = std::make_shared<extension_publication::DaemonMcpObserver>(app);
  rt::Task<std::optional<std::shared_ptr<const mcp::LaunchGate>>> asking =
      extension_publication::launch_gate_for(app, handle);
  std::optional<std::shared_ptr<const mcp::LaunchGate>> gate = co_await std::move(asking);
  if (!gate) co_return;   // an HTTP server never needs an approval
  rt::Task<mcp::ManualReconnectOutcome> connecting = mcp::manual_reconnect(handle, observer, *gate);
  (void)co_await std::move(connecting);
  if ((co_await handle->status()).connected()) co_await extension_publication::publish_mcp_change_boxed(app);
}

void spawn_reconnect_after_oauth(std::shared_ptr<state::AppState> app, const std::string& server) {
  const std::shared_ptr<const state::McpHandleMap> handles = app->services.mcp_handles.load();
  const auto it = handles->find(server);
  if (it == handles->end() || !it->second) return;
  (void)rt::spawn(reconnect_after_oauth_task(std::move(app), it->second), "mcp-oauth-reconnect");
}

// The loopback listener of one login: one browser callback completes it (or the bound passes),
// then the port closes.
rt::Task<void> local_oauth_callback_task(std::shared_ptr<state::AppState> app, std::string server,
                                         config::McpServerConfig config, mcp::oauth::McpOAuthLocalCallback callback) {
  rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> serving =
      mcp::oauth::accept_local_callback(std::move(callback), server, std::move(config));
  auto completed = co_await std::move(serving);
  if (!completed) {
    OW_LOG_WARN(kTarget, "local MCP OAuth callback listener failed", {"err", completed.error().display()},
                {"server", server});
    co_return;
  }
  spawn_reconnect_after_oauth(std::move(app), server);
}

}  // namespace mcp_control

namespace {

httpd::Response mcp_oauth_refusal(int status, std::string_view code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::string(code), std::move(message), std::nullopt}));
}

int mcp_oauth_status(const mcp::oauth::McpOAuthError& error) {
  using Kind = mcp::oauth::McpOAuthError::Kind;
  switch (error.kind) {
    case Kind::path:
    case Kind::io:
    case Kind::json:
    case Kind::url:
    case Kind::join:
      return 500;
    case Kind::auth:
    case Kind::auth_with_response:
      return 502;
    default:
      return 400;
  }
}

httpd::Response mcp_oauth_error(const mcp::oauth::McpOAuthError& error) {
  return mcp_oauth_refusal(mcp_oauth_status(error), "mcp_oauth_error", error.display());
}

// The entry of an HTTP server configured for OAuth, or the refusal.
std::expected<config::McpServerConfig, httpd::Response> oauth_server_config(const state::AppState& app,
                                                                            const std::string& server) {
  const std::shared_ptr<const config::EffectiveConfig> config = app.models.config.load();
  const auto it = config->config.mcp_servers.find(server);
  if (it == config->config.mcp_servers.end())
    return std::unexpected(mcp_oauth_refusal(404, "server_not_found",
                                             fmt::format("MCP server '{}' is not in the current config", server)));
  const auto* http = std::get_if<config::McpHttpTransport>(&it->second.transport.v);
  if (!http || !std::holds_alternative<config::McpRemoteAuthConfig::OAuth>(http->auth.v))
    return std::unexpected(mcp_oauth_refusal(400, "server_not_oauth",
                                             fmt::format("MCP server '{}' is not configured with OAuth auth", server)));
  return it->second;
}

bool override_carries_userinfo(std::string_view text) {
  auto parsed = core::normalize_pasted_redirect_url(text);
  return parsed && mcp::oauth::url_has_userinfo(parsed->href);
}

}  // namespace

httpd::Task<httpd::Response> start_mcp_oauth(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  auto body = co_await read_json<core::McpOAuthStartRequest>(request);
  if (!body) co_return std::move(body.error());
  auto config = oauth_server_config(*app, server);
  if (!config) co_return std::move(config.error());

  const std::optional<std::string> fixed = mcp::oauth::redirect_policy(*config);
  std::string redirect_uri;
  std::optional<mcp::oauth::McpOAuthLocalCallback> listener;
  if (!body->redirect_uri && !fixed) {
    auto bound = mcp::oauth::bind_local_callback();
    if (!bound)
      co_return mcp_oauth_refusal(500, "local_callback_bind_failed",
                                  "failed to bind local OAuth callback listener: " + bound.error().display());
    redirect_uri = bound->redirect_uri();
    listener.emplace(std::move(*bound));
  } else if (!body->redirect_uri) {
    redirect_uri = *fixed;
  } else if (!fixed) {
    if (override_carries_userinfo(*body->redirect_uri))
      co_return mcp_oauth_refusal(400, "redirect_uri_userinfo",
                                  "redirect_uri must not carry a userinfo component (user:password@host); supply a "
                                  "redirect URI without embedded credentials");
    redirect_uri = *body->redirect_uri;
  } else {
    auto normalized = core::normalize_pasted_redirect_url(*body->redirect_uri);
    if (!normalized || !mcp::oauth::fixed_redirect_uri_matches(*fixed, *normalized))
      co_return mcp_oauth_refusal(400, "redirect_uri_mismatch",
                                  fmt::format("requested redirect_uri {} does not match this server's configured "
                                              "fixed redirect URI {}",
                                              *body->redirect_uri, *fixed));
    redirect_uri = *fixed;
  }

  rt::Task<std::expected<mcp::oauth::AuthorizationRequest, mcp::oauth::McpOAuthError>> starting =
      mcp::oauth::start_authorization(server, *config, redirect_uri);
  auto started = co_await std::move(starting);
  if (!started) co_return mcp_oauth_error(started.error());
  const bool local = listener.has_value();
  if (listener)
    (void)rt::spawn(mcp_control::local_oauth_callback_task(app, server, *config, std::move(*listener)),
                    "mcp-oauth-callback");
  core::McpOAuthStartResponse answer{started->authorization_url, redirect_uri, local};
  co_return httpd::Response::json(200, rl::to_json(answer));
}

httpd::Task<httpd::Response> finish_mcp_oauth(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string server(request.param("server_name"));
  auto body = co_await read_json<core::McpOAuthCallbackRequest>(request);
  if (!body) co_return std::move(body.error());
  auto config = oauth_server_config(*app, server);
  if (!config) co_return std::move(config.error());

  rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> completing =
      mcp::oauth::complete_authorization(server, *config, body->redirect_url);
  auto completed = co_await std::move(completing);
  if (!completed) co_return mcp_oauth_error(completed.error());
  mcp_control::spawn_reconnect_after_oauth(app, server);
  co_return httpd::Response::json(200, rl::to_json(core::McpOAuthCallbackResponse{*completed}));
}

namespace {

void describe_mcp_oauth_operation(OperationDescription& operation, const rl::TypeOps& request_type) {
  boost::json::object request_body = json_response(operation, "", request_type);
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  operation.members["parameters"] = boost::json::array{boost::json::object{
      {"name", "server_name"},
      {"in", "path"},
      {"description", "Configured MCP server name"},
      {"required", true},
      {"schema", boost::json::object{{"type", "string"}}}}};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace

void describe_start_mcp_oauth(OperationDescription& operation) {
  describe_mcp_oauth_operation(operation, rl::ops_of<core::McpOAuthStartRequest>());
  add_json_response(operation, "200", "OAuth authorization started.", rl::ops_of<core::McpOAuthStartResponse>());
  add_json_response(operation, "400",
                    "Server is not OAuth-configured, a caller-supplied `redirect_uri` does not match the server's "
                    "configured fixed redirect URI (`redirect_uri_mismatch`), or an ephemeral-loopback override "
                    "carries a userinfo component (`redirect_uri_userinfo`).",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "server_name not in current config", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "502", "OAuth discovery or registration failed.", rl::ops_of<core::ErrorBody>());
}

void describe_finish_mcp_oauth(OperationDescription& operation) {
  describe_mcp_oauth_operation(operation, rl::ops_of<core::McpOAuthCallbackRequest>());
  add_json_response(operation, "200", "OAuth callback accepted and token stored.",
                    rl::ops_of<core::McpOAuthCallbackResponse>());
  add_json_response(operation, "400", "Invalid callback or non-OAuth server.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "server_name not in current config", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "502", "OAuth token exchange failed.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
