// DELETE /turn/input/newest: the newest queued input taken back before a turn drains it.
#include <algorithm>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/try.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/turn_input.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "daemon/sync/operation_guard.hpp"

namespace ow::daemon::routes {
namespace {

using Answer = std::expected<core::PendingTurnInputSnapshot, TurnInputError>;

TurnInputError protocol_turn_input_dequeue(const sync::SyncAuthorityError& error) {
  return TurnInputError{TurnInputError::ClientProtocol{error.protocol_error()}};
}

// A reserved operation: completed or recorded here, aborted by its guard otherwise.
struct Operation {
  core::ClientOperationContextV1 context;
  sync::OperationGuard guard;
};

// The queue's answer, taken under its lock.
struct Removal {
  std::optional<TurnInputError> refused;
  core::PendingTurnInputSnapshot snapshot;
};

Removal remove_newest(state::AppState& app, std::optional<std::uint64_t> expected) {
  return app.session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& queue) {
    Removal out;
    if (expected && *expected != queue.revision()) {
      out.refused = TurnInputError{TurnInputError::QueueRevisionConflict{*expected, queue.revision()}};
      return out;
    }
    // Input a running turn's drain has copied is no longer pending: the turn may have persisted it.
    const std::vector<core::PendingTurnInputId>& draining = app.session.arbitration->draining;
    const bool claimed = !queue.items().empty() &&
                         std::find(draining.begin(), draining.end(), queue.items().back().id) != draining.end();
    std::optional<pending_turn_input::EnqueuedItem> removed;
    if (!claimed) removed = queue.dequeue_newest();
    if (!removed) {
      out.refused = TurnInputError{TurnInputError::NoPendingTurnInput{}};
      return out;
    }
    out.snapshot = queue.snapshot();
    out.snapshot.dequeued_item = std::move(removed->item);
    return out;
  });
}

// Steps 4 to 8 for both kinds of request: the removal, its two records and its event.
rt::Task<Answer> dequeue(std::shared_ptr<state::AppState> app, std::optional<std::uint64_t> expected) {
  Removal removal = remove_newest(*app, expected);
  if (removal.refused) co_return std::unexpected(std::move(*removal.refused));
  const core::PendingTurnInputItem& item = *removal.snapshot.dequeued_item;
  const std::uint64_t revision = removal.snapshot.queue_revision;

  core::SyncRecordKindV1 removed{core::SyncRecordKindV1::QueueItemRemoved{item.id.to_string()}};
  OW_CO_TRY_MAP(std::ignore, co_await app->publish_sync_record(std::move(removed)), TurnInputError::from);
  core::SyncRecordKindV1 changed{core::SyncRecordKindV1::QueueChanged{core::RevisionString::from_counter(revision),
                                                                      removal.snapshot.items.size()}};
  OW_CO_TRY_MAP(std::ignore, co_await app->publish_sync_record(std::move(changed)), TurnInputError::from);

  core::DaemonEvent event(core::DaemonEvent::PendingTurnInputDequeued{item.id, revision, std::nullopt});
  (void)app->events.event_sender.try_send(std::move(event));
  co_return std::move(removal.snapshot);
}

// The window check before a completion: the snapshot's epoch is the context's and a window is
// open; the result carries the window, the epoch and the public cursor.
rt::Task<std::expected<core::ClientOperationResultV1, TurnInputError>> checked_result(std::shared_ptr<state::AppState> app,
                                                                                      core::ClientOperationContextV1 context) {
  std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
  auto snapshot = co_await authority->snapshot();
  if (!snapshot) co_return std::unexpected(protocol_turn_input_dequeue(snapshot.error()));
  if (snapshot->daemon_epoch != context.daemon_epoch)
    co_return std::unexpected(TurnInputError{TurnInputError::ClientProtocol{core::ClientProtocolError::Kind::EpochMismatch}});
  if (!snapshot->operation_window)
    co_return std::unexpected(
        TurnInputError{TurnInputError::ClientProtocol{core::ClientProtocolError::Kind::OperationExpired}});
  core::ClientOperationResultV1 result;
  result.daemon_epoch = snapshot->daemon_epoch;
  result.window_id = snapshot->operation_window->window_id;
  result.operation = context.operation;
  result.committed_cursor = snapshot->cursor;
  co_return result;
}

