// POST /title: sets or clears the operator's title for the session. Memory first, then
// session.json and record.json, then the event and the sync record; a failed write puts the
// previous title back. A correlated request runs its change on an owner task of its own, so a
// client that goes away never cuts a change in half.
#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/routes/title.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/operation_guard.hpp"
#include "rt/mutex.hpp"
#include "rt/oneshot.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::routes::title";

using TitleResult = std::expected<core::SessionTitleResponse, TitleError>;

// What the swap saw and made, read under the title state lock.
struct TitleSwap {
  std::optional<std::string> previous_override;
  std::optional<std::string> inferred_title;
  std::string effective;
  bool applied = false;
};

TitleError protocol(const core::ClientProtocolError& error) { return TitleError{TitleError::ClientProtocol{error}}; }

void restore_override(state::AppState& app, const std::optional<std::string>& previous) {
  app.session.session_title.with([&](state::SessionTitleState& t) { t.title = previous; });
}

// session.json already holds the new fields when record.json fails: they go back too, so that
// a resume does not bring back a title the client was told failed.
rt::Task<void> restore_title_fields(std::shared_ptr<state::AppState> app, TitleSwap swap) {
  session_metadata::SessionMetadataLock lock = app->session.session_metadata_lock;
  auto cycle = [sessions_dir = app->sessions_dir(), id = app->session_id(), inferred = swap.inferred_title,
                previous = swap.previous_override] {
    return session_metadata::write_title_fields(sessions_dir, id, inferred, previous);
  };
  auto joined = co_await session_metadata::run_locked_metadata_cycle(std::move(lock), std::move(cycle));
  if (!joined || !*joined)
    OW_LOG_WARN(kTarget, "failed to restore title fields in session.json after a registry write failure",
                {"err", !joined ? joined.error().message : joined->error().display()},
                {"session_id", app->session_id().as_str()});
}

rt::Task<std::optional<TitleError>> persist_title(std::shared_ptr<state::AppState> app, TitleSwap swap,
                                                   std::optional<std::string> title) {
  std::optional<core::SessionRecord> record = app->lifecycle.registry_record.get();
  if (!record) co_return TitleError{TitleError::RegistryWrite{"session registry record is not available"}};
  record->session_title = swap.effective;
  auto persisted = co_await session_metadata::persist_title_to_disk(*record, app->sessions_dir(), app->session_id(),
                                                                     app->session.session_metadata_lock,
                                                                     swap.inferred_title, title);
  if (persisted) {
    app->lifecycle.registry_record.with([&](std::optional<core::SessionRecord>& r) {
      if (r) r->session_title = swap.effective;
    });
    co_return std::nullopt;
  }
  const session_metadata::TitlePersistError& failed = persisted.error();
  if (const auto* registry = std::get_if<session_metadata::TitlePersistError::Registry>(&failed.value)) {
    co_await restore_title_fields(app, swap);
    co_return TitleError{TitleError::RegistryWrite{registry->text}};
  }
  if (std::holds_alternative<session_metadata::SessionMetadataWriteError>(failed.value))
    OW_LOG_WARN(kTarget, "failed to persist title fields to session.json", {"err", failed.display()},
                {"session_id", app->session_id().as_str()});
  co_return TitleError{TitleError::MetadataWrite{failed.display()}};
}

// The whole change under the session's title-apply lock, held from the swap in memory to the
// last publication, so that two title changes never interleave and a rollback never undoes a
// later change.
rt::Task<TitleResult> apply_title_mutation(std::shared_ptr<state::AppState> app, std::optional<std::string> title) {
  auto held = co_await app->session.title_apply_lock.lock();
  const TitleSwap swap = app->session.session_title.with([&](state::SessionTitleState& t) {
    TitleSwap s{t.title, t.inferred_title, {}, false};
    t.title = title;
    s.effective = t.effective().value_or(app->identity.default_title);
    s.applied = t.applied().has_value();
    return s;
  });
  const bool overridden = title.has_value();

  if (std::optional<TitleError> failed = co_await persist_title(app, swap, std::move(title))) {
    restore_override(*app, swap.previous_override);
    co_return std::unexpected(std::move(*failed));
  }

  core::DaemonEvent event(
      core::DaemonEvent::SessionTitleChanged{swap.effective, core::TitleChangeSource::operator_, swap.applied, std::nullopt});
  const dispatch::ScopedEventSender sender = app->event_sender();
  if (auto sent = co_await sender.send(std::move(event)); !sent) co_return std::unexpected(TitleError{TitleError::EventPublish{}});

  core::SyncRecordKindV1 record{core::SyncRecordKindV1::TitleChanged{swap.effective, swap.applied}};
  auto published = co_await app->publish_sync_record(std::move(record));
  if (!published) co_return std::unexpected(protocol(published.error().protocol_error()));

  core::SessionTitleResponse answer;
  answer.title = swap.effective;
  answer.overridden = overridden;
  answer.title_applied = swap.applied;
  answer.resulting_cursor = published->revision;
  answer.target_revision = published->revision;
  co_return answer;
}

