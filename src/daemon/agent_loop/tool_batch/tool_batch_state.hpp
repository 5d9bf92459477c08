// What one tool batch leaves behind: built fresh for every assistant message with tool calls,
// filled by the batch driver call by call and handed to the post-batch step, which persists and
// publishes the deferred items in their order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/permission_gate/permission_gate.hpp"
#include "daemon/turn_runner/no_progress.hpp"

namespace ow::daemon::agent_loop::tool_batch {

struct DeferredBatchItem {
  std::vector<core::StateDelta> deltas;
  std::optional<core::Message> message;   // a system reminder as a rule
  std::optional<core::DaemonEvent> event;
};

struct ToolBatchState {
  std::vector<core::ToolResult> results;   // call order
  std::vector<DeferredBatchItem> deferred;   // production order
  std::vector<permission_gate::PermissionNotice> permission_notices;
  turn_runner::ToolBatchSummary batch_summary;
  // The servers whose language-server hint this batch has decided (latched once it ends).
  std::set<std::string, std::less<>> lsp_hints;
  // Cleared when the sub-agent's exit tool or a terminal action ended the loop.
  bool continue_loop = true;
  // A ladder reminder was deferred in this batch (at most one per batch).
  bool ladder_deferred = false;
};

}  // namespace ow::daemon::agent_loop::tool_batch
