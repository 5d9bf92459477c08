// `ostrawind auth mcp login|status|logout`: the OAuth state of an HTTP MCP server from the
// terminal. The OAuth work itself is src/mcp/oauth; this adds the choice between the loopback
// callback and a pasted redirect URL, the browser, the questions and one line of result.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_types.hpp"
#include "cli/commands/auth/shared/browser.hpp"
#include "cli/report.hpp"
#include "config/loader/tolerant.hpp"
#include "config/mcp_server.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/local_callback.hpp"
#include "rt/task.hpp"

namespace ow::cli::commands::auth::mcp {

using shared::authorization_url_link;
using shared::BrowserUrlOpener;
using shared::open_in_browser;
using shared::open_or_copy;
using shared::PasteAnswer;
using shared::spawn_paste_reader;
using shared::UrlLabel;

CommandOutcome run(cli::auth::McpAuthArgs args, const std::optional<std::filesystem::path>& config_dir);

std::expected<config::McpServerConfig, ErrorReport> resolve_oauth_server(const config::TolerantEffectiveLoad& load,
                                                                         std::string_view name);

using OAuthResult = std::expected<bool, ow::mcp::oauth::McpOAuthError>;

// The steps of a login; tests swap them.
class LoginOAuthOps {
 public:
  virtual ~LoginOAuthOps() = default;
  virtual std::expected<ow::mcp::oauth::McpOAuthLocalCallback, ow::mcp::oauth::McpOAuthError> bind_local_callback() = 0;
  virtual rt::Task<std::expected<std::optional<ow::mcp::oauth::AuthorizationRequest>, ow::mcp::oauth::McpOAuthError>>
  start_authorization(std::string server, config::McpServerConfig config, std::string redirect_uri) = 0;
  virtual rt::Task<OAuthResult> finish_authorization(std::string server, config::McpServerConfig config,
                                                     std::string redirected_url) = 0;
  virtual rt::Task<OAuthResult> accept_local_callback(std::string server, config::McpServerConfig config,
                                                      ow::mcp::oauth::McpOAuthLocalCallback callback) = 0;
  virtual rt::Task<std::expected<bool, ErrorReport>> finish_fixed_redirect(std::string server,
                                                                           config::McpServerConfig config) = 0;
  virtual rt::Task<std::expected<bool, ow::mcp::oauth::McpOAuthError>> stored_credentials_available(
      std::string server, config::McpServerConfig config) = 0;
};

class ProductionLoginOAuthOps final : public LoginOAuthOps {
 public:
  std::expected<ow::mcp::oauth::McpOAuthLocalCallback, ow::mcp::oauth::McpOAuthError> bind_local_callback() override;
  rt::Task<std::expected<std::optional<ow::mcp::oauth::AuthorizationRequest>, ow::mcp::oauth::McpOAuthError>>
  start_authorization(std::string server, config::McpServerConfig config, std::string redirect_uri) override;
  rt::Task<OAuthResult> finish_authorization(std::string server, config::McpServerConfig config,
                                             std::string redirected_url) override;
  rt::Task<OAuthResult> accept_local_callback(std::string server, config::McpServerConfig config,
                                              ow::mcp::oauth::McpOAuthLocalCallback callback) override;
  rt::Task<std::expected<bool, ErrorReport>> finish_fixed_redirect(std::string server,
                                                                   config::McpServerConfig config) override;
  rt::Task<std::expected<bool, ow::mcp::oauth::McpOAuthError>> stored_credentials_available(
      std::string server, config::McpServerConfig config) override;
};

rt::Task<CommandOutcome> oauth_login(LoginOAuthOps& ops, std::string server, config::McpServerConfig config,
                                     std::optional<std::string> fixed_redirect, bool no_open, bool interactive);

void present_authorization(const ow::mcp::oauth::AuthorizationRequest& request, bool no_open);

}  // namespace ow::cli::commands::auth::mcp
