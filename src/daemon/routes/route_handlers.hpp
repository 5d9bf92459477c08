// The handlers of the declared routes, one line per route in table order. Each is defined in
// its route's own file when it lands, and only then named in its table row; until then the row
// keeps the placeholder and nothing needs the definition.
#pragma once

#include "daemon/routes/route_table.hpp"

// The handler `name` and the function that describes its operation, `describe_name`.
#define OW_DAEMON_ROUTE(name)                                                                          \
  httpd::Task<httpd::Response> name(std::shared_ptr<state::AppState> state, httpd::Request& request); \
  void describe_##name(OperationDescription& operation)

namespace ow::daemon::routes {

OW_DAEMON_ROUTE(health);
OW_DAEMON_ROUTE(version);
OW_DAEMON_ROUTE(terminate);
OW_DAEMON_ROUTE(events);
OW_DAEMON_ROUTE(sync);
OW_DAEMON_ROUTE(sync_summary);
OW_DAEMON_ROUTE(get_tui_attachment);
OW_DAEMON_ROUTE(claim_tui_attachment);
OW_DAEMON_ROUTE(heartbeat_tui_attachment);
OW_DAEMON_ROUTE(release_tui_attachment);
OW_DAEMON_ROUTE(get_feedback_daemon_log);
OW_DAEMON_ROUTE(report_feedback);
OW_DAEMON_ROUTE(feedback_artifact_manifest);
OW_DAEMON_ROUTE(feedback_artifact_retrieve);
OW_DAEMON_ROUTE(prompt);
OW_DAEMON_ROUTE(title);
OW_DAEMON_ROUTE(client_context);
OW_DAEMON_ROUTE(toggle_session_star);
OW_DAEMON_ROUTE(dequeue_newest_turn_input);
OW_DAEMON_ROUTE(cancel_turn);
OW_DAEMON_ROUTE(background_current_tool);
OW_DAEMON_ROUTE(rewind);
OW_DAEMON_ROUTE(state);
OW_DAEMON_ROUTE(files);
OW_DAEMON_ROUTE(vfs_index);
OW_DAEMON_ROUTE(vfs_content);
OW_DAEMON_ROUTE(tools_effective);
OW_DAEMON_ROUTE(lsp_status);
OW_DAEMON_ROUTE(goal_status);
OW_DAEMON_ROUTE(set_goal);
OW_DAEMON_ROUTE(pause_goal);
OW_DAEMON_ROUTE(resume_goal);
OW_DAEMON_ROUTE(clear_goal);
OW_DAEMON_ROUTE(delete_todo);
OW_DAEMON_ROUTE(history);
OW_DAEMON_ROUTE(attachment);
OW_DAEMON_ROUTE(interrogative_respond);
OW_DAEMON_ROUTE(facet);
OW_DAEMON_ROUTE(model);
OW_DAEMON_ROUTE(model);
OW_DAEMON_ROUTE(model_options);
OW_DAEMON_ROUTE(get_permission_monitor);
OW_DAEMON_ROUTE(permission_monitor);
OW_DAEMON_ROUTE(get_autodrain);
OW_DAEMON_ROUTE(post_autodrain);
OW_DAEMON_ROUTE(get_adventurous_handoff);
OW_DAEMON_ROUTE(post_adventurous_handoff);
OW_DAEMON_ROUTE(reload);
OW_DAEMON_ROUTE(compact);
OW_DAEMON_ROUTE(daemon_state);
OW_DAEMON_ROUTE(compact_cancel);
OW_DAEMON_ROUTE(clear);
OW_DAEMON_ROUTE(plugins);
OW_DAEMON_ROUTE(reset_shell);
OW_DAEMON_ROUTE(local_shell);
OW_DAEMON_ROUTE(jobs);
OW_DAEMON_ROUTE(jobs_window);
OW_DAEMON_ROUTE(job_detail);
OW_DAEMON_ROUTE(job_result);
OW_DAEMON_ROUTE(job_output);
OW_DAEMON_ROUTE(job_cancel);
OW_DAEMON_ROUTE(subagent_history);
OW_DAEMON_ROUTE(reconnect_mcp_server);
OW_DAEMON_ROUTE(disconnect_mcp_server);
OW_DAEMON_ROUTE(enable_mcp_server);
OW_DAEMON_ROUTE(disable_mcp_server);
OW_DAEMON_ROUTE(start_mcp_oauth);
OW_DAEMON_ROUTE(finish_mcp_oauth);

}  // namespace ow::daemon::routes
