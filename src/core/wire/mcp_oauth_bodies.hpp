// Bodies of the MCP server OAuth routes (start and callback).
#pragma once

#include <optional>
#include <string>

#include "base/record/decl.hpp"

namespace ow::core {

struct McpOAuthStartRequest {
  std::optional<std::string> redirect_uri;   // checked by the route, not the reader
  friend bool operator==(const McpOAuthStartRequest&, const McpOAuthStartRequest&) = default;
};
OW_RL_DECLARE(McpOAuthStartRequest);

struct McpOAuthStartResponse {
  std::string authorization_url;
  std::string redirect_uri;
  bool local_callback = false;   // the daemon's own loopback listener receives the redirect
  friend bool operator==(const McpOAuthStartResponse&, const McpOAuthStartResponse&) = default;
};
OW_RL_DECLARE(McpOAuthStartResponse);

// The key is `redirect_url`, not `redirect_uri`.
struct McpOAuthCallbackRequest {
  std::string redirect_url;
  friend bool operator==(const McpOAuthCallbackRequest&, const McpOAuthCallbackRequest&) = default;
};
OW_RL_DECLARE(McpOAuthCallbackRequest);

struct McpOAuthCallbackResponse {
  bool access_token_available = false;
  friend bool operator==(const McpOAuthCallbackResponse&, const McpOAuthCallbackResponse&) = default;
};
OW_RL_DECLARE(McpOAuthCallbackResponse);

}  // namespace ow::core