httpd::Response answer_of(const TitleResult& result) {
  if (!result) return result.error().response();
  return httpd::Response::json(200, rl::to_json(*result));
}

// Runs the change of a newly reserved operation, stores its result and hands the answer to the
// handler, which may have gone meanwhile.
rt::Task<void> title_owner_task(std::shared_ptr<state::AppState> app, std::optional<std::string> title,
                                sync::OperationGuard guard, rt::oneshot::Sender<TitleResult> answer) {
  TitleResult applied = co_await apply_title_mutation(app, std::move(title));
  core::ClientOperationResultV1 result;
  if (applied) {
    result.status = core::KnownClientOperationStatus::completed;
    result.outcome = rl::to_value(*applied);
    result.committed_cursor = applied->resulting_cursor;
  } else {
    result.status = core::KnownClientOperationStatus::failed;
    result.error = title_error_body(applied.error());
  }
  auto stored = co_await guard.complete(std::move(result));
  TitleResult replayed = stored ? replay_title_result(*stored)
                                : TitleResult(std::unexpected(protocol(stored.error().protocol_error())));
  (void)answer.send(std::move(replayed));
}

bool terminal(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

rt::Task<httpd::Response> correlated_title(std::shared_ptr<state::AppState> app, TitleRequest request,
                                           std::optional<std::string> title) {
  auto digest = title_operation_digest(request.title);
  if (!digest) co_return protocol(core::ClientProtocolError::internal(digest.error())).response();
  std::shared_ptr<sync::SyncAuthority> authority = app->events.sync_authority;
  const core::ClientOperationContextV1 context = *request.operation_context;
  auto reserved = co_await sync::reserve_guarded_operation(authority, context, *digest);
  if (!reserved) co_return protocol(reserved.error().protocol_error()).response();
  if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
    core::ClientOperationResultV1 stored = reserved->reservation.result;
    if (!terminal(stored.status)) {
      auto waited = co_await authority->wait_operation(context, *digest);
      if (!waited) co_return protocol(waited.error().protocol_error()).response();
      stored = std::move(*waited);
    }
    co_return answer_of(replay_title_result(stored));
  }
  auto [sender, receiver] = rt::oneshot::channel<TitleResult>();
  rt::spawn(title_owner_task(app, std::move(title), std::move(reserved->guard), std::move(sender)), "title-owner");
  auto answered = co_await receiver.recv();
  if (!answered) co_return TitleError{TitleError::OperationReplay{"title owner task dropped"}}.response();
  co_return answer_of(*answered);
}

}  // namespace

httpd::Task<httpd::Response> title(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  OW_CO_TRY_OR(auto body, co_await read_json<TitleRequest>(request), std::move(error));
  auto normalized = normalize_title(body.title);
  if (!normalized) co_return TitleError{TitleError::InvalidTitle{normalized.error()}}.response();
  if (body.operation_context) co_return co_await correlated_title(app, std::move(body), std::move(*normalized));
  const TitleResult applied = co_await apply_title_mutation(app, std::move(*normalized));
  co_return answer_of(applied);
}

void describe_title(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::SessionTitleRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200",
                    "Session title updated. The response `title` is the effective title (override wins, else "
                    "inferred, else default); `overridden` is true when an operator override is active.",
                    rl::ops_of<core::SessionTitleResponse>());
  add_json_response(operation, "400",
                    "Invalid title (overlong or control characters). An empty title is a legal clear request, not an "
                    "error.",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "Registry or metadata write failed.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "503", "Daemon shutting down.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
