// The plan of one tool batch: which calls of an assistant message may run, and for each call
// refused up front the error result the model receives instead. Built once per response,
// before anything runs, and only read afterwards.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::daemon::agent_loop {

struct ToolBatchPlan {
  std::vector<core::ContentBlock::ToolUse> executable;   // model order
  std::set<std::string> executable_ids;
  std::map<std::string, core::ToolResult> rejections;   // by tool-use id
  friend bool operator==(const ToolBatchPlan&, const ToolBatchPlan&) = default;
};

}  // namespace ow::daemon::agent_loop
