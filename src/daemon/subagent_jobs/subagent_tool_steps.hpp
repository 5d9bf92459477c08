// Shared by the files of the `subagent` tool: its log target, the tool lists the sub-agent's
// registry and the launch both read, and the steps execute() takes from the other files. Not
// for use outside src/daemon/subagent_jobs.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::core {
class ToolContext;
}
namespace ow::daemon::jobs {
class JobReservation;
class SubagentFinalizer;
}
namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::subagent::tool_detail {

inline constexpr std::string_view kTarget = "ostrawind_daemon::tools::subagent";

inline constexpr std::array<std::string_view, 6> kScratchTools = {
    "scratch_file_read",          "scratch_file_write",         "scratch_file_edit_search_replace",
    "scratch_file_read_hashline", "scratch_file_edit_hashline", "scratch_patch_edit"};
inline constexpr std::array<std::string_view, 5> kTodoTools = {"todo_create", "todo_update", "todo_complete",
                                                               "todo_delete", "todo_list"};

template <class Range>
bool listed(const Range& range, std::string_view name) {
  return std::find(std::begin(range), std::end(range), name) != std::end(range);
}

using state::AppState;
using SharedState = std::shared_ptr<AppState>;

// The call's launch snapshot: the session's tools with the scratch tools the caller may hand on.
struct LaunchSnapshot {
  std::shared_ptr<const core::ToolMap> tools;
  std::vector<std::string> eligible_scratch;
};

// subagent_member_launch.cpp: the snapshot, the shared completion step, the spawn records and
// each member's launch.
LaunchSnapshot launch_snapshot(const AppState& app);
std::shared_ptr<jobs::SubagentFinalizer> make_finalizer(const SharedState& app);
core::Message spawn_record(const AppState& app, const PreparedSubagentLaunch& prepared, const std::string& handle,
                           base::Timestamp at);
rt::Task<std::expected<void, std::string>> launch_prepared_subagent_with_spawn_inner(
    PreparedSubagentLaunch prepared, std::string handle, std::optional<std::string> batch_id,
    jobs::JobReservation* reservation, SharedState app, std::shared_ptr<turn_runner::SubagentRuntimeContext> context,
    std::optional<std::string> parent_prompt_id, base::Timestamp started_at, tools::SharedProgressLedger progress,
    rt::watch::Receiver<bool> job_cancel, std::shared_ptr<rt::Locked<std::deque<std::string>>> inbox);

// subagent_cooldown_wait.cpp: the wait for a cooling provider group.
std::uint64_t whole_millis(rt::Duration d);
rt::Task<bool> wait_out_cooldown(const core::ToolContext& ctx, SharedState app, std::string provider,
                                 rt::Duration remaining, std::optional<std::string> own_handle);

}  // namespace ow::daemon::subagent::tool_detail
