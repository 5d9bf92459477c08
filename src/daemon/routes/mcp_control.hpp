// The pieces of the MCP server control routes (mcp_control.cpp) that their tasks and tests use.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "daemon/history_callers/history_callers.hpp"
#include "rt/task.hpp"

namespace ow::mcp {
class McpServerHandle;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::mcp_control {

inline constexpr std::string_view kTarget = "ostrawind_daemon::routes::mcp";
inline constexpr std::string_view kManualDisconnectReason = "manual disconnect";
inline constexpr std::string_view kManualDisableReason = "manually disabled";
inline constexpr std::string_view kSingleShotFailureReason = "stdio transport failed; single-shot with no auto-reconnect";

// True when `choice` is exactly the latest choice committed for `server`.
bool mcp_choice_is_latest(const state::AppState& app, const std::string& server, std::uint64_t choice);

// Appends the server's mcp_server_switch_v1 and makes it the latest choice; the choice number,
// or 500 "history_persistence_failed".
rt::Task<std::expected<std::uint64_t, history_callers::HttpFailure>> persist_mcp_server_choice(
    std::shared_ptr<state::AppState> app, std::string server, bool enabled);

struct Admission {
  enum class Kind : std::uint8_t { admitted, superseded, handle_missing };
  Kind kind = Kind::superseded;
  std::shared_ptr<mcp::McpServerHandle> handle;   // admitted
  std::uint64_t action = 0;                       // admitted: the manual-action number taken
};
// Under the admission lock: the choice still latest, the handle found, a manual-action number.
Admission admit_mcp_server_choice(state::AppState& app, const std::string& server, std::uint64_t choice);

// The background work of a reconnect and an enable; both end without effect once a newer manual
// action (or, for an enable, a newer choice) overtook them.
rt::Task<void> manual_reconnect_task(std::shared_ptr<state::AppState> app, std::string server,
                                     std::shared_ptr<mcp::McpServerHandle> handle, std::uint64_t action);
rt::Task<void> enable_task(std::shared_ptr<state::AppState> app, std::string server,
                           std::shared_ptr<mcp::McpServerHandle> handle, std::uint64_t action, std::uint64_t choice);

}  // namespace ow::daemon::routes::mcp_control
