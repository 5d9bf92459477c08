#include "daemon/agent_loop/assistant_response/tool_batch.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/tool/tool.hpp"
#include "core/tool/tool_output.hpp"

namespace ow::daemon::agent_loop::tool_batch {

core::ToolResult error_result(std::string id, std::string text) {
  core::ToolResult result;
  result.tool_use_id = std::move(id);
  result.content = core::ToolResultContent::text(std::move(text));
  result.is_error = true;
  return result;
}

namespace {

}  // namespace

std::vector<core::ContentBlock::ToolUse> collect_tool_use_blocks(const std::vector<core::ContentBlock>& blocks) {
  std::vector<core::ContentBlock::ToolUse> calls;
  for (const auto& block : blocks)
    if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) calls.push_back(*use);
  return calls;
}

ToolBatchPlan plan_tool_batch(const std::vector<core::ContentBlock::ToolUse>& tool_uses, const core::ToolMap& registry,
                              std::uint32_t max_tool_batch_size, std::string_view tool_name_prefix) {
  ToolBatchPlan plan;
  const std::size_t calls = tool_uses.size();
  std::uint64_t counted = 0;
  const std::string max = std::to_string(max_tool_batch_size);
  for (const auto& call : tool_uses) {
    const auto found = registry.find(call.name);
    const core::Tool* tool = found == registry.end() ? nullptr : found->second.get();
    std::optional<std::string> refusal;
    if (tool && tool->requires_exclusive_batch() && calls >= 2) {
      refusal = "tool '" + core::tool_display_name(tool_name_prefix, call.name) +
                "' must be called by itself; retry with exactly one tool call in the assistant message";
    } else if (!(tool && tool->is_exempt_from_batch_limit())) {
      if (counted < std::numeric_limits<std::uint64_t>::max()) ++counted;
      if (counted > max_tool_batch_size) {
        refusal = "exceeded max tool batch size: this model may issue at most " + max +
                  " counted tool calls in one assistant message; retry with no more than " + max +
                  " counted tool calls";
      }
    }
    if (refusal) {
      plan.rejections.insert_or_assign(call.id, error_result(call.id, std::move(*refusal)));
    } else {
      plan.executable.push_back(call);
      plan.executable_ids.insert(call.id);
    }
  }
  return plan;
}

std::vector<core::ToolResult> append_not_executed_tool_results(std::vector<core::ToolResult>& results,
                                                               const std::vector<core::ContentBlock::ToolUse>& tool_uses) {
  const std::size_t before = results.size();
  for (const auto& call : tool_uses) {
    const bool answered =
        std::ranges::any_of(results, [&](const core::ToolResult& r) { return r.tool_use_id == call.id; });
    if (!answered) results.push_back(error_result(call.id, "not executed because an earlier mutating tool failed"));
  }
  return {results.begin() + static_cast<std::ptrdiff_t>(before), results.end()};
}

}  // namespace ow::daemon::agent_loop::tool_batch
