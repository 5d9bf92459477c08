// Field tables of the job tools' inputs.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"

namespace ow::daemon::tools {

OW_RL_DEFINE(JobBlockInput,
  record<JobBlockInput>("JobBlockInput",
    field<&JobBlockInput::job_id>("job_id"),
    field<&JobBlockInput::wait_seconds>("wait_seconds"),
    field<&JobBlockInput::timeout_seconds>("timeout_seconds")))

OW_RL_DEFINE(JobResultInput,
  record<JobResultInput>("JobResultInput",
    field<&JobResultInput::job_id>("job_id")))

OW_RL_DEFINE(ListJobsInput,
  record<ListJobsInput>("ListJobsInput",
    field<&ListJobsInput::show_type>("show_type", default_on_read),
    field<&ListJobsInput::limit>("limit", default_on_read),
    field<&ListJobsInput::offset>("offset", default_on_read),
    field<&ListJobsInput::show_dead>("show_dead", default_on_read)))

OW_RL_DEFINE(JobStatusInput,
  record<JobStatusInput>("JobStatusInput",
    field<&JobStatusInput::job_id>("job_id")))

OW_RL_DEFINE(JobCancelInput,
  record<JobCancelInput>("JobCancelInput",
    field<&JobCancelInput::job_id>("job_id")))

}  // namespace ow::daemon::tools
