// The page a browser reaches on the daemon's loopback OAuth listener after authorizing an HTTP
// MCP server: the callback's query checked, the authorization completed, one plain-text answer.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "config/mcp_server.hpp"
#include "httpd/message.hpp"
#include "mcp/oauth/error.hpp"

namespace ow::daemon::routes {

struct LocalOAuthCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> iss;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// What the page told the browser: completed, or the error text it showed.
struct LocalOAuthCallbackOutcome {
  bool completed = false;
  std::string message;
};
using LocalOAuthCallbackSink = std::function<void(const LocalOAuthCallbackOutcome&)>;

httpd::Task<httpd::Response> local_oauth_callback(const httpd::Request& request, std::string server,
                                                  config::McpServerConfig config, LocalOAuthCallbackSink told);

}  // namespace ow::daemon::routes
