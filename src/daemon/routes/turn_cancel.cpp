// POST /turn/cancel and POST /turn/background-current-tool. Both only record and signal: the
// running turn watches the session's counters and acts by itself. A cancel is decided by the
// sync authority against its own view of the current turn, so a cancel meant for one turn never
// stops a later one, and `turn_cancel_requested` is in the log before the counter moves.
#include <limits>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "core/wire/turn_control_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/turn_input.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/operation_guard.hpp"

namespace ow::daemon::routes {
namespace {

using sync::TurnCancelAlreadyTerminal;
using sync::TurnCancelRequested;
using sync::TurnCancelStale;

using E = TurnInputError;

httpd::Response no_turn_in_flight() { return E{E::NoTurnInFlight{}}.response(); }

std::string shown(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }
std::string shown(const std::optional<core::PromptId>& v) { return v ? "Some(" + v->to_string() + ")" : "None"; }

// The text of the stored stale error; the same as the 409's message.
std::string stale_message(const TurnCancelStale& stale) {
  return "cancel target is stale (requested_generation=" + shown(stale.generation) +
         ", requested_prompt_id=" + shown(stale.prompt_id) + "); committed cursor " + stale.committed_cursor.as_str();
}

httpd::Response stale_target(const TurnCancelStale& stale) {
  return E{E::StaleTarget{stale.generation, stale.prompt_id, stale.committed_cursor.as_str()}}.response();
}

httpd::Response protocol_turn_cancel(const sync::SyncAuthorityError& error) {
  return E{E::ClientProtocol{error.protocol_error()}}.response();
}

bool turn_in_flight(const state::AppState& app) { return app.session.turn_slot.get(); }

// +1, saturating: a counter at its largest value still reads as "raised" to a watcher that
// recorded a smaller one.
void raise(const rt::watch::Sender<std::uint64_t>& counter) {
  counter.send_modify([](std::uint64_t& v) {
    if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
  });
}

// The turn a requested or already-terminal answer names.
struct NamedTurn {
  std::uint64_t generation = 0;
  std::optional<core::PromptId> prompt_id;
  core::RevisionString committed_cursor;
};

NamedTurn named_turn(const TurnCancelAlreadyTerminal& t) { return {t.generation, t.prompt_id, t.committed_cursor}; }

NamedTurn named_turn(const TurnCancelRequested& r) {
  NamedTurn turn;
  turn.committed_cursor = r.record.revision;
  if (const auto* kind = std::get_if<core::SyncRecordKindV1>(&r.record.record.v))
    if (const auto* requested = std::get_if<core::SyncRecordKindV1::TurnCancelRequested>(&kind->v)) {
      turn.generation = requested->generation;
      turn.prompt_id = requested->prompt_id;
    }
  return turn;
}

httpd::Response accepted(std::string status, const NamedTurn& turn) {
  core::TurnCancelAccepted body{.prompt_id = turn.prompt_id,
                                .status = std::move(status),
                                .generation = turn.generation,
                                .committed_cursor = turn.committed_cursor,
                                .operation_result = std::nullopt};
  return httpd::Response::json(202, rl::to_json(body));
}

// Steps 2 and 3: an uncorrelated cancel; `stale` says how a stale answer is refused.
rt::Task<httpd::Response> uncorrelated_cancel(std::shared_ptr<state::AppState> app, core::TurnCancelRequest target,
                                             bool bodyless) {
  auto outcome = co_await app->events.sync_authority->request_turn_cancel(target.prompt_id, target.generation);
  if (!outcome) co_return protocol_turn_cancel(outcome.error());
  if (const auto* stale = std::get_if<TurnCancelStale>(&*outcome))
    co_return bodyless ? no_turn_in_flight() : stale_target(*stale);
  if (const auto* terminal_turn_cancel = std::get_if<TurnCancelAlreadyTerminal>(&*outcome))
    co_return accepted("already_terminal", named_turn(*terminal_turn_cancel));
  raise(*app->session.turn_cancel);
  co_return accepted("cancel_requested", named_turn(std::get<TurnCancelRequested>(*outcome)));
}

}  // namespace

// Lowercase hex BLAKE3 of the body without its `operation_context`: `generation`, then
// `prompt_id`, each left out when absent.
std::expected<std::string, std::string> cancel_operation_digest(const core::TurnCancelRequest& request) {
  core::TurnCancelRequest document = request;
  document.operation_context.reset();
  auto text = rl::try_to_json(document);
  if (!text) return std::unexpected(std::string("cancel digest serialization failed: ") + text.error().what());
  return base::hex_encode(base::blake3(*text));
}

// The 202 of a stored cancel result: the first answer and every repetition.
httpd::Response cancel_response_from_result(const core::ClientOperationResultV1& stored) {
  core::TurnCancelAccepted body;
  body.status = "operation_completed";
  if (stored.outcome && stored.outcome->is_object()) {
    const boost::json::object& outcome = stored.outcome->as_object();
    if (const auto* s = outcome.if_contains("status"); s && s->is_string()) body.status = std::string(s->as_string());
    if (const auto* g = outcome.if_contains("generation")) {
      if (g->is_uint64()) body.generation = g->as_uint64();
      else if (g->is_int64() && g->as_int64() >= 0) body.generation = static_cast<std::uint64_t>(g->as_int64());
    }
    if (const auto* p = outcome.if_contains("prompt_id"); p && p->is_string())
      if (auto id = core::PromptId::parse(std::string_view(p->as_string()))) body.prompt_id = *id;
  }
  body.committed_cursor = stored.committed_cursor;
  body.operation_result = stored;
  return httpd::Response::json(202, rl::to_json(body));
}

namespace {

boost::json::value json_or_null(const std::optional<std::uint64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
boost::json::value json_or_null(const std::optional<core::PromptId>& v) {
  return v ? boost::json::value(v->to_string()) : boost::json::value(nullptr);
}

bool terminal_turn_cancel(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

// Step 4: reserve, decide, store, answer from the stored record. The guard aborts the
// reservation if this task ends (or is dropped) before the result is stored, so duplicates
// waiting on it are released at once.
rt::Task<httpd::Response> correlated_cancel(std::shared_ptr<state::AppState> app, core::TurnCancelRequest request) {
  auto digest = cancel_operation_digest(request);
  if (!digest) co_return E{E::SyncCommitFailed{digest.error()}}.response();
  std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
  const core::ClientOperationContextV1 context = *request.operation_context;
  auto reserved = co_await sync::reserve_guarded_operation(authority, context, *digest);
  if (!reserved) co_return protocol_turn_cancel(reserved.error());
  if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
    core::ClientOperationResultV1 stored = reserved->reservation.result;
    if (!terminal_turn_cancel(stored.status)) {
      auto waited = co_await authority->wait_operation(context, *digest);
      if (!waited) co_return protocol_turn_cancel(waited.error());
      stored = std::move(*waited);
    }
    co_return cancel_response_from_result(stored);
  }

  auto outcome = co_await authority->request_turn_cancel(request.prompt_id, request.generation);
  if (!outcome) co_return protocol_turn_cancel(outcome.error());
  boost::json::object recorded;
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::completed;
  if (const auto* stale = std::get_if<TurnCancelStale>(&*outcome)) {
    recorded = {{"status", "stale_target"},
                {"generation", json_or_null(stale->generation)},
                {"prompt_id", json_or_null(stale->prompt_id)}};
    result.status = core::KnownClientOperationStatus::failed;
    result.error = core::ClientProtocolErrorBody{
        .code = "stale_target",
        .message = stale_message(*stale),
        .detail = rl::Json(boost::json::object{{"requested_generation", json_or_null(stale->generation)},
                                               {"requested_prompt_id", json_or_null(stale->prompt_id)},
                                               {"committed_cursor", stale->committed_cursor.as_str()}})};
    result.committed_cursor = stale->committed_cursor;
  } else {
    const bool requested = std::holds_alternative<TurnCancelRequested>(*outcome);
    const NamedTurn turn = requested ? named_turn(std::get<TurnCancelRequested>(*outcome))
                                     : named_turn(std::get<TurnCancelAlreadyTerminal>(*outcome));
    if (requested) raise(*app->session.turn_cancel);
    recorded = {{"status", requested ? "cancel_requested" : "already_terminal"},
                {"generation", turn.generation},
                {"prompt_id", json_or_null(turn.prompt_id)}};
    result.committed_cursor = turn.committed_cursor;
  }
  result.outcome = rl::Json(std::move(recorded));
  auto stored = co_await reserved->guard.complete(std::move(result));
  if (!stored) co_return protocol_turn_cancel(stored.error());
  co_return cancel_response_from_result(*stored);
}

}  // namespace

httpd::Task<httpd::Response> cancel_turn(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  // No Content-Type means no body, whatever follows; the JSON reader is not asked.
  if (!request.header("Content-Type")) {
    if (!turn_in_flight(*app)) co_return no_turn_in_flight();
    co_return co_await uncorrelated_cancel(app, core::TurnCancelRequest{}, true);
  }
  OW_CO_TRY_OR(auto parsed, co_await read_json<core::TurnCancelRequest>(request), std::move(error));
  if (parsed.operation_context) co_return co_await correlated_cancel(app, std::move(parsed));
  co_return co_await uncorrelated_cancel(app, std::move(parsed), false);
}

httpd::Task<httpd::Response> background_current_tool(std::shared_ptr<state::AppState> app, httpd::Request&) {
  if (!turn_in_flight(*app)) co_return no_turn_in_flight();
  if (!app->session.active_backgroundable_tool.get())
    co_return E{E::NoBackgroundableTool{}}.response();
  raise(*app->session.background_request);
  co_return httpd::Response::json(202, rl::to_json(core::BackgroundToolAccepted{}));
}

void describe_cancel_turn(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "", rl::ops_of<core::TurnCancelRequest>());
  body.erase("description");
  body["required"] = false;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "202", "Turn cancellation accepted or replayed.", rl::ops_of<core::TurnCancelAccepted>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409", "No turn is in flight or a correlated target is stale.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "410", "Correlated operation window expired.", rl::ops_of<core::ErrorBody>());
}

void describe_background_current_tool(OperationDescription& operation) {
  add_json_response(operation, "202", "Background request accepted.", rl::ops_of<core::BackgroundToolAccepted>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409", "No turn is in flight or no backgroundable tool is currently executing.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "500", "Internal state unavailable.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
