// What the supervisor of an OAuth HTTP MCP server needs to rotate its token before it expires:
// how long the stored token has left, and an unconditional refresh of the stored credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "config/mcp_server.hpp"
#include "mcp/oauth/error.hpp"
#include "rt/task.hpp"

namespace ow::mcp::oauth {

// A token with strictly fewer seconds left than this is rotated.
inline constexpr std::uint64_t kTokenRotationThresholdSecs = 300;

// expires_in − (now − received_at), both differences floored at 0; nothing when either member
// is unknown. A clock before the epoch (`now` < 0) leaves the whole lifetime.
std::optional<std::uint64_t> remaining_lifetime_secs(std::optional<std::uint64_t> expires_in,
                                                     std::optional<std::int64_t> received_at, std::int64_t now);

// The stored token's remaining lifetime in seconds by the runtime's wall clock; nothing when the
// credentials, their lifetime or their receipt time are unknown.
rt::Task<std::expected<std::optional<std::uint64_t>, McpOAuthError>> token_remaining_lifetime(
    std::string server, config::McpServerConfig config);

// Asks the authorization server for a new token with the stored refresh token, whatever the
// current one has left, and saves it to credentials.json. Holds the key's lock throughout; on
// any failure the file is left as it was.
rt::Task<std::expected<void, McpOAuthError>> refresh_stored_credentials(std::string server,
                                                                       config::McpServerConfig config);

}  // namespace ow::mcp::oauth
