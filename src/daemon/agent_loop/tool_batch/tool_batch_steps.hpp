// Shared by the files of the batch driver: what every call of a batch reads, one call as its
// steps hand it on, and the steps the driver's loop takes from the other files. Not for use
// outside src/daemon/agent_loop/tool_batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/content/content_block.hpp"
#include "core/tool/sinks.hpp"
#include "core/tool/terminal_action.hpp"
#include "core/tool/tool.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_driver.hpp"
#include "daemon/agent_loop/tool_batch/tool_batch_state.hpp"
#include "daemon/agent_loop/tool_batch_plan.hpp"
#include "daemon/agent_loop/tool_run/running_tool_call.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::core {
class ToolContext;
}
namespace ow::daemon::protections {
class LazyAgentBlockChecker;
}
namespace ow::daemon::agent_loop::tool_run {
struct ToolRunServices;
}

namespace ow::daemon::agent_loop::tool_batch::driver_detail {

using turn_runner::TurnRunner;
using ToolUses = std::vector<core::ContentBlock::ToolUse>;

inline constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::tool_execution";

// What every call of one batch reads, fixed when the batch starts.
struct BatchScope {
  ToolUses tool_uses;
  ToolBatchPlan plan;
  std::optional<std::uint64_t> raw_history_index;
  std::shared_ptr<const PostToolReminders> reminders;
  std::shared_ptr<PostToolContextDiscovery> discovery;
  std::shared_ptr<const core::ToolMap> registry;
  tool_run::ToolRunServices* services = nullptr;
  std::string prefix;
  std::string session_id;
  std::string handle;
  std::filesystem::path project_root;
  // The session's image files, one service for every call of the batch; none without a session
  // directory.
  std::shared_ptr<core::ToolResultImagePersistence> image_persistence;
};

// One call as its steps hand it on: the screening fills the input it runs with, its tool (null
// when the registry has none) and its working directory.
struct BatchCall {
  std::size_t index = 0;
  std::string call_id;
  std::string tool_name;
  boost::json::value effective;
  std::shared_ptr<core::Tool> tool;
  std::filesystem::path working_dir;
};

// What a step of one call tells the batch loop: go on with this call, go on with the next one,
// or end the batch with an outcome.
struct CallStep {
  enum class Next { this_call, next_call };
  CallStep(Next next);
  CallStep(ToolBatchOutcome outcome);
  std::variant<Next, ToolBatchOutcome> v;
};

struct CallContextParts {
  std::filesystem::path project_root;
  std::filesystem::path working_dir;
  std::optional<allowed_paths::FilesystemAccessDecision> path_decision;
  std::shared_ptr<core::ToolTerminalActionSlot> terminal_action;
  std::shared_ptr<core::WriteTargetSink> write_target;
  std::shared_ptr<core::ReadProvenanceSink> read_provenance;
  std::shared_ptr<core::ToolResultImagePersistence> image_persistence;
};

// tool_batch_driver.cpp: the endings and checks every step uses.
ToolBatchOutcome failed(TurnError error);
ToolBatchOutcome ended(TurnResult result);
bool changed(const std::optional<rt::watch::Receiver<std::uint64_t>>& watch);
bool shutting_down(const std::optional<rt::watch::Receiver<bool>>& watch);
std::string prompt_text(const TurnRunner& runner);
rt::Task<ToolBatchOutcome> end_cancelled(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                         const ToolUses& tool_uses);
rt::Task<ToolBatchOutcome> end_shutdown(std::shared_ptr<TurnRunner> runner, ToolBatchState* state,
                                        const ToolUses* tool_uses);

// tool_call_context.cpp: the runner's places and guards, the session state a finished call
// touches (the callers check that the runner has a session), and the context one call runs in.
std::filesystem::path project_root_of(const TurnRunner& runner);
std::filesystem::path current_dir_of(const TurnRunner& runner);
allowed_paths::SharedAllowedPaths allowed_of(const TurnRunner& runner);
std::shared_ptr<protections::LazyAgentBlockChecker> agent_block_checker_of(const TurnRunner& runner);
// The image files of the runner's session under <session directory>/tool-results; none when the
// runner has no sessions directory.
std::shared_ptr<core::ToolResultImagePersistence> image_persistence_of(const TurnRunner& runner);
std::optional<std::filesystem::path> active_plan_path(const TurnRunner& runner);
void clear_active_backgroundable_tool(const TurnRunner& runner);
void invalidate_file_catalog(const TurnRunner& runner);
core::ToolContext build_tool_context(const TurnRunner& runner, const std::string& call_id,
                                     const CallContextParts& parts);

// tool_call_screening.cpp: the checks before the permission gate, in order: cancellation and
// shutdown, the plan's refusals, the announcement, preflight, external paths, .agentblock.
rt::Task<CallStep> screen_call(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, ToolBatchState* state,
                               const BatchScope* batch, BatchCall* call);

// tool_call_completion.cpp: everything after the tool ran, up to the checks that may end the
// batch; never `this_call`.
rt::Task<CallStep> complete_call(std::shared_ptr<TurnRunner> runner, TurnLoopFrame* frame, ToolBatchState* state,
                                 const BatchScope* batch, const BatchCall* call, tool_run::ToolRunCompleted done,
                                 CallContextParts parts, std::vector<permission_gate::PermissionNotice>* notices);

}  // namespace ow::daemon::agent_loop::tool_batch::driver_detail
