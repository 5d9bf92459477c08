#include "daemon/routes/interrogative_respond.hpp"

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/interrogatives/pending_interrogatives.hpp"
#include "daemon/permissions/permission_persistence.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "daemon/sync/interrogative_correlation.hpp"
#include "daemon/sync/operation_guard.hpp"
#include "daemon/write_authorization/permission_publication.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::routes::interrogative {
namespace {

constexpr std::string_view kInterrogativeRespondTarget = "ostrawind_daemon::routes::interrogative";

using Response = httpd::Response;
using core::InterrogativeResponse;

Response error_body(int status, std::string code, std::string message) {
  core::ErrorBody body{std::move(code), std::move(message), std::nullopt};
  return Response::json(status, rl::to_json(body));
}

Response internal(std::string message) {
  return protocol_error_response(core::ClientProtocolError::internal(std::move(message)));
}

Response not_found(std::string_view id) {
  return error_body(404, "not_found", "no pending interrogative with id " + std::string(id));
}

// The reserved operation of a correlated request; its guard aborts it on every way out that
// neither completed nor aborted it.
struct Operation {
  core::ClientOperationContextV1 context;
  std::string digest;
  sync::OperationGuard guard;
};

// What one request carries through the steps; every log line names the request.
struct Request {
  std::shared_ptr<state::AppState> app;
  std::string id_text;
  core::InterrogativeId id;
  InterrogativeResponse response;
  std::optional<Operation> operation;
};
using RequestPtr = std::shared_ptr<Request>;

bool terminal(const core::ClientOperationStatus& status) {
  const auto known = status.known();
  return known && (*known == core::KnownClientOperationStatus::completed || *known == core::KnownClientOperationStatus::failed);
}

// Aborts the reservation; a failure is logged and changes no answer.
rt::Task<void> abort_operation(RequestPtr r) {
  if (!r->operation) co_return;
  auto aborted = co_await r->operation->guard.abort();
  if (!aborted)
    OW_LOG_ERROR(kInterrogativeRespondTarget, sync::kCorrelatedAbortFailed, {"error", aborted.error().display()}, {"id", r->id_text},
                 {"interrogative_id", r->id_text});
}

rt::Task<std::expected<core::ClientOperationResultV1, sync::SyncAuthorityError>> complete(
    RequestPtr r, core::ClientOperationResultV1 result) {
  co_return co_await r->operation->guard.complete(std::move(result));
}

core::ClientOperationResultV1 failed_result(core::ClientProtocolErrorBody error, std::optional<core::RevisionString> cursor) {
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::failed;
  result.error = std::move(error);
  result.committed_cursor = std::move(cursor);
  return result;
}

// The question is no longer pending: uncorrelated, 404; correlated, every client is told it is
// gone and the operation keeps that failure for its retries.
rt::Task<Response> complete_withdrawn_interrogative(RequestPtr r) {
  if (!r->operation) co_return not_found(r->id_text);
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeWithdrawn{r->id_text}};
  auto committed = co_await r->app->publish_sync_record(std::move(record));
  if (!committed) {
    co_await abort_operation(r);
    co_return protocol_error_response(committed.error().protocol_error());
  }
  core::ClientProtocolErrorBody error{std::string(kWithdrawnCode), std::string(kWithdrawnMessage), std::nullopt};
  auto stored = co_await complete(r, failed_result(std::move(error), committed->revision));
  if (!stored) co_return protocol_error_response(stored.error().protocol_error());
  co_return replay_correlated_interrogative(*stored);
}

// After the answer reached its asker: publish the resolution and answer.
rt::Task<Response> publish_resolution(RequestPtr r, std::string_view failure_log) {
  const std::string outcome(sync::interrogative_response_kind(r->response));
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeResolved{r->id_text, outcome}};
  auto committed = co_await r->app->publish_sync_record(std::move(record));
  if (!committed) {
    const core::ClientProtocolError error = committed.error().protocol_error();
    OW_LOG_ERROR(kInterrogativeRespondTarget, failure_log, {"error", committed.error().display()}, {"id", r->id_text},
                 {"interrogative_id", r->id_text});
    if (!r->operation) co_return protocol_error_response(error);
    // Kept as the operation's result, so a retry learns of the failure instead of answering twice.
    auto stored = co_await complete(r, failed_result(error.to_body(), std::nullopt));
    if (!stored) {
      OW_LOG_ERROR(kInterrogativeRespondTarget, "failed to retain correlated interrogative publication failure",
                   {"completion_error", stored.error().display()}, {"id", r->id_text}, {"interrogative_id", r->id_text});
      co_return protocol_error_response(stored.error().protocol_error());
    }
    co_return protocol_error_response(error);
  }
  if (!r->operation) co_return Response::empty(200);
  boost::json::object payload;
  payload["interrogative_id"] = r->id_text;
  payload["outcome"] = outcome;
  core::ClientOperationResultV1 result;
  result.status = core::KnownClientOperationStatus::completed;
  result.outcome = boost::json::value(std::move(payload));
  result.committed_cursor = committed->revision;
  auto stored = co_await complete(r, std::move(result));
  if (!stored) co_return protocol_error_response(stored.error().protocol_error());
  co_return Response::json(200, rl::to_json(*stored));
}

