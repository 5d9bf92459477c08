// The terminal interface's one way to its session daemon: every request and the event stream go
// through a ProductionDaemonTransport, a small copyable value whose copies share one HttpClient
// and its connections. Every operation ends in its result or one TuiTransportError; nothing is
// retried, cached or logged here.
#pragma once

#include <chrono>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/http_client.hpp"
#include "client/sse.hpp"
#include "rt/task.hpp"

namespace ow::client {

inline constexpr std::chrono::seconds kTransportBound{10};

struct TuiTransportError {
  struct Http {
    HttpError error;
    friend bool operator==(const Http&, const Http&) = default;
  };
  struct Client {
    ClientError error;
    friend bool operator==(const Client&, const Client&) = default;
  };
  struct Stream {
    std::string text;
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  struct Timeout {
    std::string_view label;
    std::chrono::milliseconds limit{0};
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  std::variant<Http, Client, Stream, Timeout> v;

  static TuiTransportError from(StreamError error);
  std::string display() const;
  // A job that has gone away (404 "job_not_found"), not a failure.
  bool is_missing_job() const;
  // The jobs page's anchor has gone away (422 "anchor_not_found").
  bool is_missing_jobs_anchor() const;
  friend bool operator==(const TuiTransportError&, const TuiTransportError&) = default;
};

// One stream item: a classified event (any of the client's four kinds), or an error text after
// which the stream may go on.
using TuiStreamItem = std::expected<SseEvent, std::string>;

// The daemon's event stream as the interface sees it. Owned by one holder; one task reads it.
template <class S>
concept TuiEventStream = std::movable<S> && requires(S& stream) {
  { stream.next() } -> std::same_as<rt::Task<std::optional<TuiStreamItem>>>;
  stream.close();
  stream.on_readable();
};

class ProductionEventStream {
 public:
  explicit ProductionEventStream(EventStream stream);

  // The next item, or nothing at the end. The first read sends the request.
  rt::Task<std::optional<TuiStreamItem>> next();
  // Items already queued still come out, then the end.
  void close() { stream_->close(); }
  // Selectable: ready when next() has something at hand (or must send its request).
  EventStream::Readable on_readable() const { return stream_->on_readable(); }

 private:
  // The client stream must not move while a read is pending; this holder may.
  std::unique_ptr<EventStream> stream_;
};
static_assert(TuiEventStream<ProductionEventStream>);

class ProductionDaemonTransport {
 public:
  // "failed to build daemon transport: {cause}" when the client cannot be built.
  static std::expected<ProductionDaemonTransport, std::string> from_base_url(std::string base_url, std::string_view token);

  template <class T>
  using Result = rt::Task<std::expected<T, TuiTransportError>>;

  // Turn control.
  Result<core::PromptAccepted> prompt(std::string text, std::vector<core::PromptImagePart> images) const;
  Result<core::TurnCancelAccepted> cancel_turn() const;
  Result<core::PendingTurnInputSnapshot> dequeue_newest_turn_input() const;
  Result<core::BackgroundToolAccepted> background_current_tool() const;
  Result<void> interrogative_respond(core::InterrogativeId id, core::InterrogativeResponse response) const;
  Result<core::CompactAccepted> compact_with_guidance(std::optional<std::string> guidance) const;
  Result<void> cancel_compact(core::CompactionId id) const;
  Result<void> clear_context() const;
  Result<core::RewindAccepted> rewind(core::RewindRequest request) const;
  Result<core::LocalShellResponse> local_shell(std::string command, bool shared_with_agent) const;
  Result<void> reset_shell() const;

  // Goals and todos.
  Result<core::GoalSetResponse> set_goal(std::string summary) const;
  Result<core::GoalLifecycleResponse> pause_goal() const;
  Result<GoalResumeOutcome> resume_goal() const;
  Result<std::optional<core::GoalClearQueued>> clear_goal() const;
  Result<void> delete_todo(std::uint64_t id) const;

