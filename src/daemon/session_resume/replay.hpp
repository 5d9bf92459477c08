// Small pure replays over a session's message list: what state, permission mode, facet, model
// and MCP switches the history leaves behind, and which sub-agent spawns it never closed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"

namespace ow::daemon::session_resume {

// The session state the history's state entries build (state updates, context clears,
// compaction boundaries), with `project_dir` as the working-directory floor.
core::DurableSessionState replay_state(const std::vector<core::Message>& history,
                                       const std::filesystem::path& project_dir);

std::optional<core::PermissionMonitor> replay_permission_mode(const std::vector<core::Message>& history);
std::optional<std::string> latest_history_facet(const std::vector<core::Message>& history);
// The last model switch's target model and effort (any switch form).
struct ModelSwitchTarget {
  std::string model;
  std::optional<core::ReasoningEffort> effort;
};
std::optional<ModelSwitchTarget> latest_model_switch(const std::vector<core::Message>& history);
inline std::optional<core::ReasoningEffort> replay_active_model_switch_effort(const std::vector<core::Message>& h) {
  auto last = latest_model_switch(h);
  return last ? last->effort : std::nullopt;
}
// Per MCP server, the enabled state of its last switch.
std::map<std::string, bool> replay_mcp_server_switches(const std::vector<core::Message>& history);
// Whether a turn took place: a human prompt, an assistant reply or a tool result.
bool history_shows_turn_activity(const std::vector<core::Message>& history);

// The number the next pasted image gets: one more than the highest N among the history's image
// references named "pasted-image-N.{png,jpeg,gif,webp}" (saturating), or 1 without one.
std::uint64_t parse_pasted_image_label(const std::vector<core::Message>& history);

// One cancelled completion, stamped `now`, per spawn that no completion with its handle follows.
std::vector<core::Message> synthesize_cancelled_completions_for_orphaned_spawns(
    const std::vector<core::Message>& history, base::Timestamp now);

}  // namespace ow::daemon::session_resume
