// Field table of the subagent tool input.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/subagent_launch/subagent_input.hpp"

namespace ow::daemon::subagent {

OW_RL_DEFINE(SubagentInput,
  record<SubagentInput>("SubagentInput",
    field<&SubagentInput::subagent_type>("subagent_type"),
    field<&SubagentInput::prompt>("prompt"),
    field<&SubagentInput::model_override>("model_override"),
    field<&SubagentInput::cwd>("cwd"),
    field<&SubagentInput::name>("name"),
    field<&SubagentInput::resume_from>("resume_from")))

}  // namespace ow::daemon::subagent
