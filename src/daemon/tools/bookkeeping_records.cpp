// Field tables of the progress, flag, conversation-update and plan tool inputs.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/flag_tools.hpp"
#include "daemon/tools/plan_tools.hpp"
#include "daemon/tools/progress_update.hpp"

namespace ow::daemon::tools {

OW_RL_DEFINE(ProgressFinding,
  record<ProgressFinding>("ProgressFinding",
    field<&ProgressFinding::subject>("subject"),
    field<&ProgressFinding::summary>("summary"),
    field<&ProgressFinding::evidence>("evidence", default_on_read)))

OW_RL_DEFINE(ProgressUpdateInput,
  record<ProgressUpdateInput>("ProgressUpdateInput",
    field<&ProgressUpdateInput::objective>("objective"),
    field<&ProgressUpdateInput::phase>("phase"),
    field<&ProgressUpdateInput::completed>("completed", default_on_read),
    field<&ProgressUpdateInput::findings>("findings", default_on_read),
    field<&ProgressUpdateInput::remaining>("remaining"),
    field<&ProgressUpdateInput::blockers>("blockers"),
    field<&ProgressUpdateInput::next_action>("next_action")))

OW_RL_DEFINE(FlagImportantInput,
  record<FlagImportantInput>("FlagImportantInput",
    field<&FlagImportantInput::path>("path"),
    field<&FlagImportantInput::mode>("mode"),
    field<&FlagImportantInput::remove>("remove")))

OW_RL_DEFINE(ConversationUpdateInput,
  record<ConversationUpdateInput>("ConversationUpdateInput",
    field<&ConversationUpdateInput::text>("text")))

OW_RL_DEFINE(WritePlanInput,
  record<WritePlanInput>("WritePlanInput",
    field<&WritePlanInput::content>("content")))

OW_RL_DEFINE(EditPlanInput,
  record<EditPlanInput>("EditPlanInput",
    field<&EditPlanInput::old_string>("old_string"),
    field<&EditPlanInput::new_string>("new_string")))

}  // namespace ow::daemon::tools
