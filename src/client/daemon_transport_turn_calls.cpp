// The transport's calls that steer a session: turn control, goals and todos, the model and the
// runtime options. A file of its own because every call instantiates a coroutine of its own.
#include "client/daemon_transport.hpp"

#include "client/daemon_transport_lift.hpp"

namespace ow::client {
namespace {

template <class T>
using Result = ProductionDaemonTransport::Result<T>;

}  // namespace

Result<core::PromptAccepted> ProductionDaemonTransport::prompt(std::string text,
                                                               std::vector<core::PromptImagePart> images) const {
  core::PromptRequest request;   // max_tool_turns and operation_context stay absent
  request.content = std::move(text);
  request.images = std::move(images);
  return lift(client_->prompt(std::move(request)));
}
Result<core::TurnCancelAccepted> ProductionDaemonTransport::cancel_turn() const { return lift(client_->cancel_turn()); }
Result<core::PendingTurnInputSnapshot> ProductionDaemonTransport::dequeue_newest_turn_input() const {
  return lift(client_->dequeue_newest_turn_input());
}
Result<core::BackgroundToolAccepted> ProductionDaemonTransport::background_current_tool() const {
  return lift(client_->background_current_tool());
}
Result<void> ProductionDaemonTransport::interrogative_respond(core::InterrogativeId id,
                                                              core::InterrogativeResponse response) const {
  return lift(client_->interrogative_respond(id, std::move(response)));
}
Result<core::CompactAccepted> ProductionDaemonTransport::compact_with_guidance(std::optional<std::string> guidance) const {
  return lift(client_->compact_with_guidance(std::move(guidance)));
}
Result<void> ProductionDaemonTransport::cancel_compact(core::CompactionId id) const {
  return lift(client_->cancel_compact(id));
}
Result<void> ProductionDaemonTransport::clear_context() const { return lift(client_->clear_context()); }
Result<core::RewindAccepted> ProductionDaemonTransport::rewind(core::RewindRequest request) const {
  return lift(client_->rewind(std::move(request)));
}
Result<core::LocalShellResponse> ProductionDaemonTransport::local_shell(std::string command, bool shared_with_agent) const {
  return lift(client_->local_shell(std::move(command), shared_with_agent));
}
Result<void> ProductionDaemonTransport::reset_shell() const { return lift(client_->reset_shell()); }

Result<core::GoalSetResponse> ProductionDaemonTransport::set_goal(std::string summary) const {
  return lift(client_->set_goal(std::move(summary)));
}
Result<core::GoalLifecycleResponse> ProductionDaemonTransport::pause_goal() const { return lift(client_->pause_goal()); }
Result<GoalResumeOutcome> ProductionDaemonTransport::resume_goal() const { return lift(client_->resume_goal()); }
Result<std::optional<core::GoalClearQueued>> ProductionDaemonTransport::clear_goal() const {
  return lift(client_->clear_goal());
}
Result<void> ProductionDaemonTransport::delete_todo(std::uint64_t id) const { return lift(client_->delete_todo(id)); }

Result<void> ProductionDaemonTransport::model(std::string name) const { return lift(client_->model(std::move(name))); }
Result<void> ProductionDaemonTransport::facet(std::string name) const { return lift(client_->facet(std::move(name))); }
Result<void> ProductionDaemonTransport::model_options(core::ModelOptionMutation mutation) const {
  return lift(client_->model_options(std::move(mutation)));
}
Result<core::PermissionMonitorResponse> ProductionDaemonTransport::permission_monitor(core::PermissionMonitorMode mode) const {
  return lift(client_->permission_monitor(mode));
}
Result<core::PermissionMonitorResponse> ProductionDaemonTransport::get_permission_monitor() const {
  return lift(client_->get_permission_monitor());
}
Result<core::AdventurousHandoffResponse> ProductionDaemonTransport::adventurous_handoff_toggle() const {
  return lift(client_->adventurous_handoff_toggle());
}
Result<core::ReloadResponse> ProductionDaemonTransport::reload() const { return lift(client_->reload()); }
Result<void> ProductionDaemonTransport::enable_mcp_server(std::string name) const {
  return lift(client_->enable_mcp_server(std::move(name)));
}
Result<void> ProductionDaemonTransport::disable_mcp_server(std::string name) const {
  return lift(client_->disable_mcp_server(std::move(name)));
}

}  // namespace ow::client
