// DELETE /todos/{id}: deletes one todo of the session, refused while other todos depend on it
// or a turn holds the slot. In the daemon's order for durable changes: persist the deletion in
// the history, apply it in memory, remove the todo's file, publish the todo count; the slot is
// given back before the state-change event goes out.
#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/event/daemon_event.hpp"
#include "core/state/durable_state.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/wire/goal_bodies.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/services/todo_storage.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/todo_store/todo_store.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTodosTarget = "ostrawind_daemon::routes::todos";

httpd::Response error_body(int status, std::string code, std::string message) {
  return httpd::Response::json(status, rl::to_json(core::ErrorBody{std::move(code), std::move(message), std::nullopt}));
}

httpd::Response storage_error(const core::ToolError& error) { return error_body(500, "todo_storage_error", error.display()); }

todo_store::TodoStorage store_of(const state::AppState& app) {
  const std::shared_ptr<services::TodoStorage> storage = app.services.todo_storage;
  return todo_store::TodoStorage(storage ? storage->dir() : std::filesystem::path());
}

// Runs a todo-store call on the blocking pool; a failed task reads as an internal store error.
template <class F>
rt::Task<std::invoke_result_t<F&>> on_blocking_pool(F f, std::string name) {
  auto handle = rt::spawn_blocking(std::move(f), std::move(name));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(core::ToolError{core::ToolError::InternalError{joined.error().message}});
  co_return std::move(*joined);
}

}  // namespace

httpd::Task<httpd::Response> delete_todo(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  const std::string segment(request.param("id"));
  const std::optional<std::uint64_t> id = core::parse_decimal_u64(segment);
  if (!id)
    co_return httpd::Response::text(400, "Invalid URL: Cannot parse `id` with value `" + segment + "` to a `u64`");
  OW_LOG_DEBUG(kTodosTarget, "delete_todo", {"id", *id}, {"session_id", app->session_id().as_str()}, {"todo_id", *id});
  if (!app->ensure_session_state_consistent())
    co_return error_body(503, "durable_state_inconsistent", std::string(history::DurableStateError::kMessage));
  std::optional<session_switch::TurnSlotGuard> slot = session_switch::TurnSlotGuard::try_acquire(app);
  if (!slot) co_return httpd::Response::json(409, rl::to_json(core::TodoDeleteConflictResponse::turn_in_flight()));

  // Arguments of an awaited call are named locals, never temporaries (docs/HACKING.md).
  const todo_store::TodoStorage store = store_of(*app);
  auto read_job = [store, id = *id] { return todo_store::read_todo(store, id); };
  std::string read_name = "todo-read";
  auto read = co_await on_blocking_pool(std::move(read_job), std::move(read_name));
  if (!read) {
    if (std::holds_alternative<core::ToolError::TodoNotFound>(read.error().v))
      co_return error_body(404, "todo_not_found", "todo not found");
    co_return storage_error(read.error());
  }
  auto dependents_job = [store, id = *id] { return todo_store::todo_dependents(store, id); };
  std::string dependents_name = "todo-dependents";
  auto dependents = co_await on_blocking_pool(std::move(dependents_job), std::move(dependents_name));
  if (!dependents) co_return storage_error(dependents.error());
  if (!dependents->empty()) {
    std::sort(dependents->begin(), dependents->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    co_return httpd::Response::json(
        409, rl::to_json(core::TodoDeleteConflictResponse::dependents_exist(std::move(*dependents))));
  }

  const core::StateDelta delta{core::StateDelta::TodoDeleted{*id}};
  std::vector<core::SessionStateDomain> domains = delta.session_state_domains();
  const rl::Timestamp now = rl::Timestamp::from_system(rt::current_clock().utc_now());
  std::vector<core::Message> messages;
  messages.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  history::HistoryTx tx = history::HistoryTx::for_state(app);
  auto appended = co_await tx.append(std::move(messages));
  if (!appended) co_return error_body(500, "history_persist_failed", appended.error().display());

  app->session.session_state.with([&](core::DurableSessionState& s) { core::apply_delta_to_state(s, delta, now); });
  auto remove_job = [store, id = *id] { return todo_store::delete_todo_file(store, id); };
  std::string remove_name = "todo-delete-file";
  auto removed = co_await on_blocking_pool(std::move(remove_job), std::move(remove_name));
  if (!removed) co_return storage_error(removed.error());

  const std::uint64_t left =
      app->session.session_state.with([](const core::DurableSessionState& s) { return s.todos.size(); });
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::TodosChanged{left}};
  (void)co_await app->publish_sync_record_best_effort(std::move(record));
  slot->release();

  core::DaemonEvent changed(core::DaemonEvent::SessionStateChanged{std::move(domains), std::nullopt});
  const dispatch::ScopedEventSender sender = app->event_sender();
  auto sent = co_await sender.send(std::move(changed));
  if (!sent) co_return error_body(500, "dispatch_failed", "failed to publish todo delete state change");
  co_return httpd::Response::empty(204);
}

void describe_delete_todo(OperationDescription& operation) {
  operation.members["parameters"] = boost::json::array{boost::json::object{
      {"name", "id"},
      {"in", "path"},
      {"required", true},
      {"description", "Todo id to delete."},
      {"schema", boost::json::object{{"type", "integer"}, {"minimum", 0}}},
  }};
  boost::json::value& responses = operation.members["responses"];
  if (!responses.is_object()) responses = boost::json::object{};
  responses.as_object()["204"] = boost::json::object{{"description", "Todo deleted."}};
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "404", "Todo not found.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "409", "Todo has dependents or turn is in flight.",
                    rl::ops_of<core::TodoDeleteConflictResponse>());
  add_json_response(operation, "500", "Internal error.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