  // Jobs and history. The jobs window falls back to the older job list when the daemon has
  // no window route, and completes the sidebar's own first active page page by page when the
  // answer lacks the sidebar block.
  Result<core::JobsWindowResponseV1> list_jobs_window(core::JobsWindowRequestV1 request) const;
  Result<core::JobSnapshot> get_job(std::string handle) const;
  Result<core::JobOutputPage> get_job_output(std::string handle, core::JobOutputChannel channel,
                                             std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const;
  Result<core::JobResultResponse> get_job_result(std::string handle) const;
  Result<void> cancel_job(std::string handle) const;
  Result<core::SessionHistorySnapshot> get_history(std::optional<std::uint64_t> offset,
                                                   std::optional<std::uint64_t> limit) const;
  Result<SubagentHistoryWindow> get_subagent_history_windowed(std::string handle, std::optional<std::uint64_t> offset,
                                                              std::optional<std::uint64_t> limit) const;

  // Model, facet and runtime options.
  Result<void> model(std::string name) const;
  Result<void> facet(std::string name) const;
  Result<void> model_options(core::ModelOptionMutation mutation) const;
  Result<core::PermissionMonitorResponse> permission_monitor(core::PermissionMonitorMode mode) const;
  Result<core::PermissionMonitorResponse> get_permission_monitor() const;
  Result<core::AdventurousHandoffResponse> adventurous_handoff_toggle() const;
  Result<core::ReloadResponse> reload() const;
  Result<void> enable_mcp_server(std::string name) const;
  Result<void> disable_mcp_server(std::string name) const;

  // Feedback.
  Result<core::FeedbackReportResponseV1> report_feedback(core::FeedbackReportRequestV1 request) const;
  Result<core::FeedbackDaemonLogMetaV1> get_feedback_daemon_log_meta() const;
  Result<core::FeedbackArtifactManifest> get_feedback_artifact_manifest() const;
  // The raw bytes; an invalid retrieval mode is Stream "feedback_invalid_retrieval_mode".
  Result<std::string> get_feedback_artifact(std::string artifact_id, std::string version_token,
                                            core::FeedbackArtifactKind kind, ArtifactRetrievalMode mode,
                                            std::optional<std::string> correlation_id) const;

  // Session state and information.
  Result<core::SessionStateSnapshot> get_state() const;
  Result<core::SessionTitleResponse> set_title(std::string title) const;
  Result<core::SessionStarResponse> toggle_session_star() const;
  Result<core::FileCatalogResponse> list_files(bool include_ignored, std::optional<std::string> path,
                                               std::optional<std::string> query, std::optional<std::uint64_t> limit) const;
  Result<core::PluginsStatusResponse> get_plugins() const;
  Result<core::DaemonCatalogV1> get_daemon_state() const;
  Result<core::LspStatusResponse> get_lsp_status() const;
  Result<core::VersionResponse> get_version() const;
  Result<core::HealthResponse> health() const;

  // Attachment lease and daemon lifetime; each bounded to 10 s.
  Result<core::TuiAttachHeartbeatResponse> heartbeat_tui_attachment(core::TuiAttachHeartbeatRequest request) const;
  Result<void> release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const;
  Result<void> terminate() const;

  // Returned at once; nothing is sent until the first read, and a failure to connect arrives
  // as an error-text item.
  std::expected<ProductionEventStream, TuiTransportError> open_event_stream() const;
  // Returned once the daemon's stream has opened; events that came first are yielded first.
  Result<ProductionEventStream> open_event_stream_ready() const;

  const HttpClient& client() const { return *client_; }

 private:
  explicit ProductionDaemonTransport(std::shared_ptr<const HttpClient> client);
  std::shared_ptr<const HttpClient> client_;
};

// The jobs window built from the older job list (GET /jobs) for a daemon without the window
// route: every visible row at once, the counts and the sidebar block; an anchor that names no
// visible row is Unprocessable "anchor_not_found".
std::expected<core::JobsWindowResponseV1, TuiTransportError> jobs_window_from_job_list(
    const core::JobsWindowRequestV1& request, std::vector<core::JobSnapshot> snapshots);

// What the interface's loops and tasks take as their transport type.
template <class T>
concept TuiDaemonTransport = std::copyable<T> && requires(const T& t) {
  { t.health() } -> std::same_as<typename T::template Result<core::HealthResponse>>;
  { t.get_state() } -> std::same_as<typename T::template Result<core::SessionStateSnapshot>>;
  { t.open_event_stream() };
  { t.open_event_stream_ready() };
};
static_assert(TuiDaemonTransport<ProductionDaemonTransport>);

}  // namespace ow::client