// The answer channel of a plugin capability question, which the plugin lifecycle registered.
std::optional<interrogatives::Responder> take_plugin_interrogative_sender(const state::AppState& app,
                                                                          const core::InterrogativeId& id) {
  std::shared_ptr<state::PluginLifecycleHandle> lifecycle = app.services.plugin_lifecycle.get();
  if (!lifecycle) return std::nullopt;
  return lifecycle->take_plugin_interrogative_sender(id);
}

rt::Task<Response> answer_plugin_interrogative(RequestPtr r, interrogatives::Responder sender) {
  r->app->permission_state.interrogatives.pending->with([&](auto& pending) { pending.erase(r->id); });
  (void)sender.send(r->response);
  co_return co_await publish_resolution(r, "failed to publish plugin interrogative resolution");
}

std::optional<core::DaemonEvent> pending_copy(const state::AppState& app, const core::InterrogativeId& id) {
  return app.permission_state.interrogatives.pending->with([&](const auto& pending) -> std::optional<core::DaemonEvent> {
    if (auto it = pending.find(id); it != pending.end()) return it->second;
    return std::nullopt;
  });
}

bool keeps_grant(const InterrogativeResponse& response) {
  const auto* answer = std::get_if<InterrogativeResponse::PermissionAnswer>(&response.v);
  return answer != nullptr && answer->granted && answer->persistence_target;
}

// The rule file's rewrite syncs to disk: it runs on the blocking pool. The failure's text.
rt::Task<std::optional<std::string>> persist_on_blocking_pool(RequestPtr r) {
  if (!keeps_grant(r->response)) co_return std::nullopt;
  std::optional<core::DaemonEvent> pending = pending_copy(*r->app, r->id);
  if (!pending) co_return std::nullopt;
  auto handle = rt::spawn_blocking(
      [app = r->app, event = std::move(*pending), response = r->response]()
          -> std::expected<void, permissions::PermissionStoreError> {
        return persist_permission_answer(*app, event, response);
      },
      "permission-answer-persistence");
  auto joined = co_await handle.join();
  if (!joined) co_return joined.error().is_panic() ? "task panicked: " + joined.error().message : "task was cancelled";
  if (!*joined) co_return joined->error().display();
  co_return std::nullopt;
}

rt::Task<Response> answer(RequestPtr r) {
  state::AppState& app = *r->app;
  const interrogatives::InterrogativeRegistry& registry = app.permission_state.interrogatives;

  // Checked on a copy; nothing changes here.
  const interrogatives::ReplayResult checked =
      interrogatives::validate_pending_interrogative_replay(*registry.pending, r->id, r->response);
  if (std::holds_alternative<interrogatives::NotPending>(checked)) co_return co_await complete_withdrawn_interrogative(r);
  if (const auto* refused = std::get_if<core::InterrogativeRejection>(&checked)) {
    co_await abort_operation(r);
    co_return error_body(400, refused->code, refused->message);
  }

  // The grant is kept before the question leaves the registry: a failed write loses nothing.
  if (std::optional<std::string> failure = co_await persist_on_blocking_pool(r)) {
    OW_LOG_WARN(kInterrogativeRespondTarget, "permission answer persistence failed", {"err", *failure}, {"id", r->id_text},
                {"interrogative_id", r->id_text});
    co_await abort_operation(r);
    co_return error_body(500, "permission_persistence_failed", *failure);
  }

  if (std::optional<interrogatives::Responder> plugin = take_plugin_interrogative_sender(app, r->id))
    co_return co_await answer_plugin_interrogative(r, std::move(*plugin));

  interrogatives::TakeResult taken = interrogatives::take_validated_pending_interrogative(
      registry, r->id, r->response, session_hooks::app_state_interrogative_hook_context(app));
  if (const auto* refused = std::get_if<core::InterrogativeRejection>(&taken)) {
    const core::InterrogativeRejection rejection = *refused;
    co_await abort_operation(r);
    co_return error_body(400, rejection.code, rejection.message);
  }
  auto* responder = std::get_if<std::optional<interrogatives::Responder>>(&taken);
  if (responder == nullptr || !*responder) co_return co_await complete_withdrawn_interrogative(r);
  // An asker that stopped waiting has closed its end; the answer is still the one taken.
  (void)(*responder)->send(r->response);
  co_return co_await publish_resolution(r, "failed to publish interrogative resolution");
}

}  // namespace

