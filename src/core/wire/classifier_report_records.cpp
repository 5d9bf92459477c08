// Field table of the classifier's unsure report.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/classifier_report.hpp"

namespace ow::core {

OW_RL_DEFINE(PermissionClassifierUnsureReportV1,
  record<PermissionClassifierUnsureReportV1>("PermissionClassifierUnsureReportV1",
    doc("Display-only classifier report carried on `DaemonEvent::Interrogative`\n"
        "when an autonomous permission classifier consult genuinely answered\n"
        "`unsure` for the pending tool call. This payload is display data only —\n"
        "it is never permission authority, and the daemon attaches it only to\n"
        "unsure prompts (never to allow, deny, escalation, or failure prompts)."),
    field<&PermissionClassifierUnsureReportV1::risk_level>("risk_level",
      doc("The assessed intrinsic risk of the tool call.")),
    field<&PermissionClassifierUnsureReportV1::user_permissiveness_level>("user_permissiveness_level",
      doc("The assessed degree of user permissiveness for the tool call.")),
    field<&PermissionClassifierUnsureReportV1::explanation>("explanation",
      doc("The classifier's validated explanation."))))

}  // namespace ow::core
