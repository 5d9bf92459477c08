// The attachment lease routes: read, claim, heartbeat and release. The slot's lock is plain and
// never held across the liveness probe or the marker write; every store or removal is decided
// under the lock on the slot's current content, which is why a claim re-reads the slot after
// its probe and compares lease ids.
#include <sys/types.h>

#include <boost/json.hpp>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/ids/uuid_ids.hpp"
#include "base/timestamp.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/tui_attachment.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/state/app_state.hpp"
#include "proc/start_token.hpp"

namespace ow::daemon::routes {
namespace {

namespace fs = std::filesystem;
using state::ClockReading;
using state::TuiAttachmentLease;
using state::TuiAttachmentOwner;
using Slot = std::optional<TuiAttachmentLease>;

constexpr std::string_view kTuiAttachmentTarget = "ostrawind_daemon::routes::tui_attachment";
constexpr std::string_view kPidMessage = "pid must be a positive process id";

httpd::Response error_response(int status, std::string_view code, std::string message) {
  core::ErrorBody body{.code = std::string(code), .message = std::move(message), .retry_after_seconds = std::nullopt};
  return httpd::Response::json(status, rl::to_json(body));
}

httpd::Response conflict(const TuiAttachmentLease& lease) {
  return httpd::Response::json(409, rl::to_json(state::conflict_response(lease)));
}

httpd::Response shutting_down() {
  return error_response(409, "daemon_shutting_down", "daemon shutdown has already begun");
}

ClockReading clock_now() {
  const rt::Clock& clock = rt::current_clock();
  return {clock.now(), clock.utc_now()};
}

// Changed since construction, or the sender gone.
bool shutdown_begun(const state::AppState& app) {
  auto changed = app.events.shutdown_receiver.has_changed();
  return !changed || *changed;
}

}  // namespace

// Rewrites `tui-attachment.changed` in the session directory with the time of the change.
void touch_tui_attachment_marker(const state::AppState& app) {
  if (app.sessions_dir().empty()) return;   // a run without a session directory has no marker
  const fs::path dir = history::resolve_session_dir(app.sessions_dir(), app.session_id());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    OW_LOG_WARN(kTuiAttachmentTarget, "failed to create TUI attachment marker directory", {"err", ec.message()},
                {"path", dir.string()});
    return;
  }
  const fs::path marker = dir / "tui-attachment.changed";
  const std::string stamp =
      base::format_rfc3339(base::Timestamp::from_system(rt::current_clock().utc_now()), base::TimestampStyle::offset);
  if (auto written = base::write_file_atomic_exact_mode(marker, stamp, 0600); !written)
    OW_LOG_WARN(kTuiAttachmentTarget, "failed to touch TUI attachment marker", {"err", written.error().display()},
                {"path", marker.string()});
}

httpd::Task<httpd::Response> get_tui_attachment(std::shared_ptr<state::AppState> app, httpd::Request&) {
  const ClockReading now = clock_now();
  bool removed = false;
  auto response = app->lifecycle.tui_attachment.with([&](Slot& slot) {
    if (slot && !slot->live_at(now.monotonic)) {
      slot.reset();
      removed = true;
    }
    return state::snapshot_response(slot);
  });
  if (removed) touch_tui_attachment_marker(*app);
  co_return httpd::Response::json(200, rl::to_json(response));
}

httpd::Task<httpd::Response> claim_tui_attachment(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto body = co_await read_json<core::TuiAttachClaimRequest>(request);
  if (!body) co_return std::move(body.error());
  if (body->pid == 0) co_return error_response(400, "invalid_tui_attachment", std::string(kPidMessage));
  auto label = state::normalize_terminal_label(std::move(body->terminal_label));
  if (!label) co_return error_response(400, "invalid_tui_attachment", "invalid terminal label: " + label.error());
  const TuiAttachmentOwner claimer{.process_start_token = body->process_start_token, .pid = body->pid};
  const ClockReading now = clock_now();
  auto& slot_lock = app->lifecycle.tui_attachment;

  // The answer once decided under a lock; empty while a live holder still needs its probe.
  using Decision = std::optional<std::variant<core::TuiAttachClaimResponse, httpd::Response>>;
  auto grant = [&](Slot& slot) -> Decision {
    slot = state::new_lease(claimer, *label, now);
    return core::TuiAttachClaimResponse{.lease_id = slot->lease_id, .expires_at = slot->expires_at};
  };

  Decision decision = slot_lock.with([&](Slot& slot) -> Decision {
    if (shutdown_begun(*app)) return shutting_down();
    if (!slot || !slot->live_at(now.monotonic)) return grant(slot);
    return std::nullopt;
  });
  if (!decision) {
    std::optional<std::pair<TuiAttachmentOwner, core::TuiAttachmentLeaseId>> held =
        slot_lock.with([&](Slot& slot) -> std::optional<std::pair<TuiAttachmentOwner, core::TuiAttachmentLeaseId>> {
          if (!slot) return std::nullopt;
          return std::pair{slot->owner, slot->lease_id};
        });
    if (!held) {
      decision = slot_lock.with([&](Slot& slot) -> Decision {
        if (slot && slot->live_at(now.monotonic)) return conflict(*slot);
        return grant(slot);
      });
    } else {
      const auto [owner, probed_id] = *held;
      auto alive = proc::is_alive_and_matches(static_cast<pid_t>(owner.pid), owner.process_start_token);
      if (!alive) {
        OW_LOG_WARN(kTuiAttachmentTarget, "failed to probe active TUI lease owner; failing closed as conflict",
                    {"err", alive.error().display()}, {"pid", static_cast<std::int64_t>(owner.pid)},
                    {"lease_id", probed_id.to_string()});
      }
      const bool owner_alive = !alive || *alive;
      decision = slot_lock.with([&](Slot& slot) -> Decision {
        if (shutdown_begun(*app)) return shutting_down();
        if (!slot) return grant(slot);
        if (slot->lease_id != probed_id) return conflict(*slot);
        if (!slot->live_at(now.monotonic) || !owner_alive) return grant(slot);
        return conflict(*slot);
      });
    }
  }
  if (auto* granted = std::get_if<core::TuiAttachClaimResponse>(&*decision)) {
    touch_tui_attachment_marker(*app);
    co_return httpd::Response::json(200, rl::to_json(*granted));
  }
  co_return std::get<httpd::Response>(std::move(*decision));
}

