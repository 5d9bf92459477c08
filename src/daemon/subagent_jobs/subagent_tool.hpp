// The model's `subagent` tool: one call prepares every member of a batch, admits the batch as
// a whole (reserved in the job registry, written to the session log, published behind the
// concurrency limit), launches the members in order and answers at once with their handles.
// Each member then runs as a job of its own (subagent_run.hpp) and reports through its exit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/tool/tool.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/subagent_launch/launch_preparation.hpp"
#include "daemon/tools/progress_update.hpp"
#include "daemon/turn_runner/subagent_runtime_context.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::subagent {

class SubagentTool final : public core::Tool {
 public:
  // `parent` is the handle of the sub-agent this tool belongs to; none for the main session.
  explicit SubagentTool(std::shared_ptr<turn_runner::SubagentRuntimeContext> context,
                        std::optional<std::string> parent = std::nullopt)
      : context_(std::move(context)), parent_(std::move(parent)) {}
  rt::Task<core::ToolDefinition> definition() const override;
  rt::Task<core::ToolOutput> execute(boost::json::value input, const core::ToolContext& context) const override;
  // The input's own parser gives the messages of each refusal (a count of 65, a count as text).
  bool bypasses_input_validation() const override { return true; }

 private:
  std::shared_ptr<turn_runner::SubagentRuntimeContext> context_;
  std::optional<std::string> parent_;
};

// The sub-agent's own registry: its allowed names cut from the parent's registry (never
// switch_facet, tool_search, subagent, message_subagent; tools excluded from sub-agents only
// when they are no job tool), fresh todo tools over its own store (none without one), the exit
// tool over its schema, its own progress tool, and a tool_search over what it holds when its
// model loads tools on demand. A `subagent` entry is left empty for the run to fill.
std::shared_ptr<core::ToolMap> build_subagent_tool_registry(const core::ToolMap& parent,
                                                            const PreparedSubagentLaunch& prepared,
                                                            const std::set<std::string>& denied,
                                                            const std::shared_ptr<services::TodoStorage>& todos,
                                                            const tools::SharedProgressLedger& progress,
                                                            const std::string& handle);

// Replaces the registry's `tool_search` by one over what the registry holds now, for the
// facet's tools (ascending) less those always sent in full.
void rebuild_subagent_tool_search(core::ToolMap& registry, std::vector<std::string> facet_tools,
                                  const std::set<std::string>& undefer);

// Brings a sub-agent's scratch tools in line with the ones eligible now, taken from the
// session's registry: unchanged (false) when the two lists already match.
bool reconcile_subagent_scratch_tools(core::ToolMap& tools, std::vector<std::string>& facet_tools,
                                      std::set<std::string>& undefer, const core::ToolMap& session_registry,
                                      const std::vector<std::string>& eligible);

// The tool registry's factory over the session's state.
std::shared_ptr<core::Tool> make_subagent_tool(const std::shared_ptr<state::AppState>& state);
// Hands the factory to the tool registry; the daemon's wiring calls it once.
void install_subagent_tool();

// Test seam: called with the 1-based ordinal just before a member's task is attached; true
// makes the attach fail as a reservation that was already used does.
void set_attach_fault_for_testing(std::function<bool(std::uint32_t ordinal)> fault);

}  // namespace ow::daemon::subagent
