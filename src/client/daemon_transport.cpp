#include "client/daemon_transport.hpp"

#include <fmt/format.h>

#include "rt/timeout.hpp"

namespace ow::client {
namespace {

template <class T>
using Result = ProductionDaemonTransport::Result<T>;

TuiTransportError wrap(HttpError error) { return {TuiTransportError::Http{std::move(error)}}; }
TuiTransportError wrap(ClientError error) { return {TuiTransportError::Client{std::move(error)}}; }

// The client's call, its error carried unchanged.
template <class T, class E>
Result<T> lift(rt::Task<std::expected<T, E>> call) {
  auto result = co_await std::move(call);
  if (!result) co_return std::unexpected(wrap(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TuiTransportError>();
  } else {
    co_return std::move(*result);
  }
}

// The call bounded to 10 s; at the bound it is dropped, which removes its transfer.
template <class T, class E>
Result<T> bounded(std::string_view label, rt::Task<std::expected<T, E>> call) {
  Result<T> lifted = lift(std::move(call));
  const auto bound = std::chrono::duration_cast<rt::Duration>(kTransportBound);
  auto outcome = co_await rt::timeout(bound, std::move(lifted));
  if (!outcome) co_return std::unexpected(TuiTransportError{TuiTransportError::Timeout{
      label, std::chrono::duration_cast<std::chrono::milliseconds>(kTransportBound)}});
  co_return std::move(*outcome);
}

Result<std::string> artifact(rt::Task<std::expected<std::string, FeedbackArtifactRetrieveError>> call) {
  auto bytes = co_await std::move(call);
  if (bytes) co_return std::move(*bytes);
  FeedbackArtifactRetrieveError& error = bytes.error();
  if (auto* t = std::get_if<FeedbackArtifactRetrieveError::Transport>(&error.v))
    co_return std::unexpected(wrap(ClientError{ClientError::Request{std::move(t->error)}}));
  if (error.is_invalid_retrieval_mode())
    co_return std::unexpected(TuiTransportError{TuiTransportError::Stream{"feedback_invalid_retrieval_mode"}});
  co_return std::unexpected(TuiTransportError{TuiTransportError::Stream{error.display()}});
}

Result<ProductionEventStream> open_ready(EventStream stream) {
  auto opened = co_await stream.wait_until_open();
  if (!opened) co_return std::unexpected(TuiTransportError::from(std::move(opened.error())));
  co_return ProductionEventStream(std::move(stream));
}

}  // namespace

std::string TuiTransportError::display() const {
  if (const auto* e = std::get_if<Http>(&v)) return e->error.display();
  if (const auto* e = std::get_if<Client>(&v)) return e->error.display();
  if (const auto* e = std::get_if<Stream>(&v)) return "event stream error: " + e->text;
  const auto& t = std::get<Timeout>(v);
  return fmt::format("{} timed out after {}s", t.label, std::chrono::duration_cast<std::chrono::seconds>(t.limit).count());
}

bool TuiTransportError::is_missing_job() const {
  const auto* http = std::get_if<Http>(&v);
  if (!http) return false;
  const auto* missing = std::get_if<HttpError::NotFound>(&http->error.v);
  return missing && missing->code == "job_not_found";
}

bool TuiTransportError::is_missing_jobs_anchor() const {
  const auto* http = std::get_if<Http>(&v);
  if (!http) return false;
  const auto* refused = std::get_if<HttpError::Unprocessable>(&http->error.v);
  return refused && refused->code == "anchor_not_found";
}

rt::Task<std::optional<TuiStreamItem>> ProductionEventStream::next() {
  auto item = co_await stream_->next();
  if (!item) co_return std::nullopt;
  if (!*item) co_return std::optional<TuiStreamItem>(std::unexpected(item->error().display()));
  co_return std::optional<TuiStreamItem>(std::move(**item));
}

std::expected<ProductionDaemonTransport, std::string> ProductionDaemonTransport::from_base_url(std::string base_url,
                                                                                                std::string_view token) {
  auto client = HttpClient::with_bearer_token(std::move(base_url), token);
  if (!client) return std::unexpected("failed to build daemon transport: " + client.error());
  return ProductionDaemonTransport(std::make_shared<const HttpClient>(std::move(*client)));
}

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

Result<core::JobsWindowResponseV1> ProductionDaemonTransport::list_jobs_window(core::JobsWindowRequestV1 request) const {
  return lift(client_->list_jobs_window(std::move(request)));
}
Result<core::JobSnapshot> ProductionDaemonTransport::get_job(std::string handle) const {
  return lift(client_->get_job(std::move(handle)));
}
Result<core::JobOutputPage> ProductionDaemonTransport::get_job_output(std::string handle, core::JobOutputChannel channel,
                                                                      std::optional<std::uint64_t> offset,
                                                                      std::optional<std::uint64_t> limit) const {
  return lift(client_->get_job_output(std::move(handle), channel, offset, limit));
}
Result<core::JobResultResponse> ProductionDaemonTransport::get_job_result(std::string handle) const {
  return lift(client_->get_job_result(std::move(handle)));
}
Result<void> ProductionDaemonTransport::cancel_job(std::string handle) const {
  return lift(client_->cancel_job(std::move(handle)));
}
Result<core::SessionHistorySnapshot> ProductionDaemonTransport::get_history(std::optional<std::uint64_t> offset,
                                                                            std::optional<std::uint64_t> limit) const {
  return lift(client_->get_history(offset, limit));
}
Result<SubagentHistoryWindow> ProductionDaemonTransport::get_subagent_history_windowed(
    std::string handle, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const {
  return lift(client_->get_subagent_history_windowed(std::move(handle), offset, limit));
}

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

Result<core::FeedbackReportResponseV1> ProductionDaemonTransport::report_feedback(
    core::FeedbackReportRequestV1 request) const {
  return lift(client_->report_feedback(std::move(request)));
}
Result<core::FeedbackDaemonLogMetaV1> ProductionDaemonTransport::get_feedback_daemon_log_meta() const {
  return lift(client_->get_feedback_daemon_log_meta());
}
Result<core::FeedbackArtifactManifest> ProductionDaemonTransport::get_feedback_artifact_manifest() const {
  return lift(client_->get_feedback_artifact_manifest());
}
Result<std::string> ProductionDaemonTransport::get_feedback_artifact(std::string artifact_id, std::string version_token,
                                                                     core::FeedbackArtifactKind kind,
                                                                     ArtifactRetrievalMode mode,
                                                                     std::optional<std::string> correlation_id) const {
  return artifact(client_->get_feedback_artifact(std::move(artifact_id), std::move(version_token), std::move(kind), mode,
                                                 std::move(correlation_id)));
}

Result<core::SessionStateSnapshot> ProductionDaemonTransport::get_state() const { return lift(client_->get_state()); }
Result<core::SessionTitleResponse> ProductionDaemonTransport::set_title(std::string title) const {
  return lift(client_->set_title(std::move(title)));
}
Result<core::SessionStarResponse> ProductionDaemonTransport::toggle_session_star() const {
  return lift(client_->toggle_session_star());
}
Result<core::FileCatalogResponse> ProductionDaemonTransport::list_files(bool include_ignored,
                                                                        std::optional<std::string> path,
                                                                        std::optional<std::string> query,
                                                                        std::optional<std::uint64_t> limit) const {
  return lift(client_->list_files(include_ignored, std::move(path), std::move(query), limit));
}
Result<core::PluginsStatusResponse> ProductionDaemonTransport::get_plugins() const { return lift(client_->get_plugins()); }
Result<core::LspStatusResponse> ProductionDaemonTransport::get_lsp_status() const {
  return lift(client_->get_lsp_status());
}
Result<core::VersionResponse> ProductionDaemonTransport::get_version() const {
  return lift(client_->get_version_response());
}
Result<core::HealthResponse> ProductionDaemonTransport::health() const { return lift(client_->health()); }

Result<core::TuiAttachHeartbeatResponse> ProductionDaemonTransport::heartbeat_tui_attachment(
    core::TuiAttachHeartbeatRequest request) const {
  return bounded("TUI lease heartbeat", client_->heartbeat_tui_attachment(std::move(request)));
}
Result<void> ProductionDaemonTransport::release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const {
  return bounded("TUI lease release", client_->release_tui_attachment(lease_id));
}
Result<void> ProductionDaemonTransport::terminate() const { return bounded("daemon terminate", client_->terminate_ignoring_body()); }

std::expected<ProductionEventStream, TuiTransportError> ProductionDaemonTransport::open_event_stream() const {
  auto stream = EventStream::connect(client_->connection(), event_stream_url(client_->base_url()));
  if (!stream) return std::unexpected(TuiTransportError::from(std::move(stream.error())));
  return ProductionEventStream(std::move(*stream));
}

Result<ProductionEventStream> ProductionDaemonTransport::open_event_stream_ready() const {
  auto stream = EventStream::connect(client_->connection(), event_stream_url(client_->base_url()));
  if (!stream) return [](TuiTransportError error) -> Result<ProductionEventStream> {
    co_return std::unexpected(std::move(error));
  }(TuiTransportError::from(std::move(stream.error())));
  return open_ready(std::move(*stream));
}

}  // namespace ow::client
