// A failure of preparing one sub-agent launch: its message, and whether the tool reports it as
// an execution failure (with the retry guidance) or as invalid input of the call.
#pragma once

#include <string>

namespace ow::daemon::subagent {

struct SubagentPrepareError {
  std::string message;
  bool execution_failure = false;

  static SubagentPrepareError invalid_input(std::string message) { return {std::move(message), false}; }
  static SubagentPrepareError execution(std::string message) { return {std::move(message), true}; }
  friend bool operator==(const SubagentPrepareError&, const SubagentPrepareError&) = default;
};

}  // namespace ow::daemon::subagent
