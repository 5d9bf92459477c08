#include "daemon/routes/mcp_oauth_callback.hpp"

#include <array>

#include "daemon/routes/extract.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/local_callback.hpp"

namespace ow::daemon::routes {

namespace {

constexpr std::array<QueryField<LocalOAuthCallbackQuery>, 5> kCallbackFields = {{
    {"code", &LocalOAuthCallbackQuery::code},
    {"state", &LocalOAuthCallbackQuery::state},
    {"iss", &LocalOAuthCallbackQuery::iss},
    {"error", &LocalOAuthCallbackQuery::error},
    {"error_description", &LocalOAuthCallbackQuery::error_description},
}};

httpd::Response told_text(const LocalOAuthCallbackSink& told, int status, std::string text, bool completed) {
  if (told) told(LocalOAuthCallbackOutcome{completed, text});
  return httpd::Response::text(status, std::move(text));
}

}  // namespace

httpd::Task<httpd::Response> local_oauth_callback(const httpd::Request& request, std::string server,
                                                  config::McpServerConfig config, LocalOAuthCallbackSink told) {
  auto query = extract_query(request, kCallbackFields);
  if (!query) {
    if (told) told(LocalOAuthCallbackOutcome{false, query.error().body});
    co_return std::move(query.error());
  }
  if (query->error)
    co_return told_text(told, 400,
                        "OAuth authorization failed: " + *query->error + " " + query->error_description.value_or(""),
                        false);
  if (!query->code || !query->state) co_return told_text(told, 400, "OAuth callback missing code or state", false);
  auto completing = mcp::oauth::complete_authorization_with_code(std::move(server), std::move(config),
                                                                 std::move(*query->code), std::move(*query->state),
                                                                 std::move(query->iss));
  auto completed = co_await std::move(completing);
  if (!completed) co_return told_text(told, 502, "OAuth token exchange failed: " + completed.error().display(), false);
  co_return told_text(told, 200, std::string(mcp::oauth::kCallbackSuccessText), true);
}

}  // namespace ow::daemon::routes
