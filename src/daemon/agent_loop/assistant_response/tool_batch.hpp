// Planning the tool batch of one assistant response: which calls run and which are refused
// up front with the error result the model gets instead. Planning cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/tool/tool_filters.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/tool_batch_plan.hpp"

namespace ow::daemon::agent_loop::tool_batch {

// A failed result answering the tool use `id` with `text`.
core::ToolResult error_result(std::string id, std::string text);

// The tool uses of the blocks, in block order; every other kind is skipped.
std::vector<core::ContentBlock::ToolUse> collect_tool_use_blocks(const std::vector<core::ContentBlock>& blocks);

// One pass in model order. An exclusive tool is refused in a message of two or more calls and
// not counted; an exempt tool runs uncounted; every other call (unknown names included) is
// counted and refused past `max_tool_batch_size`.
ToolBatchPlan plan_tool_batch(const std::vector<core::ContentBlock::ToolUse>& tool_uses, const core::ToolMap& registry,
                              std::uint32_t max_tool_batch_size, std::string_view tool_name_prefix);

// One "not executed because an earlier mutating tool failed" result for every call without a
// result yet; the appended results, in order.
std::vector<core::ToolResult> append_not_executed_tool_results(std::vector<core::ToolResult>& results,
                                                               const std::vector<core::ContentBlock::ToolUse>& tool_uses);

}  // namespace ow::daemon::agent_loop::tool_batch
