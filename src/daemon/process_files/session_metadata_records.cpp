// Field table of session.json.
#include "base/record/define.hpp"
#include "daemon/process_files/session_metadata.hpp"

namespace ow::daemon::session_metadata {

using M = SessionMetadata;

OW_RL_DEFINE(SessionMetadata,
  record<M>("SessionMetadata",
    doc("The summary of one session beside its history (`session.json`, mode 0600)."),
    field<&M::version>("version", default_on_read),
    field<&M::session_id>("session_id"),
    field<&M::project_path>("project_path"),
    field<&M::created_at>("created_at"),
    field<&M::last_activity_at>("last_activity_at"),
    field<&M::usage_tracking>("usage_tracking", skip_if_false),
    field<&M::starred>("starred", skip_if_false),
    field<&M::first_user_activity_at>("first_user_activity_at"),
    field<&M::last_user_message_preview>("last_user_message_preview"),
    field<&M::initial_model_name>("initial_model_name"),
    field<&M::initial_selection>("initial_selection"),
    field<&M::initial_facet>("initial_facet"),
    field<&M::initial_permission_mode>("initial_permission_mode"),
    field<&M::latest_permission_mode>("latest_permission_mode"),
    field<&M::todo_dir>("todo_dir"),
    field<&M::harness_type>("harness_type"),
    field<&M::orchestrators>("orchestrators", skip_if_empty),
    field<&M::extra_skills_dirs>("extra_skills_dirs", skip_if_empty),
    field<&M::extra_facets_dirs>("extra_facets_dirs", skip_if_empty),
    field<&M::extra_subagents_dirs>("extra_subagents_dirs", skip_if_empty),
    field<&M::inferred_title>("inferred_title"),
    field<&M::overridden_title>("overridden_title"),
    field<&M::parent_session_id>("parent_session_id", default_on_read)))

}  // namespace ow::daemon::session_metadata
