// HttpClient: the authenticated loopback client of a session daemon's HTTP API. It holds the
// base URL and a connection on the shared engine with the bearer header; every call sends one
// request, never retries and has no deadline of its own (callers bound it and drop it to
// cancel). The client may be shared by several tasks; a failed call leaves it usable.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "client/http_error.hpp"
#include "core/catalog/catalog.hpp"
#include "core/catalog/feedback_artifact.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/message/message.hpp"
#include "core/options/model_options_state.hpp"
#include "core/state/history_snapshot.hpp"
#include "core/state/pending_input.hpp"
#include "core/state/state_snapshot.hpp"
#include "core/tool/job_snapshot.hpp"
#include "core/tool/jobs_tree.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/interrogative_response.hpp"
#include "core/wire/lsp_status.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/plan_handoff.hpp"
#include "core/wire/plugin_status.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/reload_report.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/switch_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::client {

using rt::Task;

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// Sets the connect time-out to exactly 10 s and gives it back beside the settings; nothing else.
std::pair<httpc::ClientConfig, std::chrono::milliseconds> client_builder_with_connect_timeout(
    httpc::ClientConfig config);

// One path segment: ASCII letters, digits and "-._~" unchanged, every other byte %XX.
std::string percent_encode_path_segment(std::string_view text);

// A successful claim: the lease, another holder's lease, or a daemon on its way out.
struct TuiAttachClaimOutcome {
  struct Claimed {
    core::TuiAttachClaimResponse response;
    friend bool operator==(const Claimed&, const Claimed&) = default;
  };
  struct Conflict {
    core::TuiAttachmentConflictResponse response;
    friend bool operator==(const Conflict&, const Conflict&) = default;
  };
  struct DaemonShuttingDown {
    friend bool operator==(const DaemonShuttingDown&, const DaemonShuttingDown&) = default;
  };
  std::variant<Claimed, Conflict, DaemonShuttingDown> v;
  friend bool operator==(const TuiAttachClaimOutcome&, const TuiAttachClaimOutcome&) = default;
};

// How a feedback artifact is delivered: the query value "snapshot", "full" or "zstd".
enum class ArtifactRetrievalMode { snapshot, full, zstd };
std::string_view as_str(ArtifactRetrievalMode mode);

// The failures of one artifact retrieval; display() is the text the feedback pipeline shows.
struct FeedbackArtifactRetrieveError {
  struct Transport { httpc::TransportError error; friend bool operator==(const Transport&, const Transport&) = default; };
  struct Known {   // the daemon's known error, one case per kind in the daemon's order
    core::KnownFeedbackArtifactError error;
    friend bool operator==(const Known&, const Known&) = default;
  };
  struct UnknownErrorType { std::string type; friend bool operator==(const UnknownErrorType&, const UnknownErrorType&) = default; };
  struct MissingContentType { friend bool operator==(const MissingContentType&, const MissingContentType&) = default; };
  struct MalformedContentType { std::string value; friend bool operator==(const MalformedContentType&, const MalformedContentType&) = default; };
  struct ContentTypeMismatch {
    core::FeedbackArtifactContentTypeMismatch mismatch;
    friend bool operator==(const ContentTypeMismatch&, const ContentTypeMismatch&) = default;
  };
  struct Unexpected {
    std::uint16_t status = 0;
    std::string body;
    friend bool operator==(const Unexpected&, const Unexpected&) = default;
  };
  std::variant<Transport, Known, UnknownErrorType, MissingContentType, MalformedContentType, ContentTypeMismatch, Unexpected> v;
  bool is_invalid_retrieval_mode() const;
  std::string display() const;
  friend bool operator==(const FeedbackArtifactRetrieveError&, const FeedbackArtifactRetrieveError&) = default;
};

// The two successes of a goal resume.
struct GoalResumeOutcome {
  std::variant<core::GoalLifecycleResponse, core::GoalResumeQueued> v;
};

struct SubagentHistoryWindow {
  std::vector<core::Message> messages;
  bool truncated = false;   // the daemon cut the history (x-ostrawind-history-truncated: true)
};

