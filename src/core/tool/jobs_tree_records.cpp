// Field tables of the jobs window records.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/tool/jobs_tree.hpp"

namespace ow::core {

OW_RL_DEFINE(JobsTreeRowV1,
  record<JobsTreeRowV1>("JobsTreeRowV1",
    field<&JobsTreeRowV1::summary>("summary"),
    field<&JobsTreeRowV1::depth>("depth", with(rl::usize_ops)),
    field<&JobsTreeRowV1::has_children>("has_children"),
    field<&JobsTreeRowV1::is_last_child>("is_last_child")))

OW_RL_DEFINE(JobsStatusCountsV1,
  record<JobsStatusCountsV1>("JobsStatusCountsV1",
    field<&JobsStatusCountsV1::active>("active", with(rl::usize_ops)),
    field<&JobsStatusCountsV1::completed>("completed", with(rl::usize_ops)),
    field<&JobsStatusCountsV1::failed>("failed", with(rl::usize_ops)),
    field<&JobsStatusCountsV1::cancelled>("cancelled", with(rl::usize_ops))))

OW_RL_DEFINE(ActiveJobsSidebarV1,
  record<ActiveJobsSidebarV1>("ActiveJobsSidebarV1",
    field<&ActiveJobsSidebarV1::rows>("rows"),
    field<&ActiveJobsSidebarV1::active_top_level>("active_top_level", with(rl::usize_ops)),
    field<&ActiveJobsSidebarV1::total_jobs>("total_jobs", with(rl::usize_ops)),
    field<&ActiveJobsSidebarV1::has_non_service>("has_non_service")))

OW_RL_DEFINE(JobsWindowResponseV1,
  record<JobsWindowResponseV1>("JobsWindowResponseV1",
    field<&JobsWindowResponseV1::rows>("rows"),
    field<&JobsWindowResponseV1::context>("context"),
    field<&JobsWindowResponseV1::snapshots>("snapshots"),
    field<&JobsWindowResponseV1::start>("start", with(rl::usize_ops)),
    field<&JobsWindowResponseV1::total>("total", with(rl::usize_ops)),
    field<&JobsWindowResponseV1::status_counts>("status_counts"),
    field<&JobsWindowResponseV1::context_truncated>("context_truncated"),
    field<&JobsWindowResponseV1::active_sidebar>("active_sidebar")))

}  // namespace ow::core
