// Field table of the complete_goal and block_goal input.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/goal/goal_tools.hpp"

namespace ow::daemon::tools::goal {

OW_RL_DECLARE(ProposeGoalInput);
OW_RL_DEFINE(ProposeGoalInput,
  record<ProposeGoalInput>("ProposeGoalInput",
    deny_unknown_fields,
    field<&ProposeGoalInput::summary>("summary")))

OW_RL_DECLARE(ResumeGoalInput);
OW_RL_DEFINE(ResumeGoalInput,
  record<ResumeGoalInput>("ResumeGoalInput",
    deny_unknown_fields))

OW_RL_DECLARE(TerminalGoalInput);
OW_RL_DEFINE(TerminalGoalInput,
  record<TerminalGoalInput>("TerminalGoalInput",
    deny_unknown_fields,
    field<&TerminalGoalInput::terminal_reason>("terminal_reason")))

}  // namespace ow::daemon::tools::goal
