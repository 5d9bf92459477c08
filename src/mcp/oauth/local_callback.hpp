// The one-shot loopback endpoint a browser returns to after an MCP OAuth authorization: one
// connection on 127.0.0.1, its request turned into the callback URL, the authorization
// completed with it, and a short plain-text page for the browser.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/mcp_server.hpp"
#include "mcp/oauth/error.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

inline constexpr std::size_t kCallbackHeadLimit = 8192;
inline constexpr std::string_view kCallbackSuccessText = "OAuth complete. You can now return to Ostrawind.";
// A login whose browser never comes back gives its port up after this long.
inline constexpr std::chrono::seconds kLocalCallbackWait{600};

// An owned listening socket on 127.0.0.1 and the redirect URI naming its port.
class McpOAuthLocalCallback {
 public:
  McpOAuthLocalCallback(int fd, std::string redirect_uri) : fd_(fd), redirect_uri_(std::move(redirect_uri)) {}
  McpOAuthLocalCallback(McpOAuthLocalCallback&& other) noexcept;
  McpOAuthLocalCallback& operator=(McpOAuthLocalCallback&& other) noexcept;
  ~McpOAuthLocalCallback();
  const std::string& redirect_uri() const { return redirect_uri_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string redirect_uri_;
};

std::expected<McpOAuthLocalCallback, McpOAuthError> bind_local_callback();

// The callback URL of a request head, resolved against the redirect URI, or the error that
// rejects it (its text is the 400 page).
std::expected<std::string, McpOAuthError> callback_url_of_request(std::string_view head, std::string_view redirect_uri);

// The whole HTTP/1.1 answer to the browser.
std::string callback_response(std::uint16_t status, std::string_view body);

// Serves one connection, completes the authorization and answers the browser. Gives up with
// "local callback timed out after 600s" when no browser connects in time.
rt::Task<std::expected<bool, McpOAuthError>> accept_local_callback(McpOAuthLocalCallback callback, std::string server,
                                                                   config::McpServerConfig config,
                                                                   std::chrono::seconds wait = kLocalCallbackWait);

}  // namespace ow::mcp::oauth
