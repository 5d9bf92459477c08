// Field table of the session summary.
#include "base/record/define.hpp"
#include "daemon/process_files/session_discovery.hpp"

namespace ow::daemon::session_discovery {

using S = SessionSummary;

OW_RL_DEFINE(SessionSummary,
  record<S>("SessionSummary",
    field<&S::session_id>("session_id"),
    field<&S::project_path>("project_path", null_when_absent),
    field<&S::created_at>("created_at", null_when_absent),
    field<&S::last_activity_at>("last_activity_at"),
    field<&S::last_user_message_preview>("last_user_message_preview", null_when_absent),
    field<&S::initial_model_name>("initial_model_name", null_when_absent),
    field<&S::todo_dir>("todo_dir", null_when_absent),
    field<&S::effective_title>("effective_title", null_when_absent),
    field<&S::parent_session_id>("parent_session_id", null_when_absent),
    field<&S::is_live>("is_live"),
    field<&S::has_metadata>("has_metadata"),
    field<&S::starred>("starred")))

}  // namespace ow::daemon::session_discovery