// Step 10: the failure stored, then answered as it was (or the recording's own error).
rt::Task<httpd::Response> record_failure(std::shared_ptr<state::AppState> app, Operation* operation,
                                         TurnInputError failure) {
  core::ClientProtocolErrorBody body;
  if (std::holds_alternative<TurnInputError::NoPendingTurnInput>(failure.v)) {
    body = {"no_pending_turn_input", "no pending turn input is queued", std::nullopt};
  } else if (const auto* conflict = std::get_if<TurnInputError::QueueRevisionConflict>(&failure.v)) {
    boost::json::object detail;
    detail["expected_revision"] = conflict->expected;
    detail["current_revision"] = conflict->current;
    body = {"queue_revision_conflict", "queued input changed", boost::json::value(std::move(detail))};
  } else {
    body = {"dequeue_failed", "dequeue failed", std::nullopt};
  }
  auto result = co_await checked_result(app, operation->context);
  if (!result) co_return result.error().response();
  result->status = core::KnownClientOperationStatus::failed;
  result->error = std::move(body);
  auto stored = co_await operation->guard.complete(std::move(*result));
  if (!stored) co_return protocol_turn_input_dequeue(stored.error()).response();
  co_return failure.response();
}

rt::Task<httpd::Response> complete_dequeue(std::shared_ptr<state::AppState> app, Operation* operation,
                                           core::PendingTurnInputSnapshot snapshot) {
  auto outcome = rl::try_to_json(snapshot);
  if (!outcome)
    co_return TurnInputError{TurnInputError::SyncCommitFailed{std::string("dequeue result serialization failed: ") +
                                                              outcome.error().what()}}
        .response();
  auto result = co_await checked_result(app, operation->context);
  if (!result) co_return result.error().response();
  result->status = core::KnownClientOperationStatus::completed;
  result->outcome = boost::json::parse(*outcome);
  auto stored = co_await operation->guard.complete(std::move(*result));
  if (!stored) co_return protocol_turn_input_dequeue(stored.error()).response();
  co_return replay_dequeue_result(*stored);
}

bool terminal_turn_input_dequeue(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

rt::Task<httpd::Response> run_dequeue(std::shared_ptr<state::AppState> app,
                                      std::optional<core::PendingTurnInputRequest> body) {
  std::optional<std::uint64_t> expected;
  std::optional<Operation> operation;
  if (body) {
    expected = body->expected_queue_revision;
    auto digest = dequeue_operation_digest(*body);
    if (!digest) co_return digest.error().response();
    if (body->operation_context) {
      std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
      core::ClientOperationContextV1 context = *body->operation_context;
      std::string fingerprint = *digest;
      auto reserved = co_await sync::reserve_guarded_operation(authority, context, fingerprint);
      if (!reserved) co_return protocol_turn_input_dequeue(reserved.error()).response();
      if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
        core::ClientOperationResultV1 stored = reserved->reservation.result;
        if (!terminal_turn_input_dequeue(stored.status)) {
          auto waited = co_await authority->wait_operation(context, fingerprint);
          if (!waited) co_return protocol_turn_input_dequeue(waited.error()).response();
          stored = std::move(*waited);
        }
        co_return replay_dequeue_result(stored);
      }
      operation.emplace(Operation{std::move(context), std::move(reserved->guard)});
    }
  }

  Answer answer = co_await dequeue(app, expected);
  // Every exit below that neither completes nor records leaves the guard to abort the operation.
  if (!answer) {
    if (!operation) co_return answer.error().response();
    co_return co_await record_failure(app, &*operation, std::move(answer.error()));
  }
  if (!operation) co_return httpd::Response::json(200, rl::to_json(*answer));
  co_return co_await complete_dequeue(app, &*operation, std::move(*answer));
}

}  // namespace

httpd::Task<httpd::Response> dequeue_newest_turn_input(std::shared_ptr<state::AppState> state, httpd::Request& request) {
  // Without a Content-Type the request has no body: no revision check, no operation.
  std::optional<core::PendingTurnInputRequest> body;
  if (request.header("Content-Type")) {
    OW_CO_TRY_OR(auto parsed, co_await read_json<core::PendingTurnInputRequest>(request), std::move(error));
    body = std::move(parsed);
  }
  co_return co_await run_dequeue(std::move(state), std::move(body));
}

void describe_dequeue_newest_turn_input(OperationDescription& operation) {
  boost::json::object body = json_response(operation, "", rl::ops_of<core::PendingTurnInputRequest>());
  body.erase("description");
  body["required"] = false;
  operation.members["requestBody"] = std::move(body);
  add_json_response(operation, "200", "Newest pending input dequeued.", rl::ops_of<core::PendingTurnInputSnapshot>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409", "No pending input.", rl::ops_of<core::ErrorBody>());
  // One answer per status: the second 409 is the one the document keeps.
  add_json_response(operation, "409", "Stale queue revision.", rl::ops_of<core::QueueRevisionConflictResponse>());
  add_json_response(operation, "500", "Internal state unavailable.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
