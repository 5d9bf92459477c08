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
#include "core/ids/uuid_ids.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "core/wire/session_bodies.hpp"
#include "core/wire/status_bodies.hpp"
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
  // POST /prompt: 202 only; 400, 409 (any code: Conflict), 422, 500.
  Task<std::expected<core::PromptAccepted, HttpError>> prompt(core::PromptRequest request) const;
  // POST /facet: 200 only; 400, 403, 409 (the switch conflict reading), 422, 500, 503.
  Task<std::expected<void, HttpError>> facet(std::string name) const;
  // POST /model without a reasoning effort: 200 only; 400, 409 (the switch conflict reading), 500.
  Task<std::expected<void, HttpError>> model(std::string name) const;
  // POST /adventurous-handoff without a body: the flag after the toggle; 500.
  Task<std::expected<bool, HttpError>> adventurous_handoff_toggle() const;
  // POST /terminate: any 2xx.
  Task<std::expected<void, ClientError>> terminate() const;
  // POST /terminate?only_if_unattached=true: 409 "tui_attached" is TuiAttached.
  Task<std::expected<void, HttpError>> terminate_if_unattached() const;

 private:
  HttpClient(std::string base_url, std::chrono::milliseconds connect_timeout, httpc::Client connection)
      : base_url_(std::move(base_url)), connect_timeout_(connect_timeout), connection_(std::move(connection)) {}

  std::string base_url_;
  std::chrono::milliseconds connect_timeout_;
  httpc::Client connection_;
};

}  // namespace ow::client
