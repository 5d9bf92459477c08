// Field tables of the launch approvals store.
#include "base/record/define.hpp"
#include "launch_approvals/launch_approvals.hpp"

namespace ow::launch_approvals {

OW_RL_DEFINE(LaunchApprovalRecordV1,
             record<LaunchApprovalRecordV1>("LaunchApprovalRecordV1", field<&LaunchApprovalRecordV1::kind>("kind"),
                                            field<&LaunchApprovalRecordV1::name>("name"),
                                            field<&LaunchApprovalRecordV1::digest>("digest"),
                                            field<&LaunchApprovalRecordV1::approved_at>("approved_at")));

OW_RL_DEFINE(LaunchApprovalsFileV1,
             record<LaunchApprovalsFileV1>("LaunchApprovalsFileV1", field<&LaunchApprovalsFileV1::version>("version"),
                                           field<&LaunchApprovalsFileV1::approvals>("approvals")));

}  // namespace ow::launch_approvals
