// The configurator's side of an MCP OAuth login: a worker thread that starts the authorization
// and serves the loopback callback (or, with a fixed redirect URI, waits for a pasted redirect
// URL), finisher threads for pasted URLs, and the session through which the configurator's loop
// follows them without ever blocking. Discovery, registration, PKCE, the code exchange and the
// credential files are the MCP OAuth library's.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/configurator/edit_sessions.hpp"
#include "config/mcp_server.hpp"
#include "mcp/oauth/authorize.hpp"
#include "mcp/oauth/error.hpp"
#include "mcp/oauth/local_callback.hpp"
#include "rt/task.hpp"
#include "tui_kit/input_event.hpp"

namespace ow::cli::configurator {

// The worker's OAuth steps; tests swap them.
class WorkerOAuthOps {
 public:
  virtual ~WorkerOAuthOps() = default;
  virtual std::expected<mcp::oauth::McpOAuthLocalCallback, mcp::oauth::McpOAuthError> bind_local_callback() = 0;
  virtual rt::Task<std::expected<mcp::oauth::AuthorizationRequest, mcp::oauth::McpOAuthError>> start_authorization(
      std::string server, config::McpServerConfig config, std::string redirect_uri) = 0;
  virtual rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> accept_local_callback(
      mcp::oauth::McpOAuthLocalCallback callback, std::string server, config::McpServerConfig config) = 0;
  // Normalises the pasted URL, checks it against a fixed redirect URI and completes the login.
  virtual rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> complete_authorization(
      std::string server, config::McpServerConfig config, std::string pasted) = 0;
  // Runs on the calling thread.
  virtual std::expected<bool, mcp::oauth::McpOAuthError> stored_credentials_available(
      std::string_view server, const config::McpServerConfig& config) = 0;
};

class ProductionWorkerOAuthOps final : public WorkerOAuthOps {
 public:
  std::expected<mcp::oauth::McpOAuthLocalCallback, mcp::oauth::McpOAuthError> bind_local_callback() override;
  rt::Task<std::expected<mcp::oauth::AuthorizationRequest, mcp::oauth::McpOAuthError>> start_authorization(
      std::string server, config::McpServerConfig config, std::string redirect_uri) override;
  rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> accept_local_callback(
      mcp::oauth::McpOAuthLocalCallback callback, std::string server, config::McpServerConfig config) override;
  rt::Task<std::expected<bool, mcp::oauth::McpOAuthError>> complete_authorization(std::string server,
                                                                                 config::McpServerConfig config,
                                                                                 std::string pasted) override;
  std::expected<bool, mcp::oauth::McpOAuthError> stored_credentials_available(
      std::string_view server, const config::McpServerConfig& config) override;
};

struct McpOAuthEvent {
  enum class Kind : std::uint8_t { authorization_url, completed, failed, disconnected };
  Kind kind = Kind::failed;
  std::string authorization_url;
  std::string redirect_uri;
  bool listening = false;              // authorization_url: a local callback waits
  bool token_already_available = false;  // completed
  std::string message;                 // failed
};

// One login; at most one exists. Dropping it stops a waiting local callback (and frees its
// port); a finisher already running is not stopped.
class McpOAuthSession {
 public:
  static std::unique_ptr<McpOAuthSession> start(std::string server, config::McpServerConfig config,
                                                std::shared_ptr<WorkerOAuthOps> ops);
  ~McpOAuthSession();
  McpOAuthSession(const McpOAuthSession&) = delete;
  McpOAuthSession& operator=(const McpOAuthSession&) = delete;

  // One new event without blocking; `disconnected` once every thread ended without a result.
  std::optional<McpOAuthEvent> poll();
  // Nothing while completing or for a blank input; else a finisher starts. Whether it did.
  bool submit_pasted_redirect();
  bool clear_callback_input();
  void set_callback_input_text(std::string_view text);
  bool callback_input_handle_key(const ::ow::tui::KeyEvent& key);
  // Only while the URL is known and nothing completes: 0 → 1 → 2 and back, without wrapping.
  bool focus_next();
  bool focus_previous();
  // The authorization URL the loop opens once.
  std::optional<std::string> take_pending_open();

  const std::string& server_name() const { return server_; }
  const std::string& redirect_label() const { return redirect_label_; }
  const std::optional<std::string>& authorization_url() const { return authorization_url_; }
  const std::optional<std::string>& redirect_uri() const { return redirect_uri_; }
  const SingleLineInput& callback_input() const { return input_; }
  bool completing() const { return completing_; }
  bool ready() const { return authorization_url_.has_value() && redirect_uri_.has_value(); }
  std::uint8_t focus() const { return focus_; }

  struct Shared;

 private:
  McpOAuthSession(std::string server, config::McpServerConfig config, std::shared_ptr<WorkerOAuthOps> ops);

  std::string server_;
  config::McpServerConfig config_;
  std::shared_ptr<WorkerOAuthOps> ops_;
  std::shared_ptr<Shared> shared_;
  std::string redirect_label_ = "local OAuth helper";
  SingleLineInput input_;
  std::optional<std::string> authorization_url_;
  std::optional<std::string> redirect_uri_;
  std::optional<std::string> pending_open_;
  bool completing_ = false;
  std::uint8_t focus_ = 0;
};

}  // namespace ow::cli::configurator
