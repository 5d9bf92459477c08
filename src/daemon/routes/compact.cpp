// POST /compact and POST /compact/{id}/cancel: admit a manual summary compaction of the main
// session and cancel it. The compaction runs as the orchestrator's task, holding the turn slot
// until it ends and publishing its own lifecycle; the routes only admit and cancel, and never
// wait for the compaction.
#include <algorithm>
#include <chrono>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/compaction_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kCompactTarget = "ostrawind_daemon::routes::compact";

httpd::Response error_body(int status, std::string code, std::string message,
                           std::optional<std::uint64_t> retry_after_seconds = std::nullopt) {
  core::ErrorBody body{.code = std::move(code), .message = std::move(message), .retry_after_seconds = retry_after_seconds};
  return httpd::Response::json(status, rl::to_json(body));
}

// Whole seconds to the deadline, at least 1; none once it has passed.
std::optional<std::uint64_t> seconds_until(rt::Instant deadline) {
  const rt::Instant now = rt::current_clock().now();
  if (deadline <= now) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
}

httpd::Response compact_error(const compaction::CompactionAdmissionError& error) {
  using E = compaction::CompactionAdmissionError;
  if (std::holds_alternative<E::TurnSlotBusy>(error.v))
    return error_body(409, "turn_in_flight", "a turn is already in flight for this session");
  if (std::holds_alternative<E::AlreadyActive>(error.v))
    return error_body(409, "compaction_already_active", "a compaction is already in flight for this session");
  if (const auto* suppressed = std::get_if<E::SuppressedUntil>(&error.v))
    return error_body(409, "suppression_window", "a recent compaction failure has armed the suppression window",
                      seconds_until(suppressed->deadline));
  return error_body(500, "compaction_start_failed", "compaction could not be started");
}

// No Content-Type: no body, whatever bytes came. Otherwise the framework's JSON rejections.
httpd::Task<std::expected<std::optional<core::CompactRequest>, httpd::Response>> read_compact_request(
    httpd::Request& request) {
  using Result = std::expected<std::optional<core::CompactRequest>, httpd::Response>;
  if (!request.header("content-type")) co_return Result(std::nullopt);
  OW_CO_TRY(auto parsed, co_await read_json<core::CompactRequest>(request));
  co_return Result(std::move(parsed));
}

void release_slot(std::shared_ptr<state::AppState> app) { session_switch::release_turn_slot_and_arbitrate(std::move(app)); }

}  // namespace

httpd::Task<httpd::Response> compact(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  auto body = co_await read_compact_request(request);
  if (!body) co_return std::move(body.error());
  if (auto consistent = app->ensure_session_state_consistent(); !consistent)
    co_return error_body(503, "durable_state_inconsistent", std::string(history::DurableStateError::kMessage));
  std::optional<std::string> guidance = *body ? (*body)->effective_guidance() : std::nullopt;

  auto admitted = compaction::run_compaction_acquiring_slot(app, core::CompactionReason::manual, std::move(guidance),
                                                           &release_slot);
  if (!admitted) {
    OW_LOG_DEBUG(kCompactTarget, "manual compaction refused", {"error", admitted.error().debug()});
    co_return compact_error(admitted.error());
  }
  // The compaction already runs; the cursor only tells the client where the sync log stood.
  std::optional<std::string> cursor = co_await app->committed_sync_cursor();
  core::CompactAccepted accepted;
  accepted.compaction_id = *admitted;
  if (cursor) {
    if (auto revision = core::RevisionString::parse(*cursor)) {
      accepted.resulting_cursor = *revision;
      accepted.target_revision = *revision;
    }
  }
  co_return httpd::Response::json(202, rl::to_json(accepted));
}

httpd::Task<httpd::Response> compact_cancel(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const auto id = core::CompactionId::parse(request.param("id"));
  if (!id) co_return error_body(400, "bad_compaction_id", "invalid compaction id format");
  if (!compaction::cancel_compaction(*app, *id))
    co_return error_body(404, "compaction_not_found", "no active compaction with the given id");
  co_return httpd::Response::empty(200);
}

void describe_compact(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "Optional request body for `POST /compact`.",
                                           rl::ops_of<core::CompactRequest>());
  body["required"] = false;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "202", "Compaction accepted; lifecycle events stream via /events.",
                    rl::ops_of<core::CompactAccepted>());
  add_json_response(operation, "409",
                    "A turn or compaction is already in flight, compaction is suppressed, or compaction is not "
                    "configured.",
                    rl::ops_of<core::ErrorBody>());
}

void describe_compact_cancel(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{boost::json::object{
      {"name", "id"},
      {"in", "path"},
      {"description", "Compaction id minted by POST /compact"},
      {"required", true},
      {"schema", boost::json::object{{"type", "string"}}}}};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["200"] = boost::json::object{{"description", "Cancel signal fired."}};
  add_json_response(operation, "404", "No active compaction with the given id.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "400", "Malformed compaction id.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