Response protocol_error_response(const core::ClientProtocolError& error) {
  return error_body(error.http_status(), std::string(error.code()), error.display());
}

std::expected<std::string, std::string> interrogative_operation_digest(std::string_view id,
                                                                       const InterrogativeResponse& response) {
  auto id_json = rl::try_to_json(std::string(id));
  if (!id_json) return std::unexpected(std::string(id_json.error().what()));
  auto response_json = rl::try_to_json(response);
  if (!response_json) return std::unexpected(std::string(response_json.error().what()));
  const std::string document = "{\"interrogative_id\":" + *id_json + ",\"response\":" + *response_json + "}";
  return base::hex_encode(base::blake3(document));
}

Response replay_correlated_interrogative(const core::ClientOperationResultV1& stored) {
  const auto status = stored.status.known();
  if (status == core::KnownClientOperationStatus::completed) return Response::json(200, rl::to_json(stored));
  if (status == core::KnownClientOperationStatus::failed) {
    if (!stored.error) return internal("correlated interrogative operation failed without an error body");
    return error_body(stored.error->code == kWithdrawnCode ? 404 : 500, stored.error->code, stored.error->message);
  }
  return internal("correlated interrogative remained in progress");
}

std::expected<void, permissions::PermissionStoreError> persist_permission_answer(state::AppState& app,
                                                                                 const core::DaemonEvent& pending,
                                                                                 const InterrogativeResponse& response) {
  const auto* answer = std::get_if<InterrogativeResponse::PermissionAnswer>(&response.v);
  const auto* question = pending.get_if<core::DaemonEvent::Interrogative>();
  if (answer == nullptr || !answer->granted || !answer->persistence_target || question == nullptr ||
      question->interrogative_type != core::InterrogativeType::permission || !question->permission_candidate_rule)
    return {};
  const core::PersistenceTarget target = *answer->persistence_target;
  auto rule = OW_TRY(permissions::grant_rule_from_floor_context((*question->permission_candidate_rule)->floor_context));
  OW_TRY(permissions::persist_allow_grant(target, rule, app.permission_state.global_config_dir,
                                          app.permission_state.project_config_dir));
  const std::uint64_t position =
      app.session.session_history.messages->with([](const auto& m) { return m.size(); });
  std::optional<core::PersistenceTarget> kept;
  if (target != core::PersistenceTarget::session) kept = target;
  const write_authorization::PermissionPublicationHandles handles(app.permission_state.slots);
  OW_TRY(write_authorization::add_grant_and_publish(*app.permission_state.permission_store, handles, std::move(rule),
                                                    permissions::GrantSource::Human, kept, position));
  return {};
}

rt::Task<Response> respond_to_interrogative(std::shared_ptr<state::AppState> app, std::string id,
                                            core::InterrogativeResponseRequest request) {
  auto r = std::make_shared<Request>();
  r->app = std::move(app);
  r->id_text = std::move(id);
  r->response = std::move(request.response);
  // A text that is no identifier names no question; nothing is reserved or published for it.
  auto parsed = core::InterrogativeId::parse(r->id_text);
  if (!parsed) co_return not_found(r->id_text);
  r->id = *parsed;
  r->id_text = r->id.to_string();

  if (request.operation_context) {
    auto digest = interrogative_operation_digest(r->id_text, r->response);
    if (!digest) co_return internal("interrogative digest serialization failed: " + digest.error());
    std::shared_ptr<sync::SyncAuthority> authority = r->app->events.sync_authority;
    core::ClientOperationContextV1 context = *request.operation_context;
    std::string fingerprint = *digest;
    auto reserved = co_await sync::reserve_guarded_operation(authority, context, fingerprint);
    if (!reserved) co_return protocol_error_response(reserved.error().protocol_error());
    if (reserved->reservation.kind == sync::OperationReservation::Kind::existing) {
      core::ClientOperationResultV1 stored = reserved->reservation.result;
      if (!terminal(stored.status)) {
        auto waited = co_await authority->wait_operation(context, fingerprint);
        if (!waited) co_return protocol_error_response(waited.error().protocol_error());
        stored = std::move(*waited);
      }
      co_return replay_correlated_interrogative(stored);
    }
    r->operation.emplace(Operation{std::move(context), std::move(fingerprint), std::move(reserved->guard)});
  }
  Response answered = co_await answer(r);
  // Anything neither completed nor aborted is aborted by the guard here.
  r->operation.reset();
  co_return answered;
}

}  // namespace ow::daemon::routes::interrogative
