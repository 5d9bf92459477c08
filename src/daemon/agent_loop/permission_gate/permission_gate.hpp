// The gate every tool call passes before its pre-tool hooks and its run: the filesystem
// decision, the built-in protections, the permission monitor in passes until it allows or
// denies, the autonomous classifier and the developer's answer when a pass asks for them. A
// change of the permission monitor while the gate waits starts the protections and the passes
// again under the new monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "core/content/content_block.hpp"
#include "core/tool/tool_result.hpp"
#include "daemon/agent_loop/permission_gate/gate_support.hpp"
#include "daemon/allowed_paths/allowed_paths.hpp"
#include "daemon/protections/secret_protections.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::permission_gate {

// A rule's message for a call it judged, turned into a reminder after the batch.
struct PermissionNotice {
  std::string tool_name;
  std::string message;
  friend bool operator==(const PermissionNotice&, const PermissionNotice&) = default;
};

struct PermissionGateCall {
  std::string call_id;
  std::string tool_name;
  boost::json::value input;   // the effective input
};

struct PermissionGateOutcome {
  // The call may run, with what the driver hands its file access and its grep tool.
  struct Proceed {
    std::optional<allowed_paths::AllowedPathGrantSet> approved_grants;
    std::optional<protections::GrepFilter> grep_filter;
    std::optional<allowed_paths::FilesystemAccessDecision> path_decision;
  };
  // The gate appended the call's error result and emitted its tool_result event.
  struct Handled {};
  // The turn was settled inside the gate.
  struct TurnEnded {
    GateTurnEnd end;
  };
  struct EventError {
    TurnError error;
  };
  std::variant<Proceed, Handled, TurnEnded, EventError> v;
};

// `results` and `notices` are the batch's lists and must outlive the gate; `tool_uses` is the
// batch's every tool use, for the cancelled results of a turn that ends here.
rt::Task<PermissionGateOutcome> resolve_permission_and_classifier(std::shared_ptr<TurnRunner> runner,
                                                                  PermissionGateCall call,
                                                                  std::vector<core::ContentBlock::ToolUse> tool_uses,
                                                                  std::vector<core::ToolResult>* results,
                                                                  std::vector<PermissionNotice>* notices);

}  // namespace ow::daemon::agent_loop::permission_gate