class HttpClient {
 public:
  // Unauthenticated, for best-effort clean-up when no credential can be read. (`new` is a
  // keyword.) The error says that building the client failed, and why.
  static std::expected<HttpClient, std::string> new_(std::string base_url);
  // "failed to parse bearer token as header value: {cause}" when "Bearer " + token is not a
  // valid header value; the token itself never appears in an error.
  static std::expected<HttpClient, std::string> with_bearer_token(std::string base_url, std::string_view token);

  // As given: "http://127.0.0.1:{port}", no trailing "/" (one is not repaired).
  const std::string& base_url() const { return base_url_; }
  std::chrono::milliseconds connect_timeout() const { return connect_timeout_; }
  // The connection with its default headers, for EventStream::connect.
  const httpc::Client& connection() const { return connection_; }

  // GET /health: any 2xx.
  Task<std::expected<core::HealthResponse, ClientError>> health() const;
  // GET /version: any 2xx; the version text.
  Task<std::expected<std::string, ClientError>> get_version() const;
  // GET /tui-attachment.
  Task<std::expected<core::TuiAttachmentSnapshotResponse, HttpError>> get_tui_attachment() const;
  // POST /tui-attachment/claim: 400 BadRequest; 409 a holder's conflict, a shutting-down
  // daemon, or Conflict.
  Task<std::expected<TuiAttachClaimOutcome, HttpError>> claim_tui_attachment(core::TuiAttachClaimRequest request) const;
  // POST /tui-attachment/heartbeat: 400, 404, 409 (code not inspected).
  Task<std::expected<core::TuiAttachHeartbeatResponse, HttpError>> heartbeat_tui_attachment(
      core::TuiAttachHeartbeatRequest request) const;
  // DELETE /tui-attachment/{lease_id}: 204 only.
  Task<std::expected<void, HttpError>> release_tui_attachment(core::TuiAttachmentLeaseId lease_id) const;
  // POST /client-context: 400, 500.
  Task<std::expected<core::ClientContextResponse, HttpError>> set_client_context(
      core::ClientContextRequest request) const;
  // POST /terminate: any 2xx.
  Task<std::expected<void, ClientError>> terminate() const;
  // POST /terminate: any 2xx, its body read and ignored (the interface's form).
  Task<std::expected<void, ClientError>> terminate_ignoring_body() const;
  // POST /terminate?only_if_unattached=true: 409 "tui_attached" is TuiAttached.
  Task<std::expected<void, HttpError>> terminate_if_unattached() const;

  // Turn control. Path parameters are percent-encoded as one segment each.
  // POST /prompt: 202 only; 400, 409 (any code: Conflict), 422, 500.
  Task<std::expected<core::PromptAccepted, HttpError>> prompt(core::PromptRequest request) const;
  Task<std::expected<core::TurnCancelAccepted, HttpError>> cancel_turn() const;
  Task<std::expected<core::PendingTurnInputSnapshot, HttpError>> dequeue_newest_turn_input() const;
  Task<std::expected<core::BackgroundToolAccepted, HttpError>> background_current_tool() const;
  Task<std::expected<void, HttpError>> interrogative_respond(core::InterrogativeId id,
                                                             core::InterrogativeResponse response) const;
  // No body at all when the trimmed guidance is empty.
  Task<std::expected<core::CompactAccepted, HttpError>> compact_with_guidance(std::optional<std::string> guidance) const;
  Task<std::expected<void, HttpError>> cancel_compact(core::CompactionId id) const;
  Task<std::expected<void, HttpError>> clear_context() const;
  Task<std::expected<core::RewindAccepted, HttpError>> rewind(core::RewindRequest request) const;
  Task<std::expected<core::LocalShellResponse, HttpError>> local_shell(std::string command, bool shared_with_agent) const;
  Task<std::expected<void, HttpError>> reset_shell() const;

  // Goals and todos.
  Task<std::expected<core::GoalSetResponse, HttpError>> set_goal(std::string summary) const;
  Task<std::expected<core::GoalLifecycleResponse, HttpError>> pause_goal() const;
  Task<std::expected<GoalResumeOutcome, HttpError>> resume_goal() const;
  // Nothing when the daemon cleared the goal at once (204).
  Task<std::expected<std::optional<core::GoalClearQueued>, HttpError>> clear_goal() const;
  Task<std::expected<void, HttpError>> delete_todo(std::uint64_t id) const;