httpd::Task<httpd::Response> heartbeat_tui_attachment(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto body = co_await read_json<core::TuiAttachHeartbeatRequest>(request);
  if (!body) co_return std::move(body.error());
  if (body->pid == 0) co_return error_response(400, "invalid_tui_attachment", std::string(kPidMessage));
  const TuiAttachmentOwner caller{.process_start_token = body->process_start_token, .pid = body->pid};
  const ClockReading now = clock_now();
  bool lapsed = false;
  auto answer = app->lifecycle.tui_attachment.with([&](Slot& slot) -> httpd::Response {
    if (!slot) return error_response(404, "tui_attachment_not_found", "no active TUI attachment lease");
    if (!slot->live_at(now.monotonic)) {
      slot.reset();
      lapsed = true;
      return error_response(404, "tui_attachment_not_found", "TUI attachment lease expired");
    }
    if (slot->lease_id != body->lease_id)
      return error_response(404, "tui_attachment_not_found", "TUI attachment lease is not active");
    if (!caller.matches_lease(*slot))
      return error_response(409, "tui_attachment_owner_mismatch", "TUI attachment heartbeat owner does not match lease");
    state::refresh_lease(*slot, now);
    return httpd::Response::json(200, rl::to_json(core::TuiAttachHeartbeatResponse{slot->expires_at}));
  });
  if (lapsed) touch_tui_attachment_marker(*app);
  co_return answer;
}

httpd::Task<httpd::Response> release_tui_attachment(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto id = core::TuiAttachmentLeaseId::parse(request.param("lease_id"));
  if (!id) co_return httpd::Response::text(400, "Invalid URL: Cannot parse `lease_id` with value `" +
                                                    std::string(request.param("lease_id")) + "` to a `Uuid`");
  const bool removed = app->lifecycle.tui_attachment.with([&](Slot& slot) {
    if (!slot || slot->lease_id != *id) return false;
    slot.reset();
    return true;
  });
  if (removed) touch_tui_attachment_marker(*app);
  co_return httpd::Response::empty(204);
}

namespace {

boost::json::object json_request_body(OperationDescription& operation, const rl::TypeOps& type) {
  boost::json::object body = json_response(operation, "", type);
  body.erase("description");
  body["required"] = true;
  return body;
}

void add_bearer(OperationDescription& operation) {
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
}

}  // namespace

void describe_get_tui_attachment(OperationDescription& operation) {
  add_json_response(operation, "200", "Current interactive TUI attachment lease, if any.",
                    rl::ops_of<core::TuiAttachmentSnapshotResponse>());
  add_bearer(operation);
}

void describe_claim_tui_attachment(OperationDescription& operation) {
  operation.members["requestBody"] = json_request_body(operation, rl::ops_of<core::TuiAttachClaimRequest>());
  add_json_response(operation, "200", "Interactive TUI attachment lease claimed.",
                    rl::ops_of<core::TuiAttachClaimResponse>());
  add_json_response(operation, "400", "Invalid TUI attachment claim.", rl::ops_of<core::ErrorBody>());
  // Declared twice; a status holds one entry, so the second one is what is published.
  add_json_response(operation, "409", "Another live interactive TUI owns the lease.",
                    rl::ops_of<core::TuiAttachmentConflictResponse>());
  add_json_response(operation, "409", "Daemon shutdown has already begun.", rl::ops_of<core::ErrorBody>());
  add_bearer(operation);
}

void describe_heartbeat_tui_attachment(OperationDescription& operation) {
  operation.members["requestBody"] = json_request_body(operation, rl::ops_of<core::TuiAttachHeartbeatRequest>());
  add_json_response(operation, "200", "Interactive TUI attachment lease refreshed.",
                    rl::ops_of<core::TuiAttachHeartbeatResponse>());
  add_json_response(operation, "400", "Invalid heartbeat request.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "404", "Lease not found.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Lease id is owned by another process identity.", rl::ops_of<core::ErrorBody>());
  add_bearer(operation);
}

void describe_release_tui_attachment(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{boost::json::object{
      {"name", "lease_id"},
      {"in", "path"},
      {"description", "Lease id to release."},
      {"required", true},
      {"schema", rl::SchemaGen(rl::Dialect::openapi).ref(rl::ops_of<core::TuiAttachmentLeaseId>().schema_name())}}};
  operation.schemas.push_back(&rl::ops_of<core::TuiAttachmentLeaseId>());
  boost::json::object& responses = operation.members["responses"].is_object()
                                        ? operation.members["responses"].as_object()
                                        : operation.members["responses"].emplace_object();
  responses["204"] = boost::json::object{{"description", "Lease released or already absent."}};
  add_bearer(operation);
}

}  // namespace ow::daemon::routes