  // Jobs and history.
  Task<std::expected<core::JobsWindowResponseV1, HttpError>> list_jobs_window(core::JobsWindowRequestV1 request) const;
  // The older job list (GET /jobs): every job's snapshot.
  Task<std::expected<std::vector<core::JobSnapshot>, HttpError>> list_jobs() const;
  Task<std::expected<core::JobSnapshot, HttpError>> get_job(std::string handle) const;
  Task<std::expected<core::JobOutputPage, HttpError>> get_job_output(std::string handle, core::JobOutputChannel channel,
                                                                    std::optional<std::uint64_t> offset,
                                                                    std::optional<std::uint64_t> limit) const;
  Task<std::expected<core::JobResultResponse, HttpError>> get_job_result(std::string handle) const;
  Task<std::expected<void, HttpError>> cancel_job(std::string handle) const;
  Task<std::expected<core::SessionHistorySnapshot, HttpError>> get_history(std::optional<std::uint64_t> offset,
                                                                          std::optional<std::uint64_t> limit) const;
  Task<std::expected<SubagentHistoryWindow, HttpError>> get_subagent_history_windowed(
      std::string handle, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) const;

  // Model, facet and runtime options.
  Task<std::expected<void, HttpError>> model(std::string name) const;
  Task<std::expected<void, HttpError>> facet(std::string name) const;
  Task<std::expected<void, HttpError>> model_options(core::ModelOptionMutation mutation) const;
  Task<std::expected<core::PermissionMonitorResponse, HttpError>> permission_monitor(core::PermissionMonitorMode mode) const;
  Task<std::expected<core::PermissionMonitorResponse, HttpError>> get_permission_monitor() const;
  Task<std::expected<core::AdventurousHandoffResponse, HttpError>> adventurous_handoff_toggle() const;
  Task<std::expected<core::ReloadResponse, HttpError>> reload() const;
  Task<std::expected<void, HttpError>> enable_mcp_server(std::string name) const;
  Task<std::expected<void, HttpError>> disable_mcp_server(std::string name) const;

  // Feedback. The report has a 7 s request time-out, reported as Transport.
  Task<std::expected<core::FeedbackReportResponseV1, HttpError>> report_feedback(core::FeedbackReportRequestV1 request) const;
  Task<std::expected<core::FeedbackDaemonLogMetaV1, HttpError>> get_feedback_daemon_log_meta() const;
  Task<std::expected<core::FeedbackArtifactManifest, ClientError>> get_feedback_artifact_manifest() const;
  Task<std::expected<std::string, FeedbackArtifactRetrieveError>> get_feedback_artifact(
      std::string artifact_id, std::string version_token, core::FeedbackArtifactKind kind, ArtifactRetrievalMode mode,
      std::optional<std::string> correlation_id) const;

  // Session state and information.
  Task<std::expected<core::SessionStateSnapshot, HttpError>> get_state() const;
  Task<std::expected<core::SessionTitleResponse, HttpError>> set_title(std::string title) const;
  Task<std::expected<core::SessionStarResponse, HttpError>> toggle_session_star() const;
  Task<std::expected<core::FileCatalogResponse, HttpError>> list_files(bool include_ignored, std::optional<std::string> path,
                                                                      std::optional<std::string> query,
                                                                      std::optional<std::uint64_t> limit) const;
  Task<std::expected<core::PluginsStatusResponse, HttpError>> get_plugins() const;
  // GET /daemon-state: the capability catalog (facets, models, skills, ...).
  Task<std::expected<core::DaemonCatalogV1, HttpError>> get_daemon_state() const;
  Task<std::expected<core::LspStatusResponse, ClientError>> get_lsp_status() const;
  // GET /version as the record (get_version gives only its text).
  Task<std::expected<core::VersionResponse, ClientError>> get_version_response() const;

 private:
  HttpClient(std::string base_url, std::chrono::milliseconds connect_timeout, httpc::Client connection);

  std::string base_url_;
  std::chrono::milliseconds connect_timeout_;
  httpc::Client connection_;
};

}  // namespace ow::client
