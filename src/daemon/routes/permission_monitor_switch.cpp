// POST /permission-monitor: switches the session's monitor. The switch is durable before it is
// visible: the history record first (a crash after it leaves the record, which resume replays),
// then the live monitor, the event, the permission watch (a question open under the old monitor
// is asked again), the sync record and last the session.json mirror, all under the monitor
// update lock so that a reload never interleaves with it.
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/timestamp.hpp"
#include "config/effective_config.hpp"
#include "config/permission_matcher.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/permission_monitor.hpp"
#include "daemon/routes/read_json.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/services/model_routing_catalog.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/monitor_switch_slots.hpp"

namespace ow::daemon::routes {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::routes::permission_monitor";

httpd::Response error_answer(const PermissionMonitorError& error) {
  return httpd::Response::json(500, rl::to_json(core::ErrorBody{std::string(error.code()), error.message, std::nullopt}));
}

rt::Task<history::Result<void>> persist_switch(std::shared_ptr<state::AppState> app, core::PermissionMonitor target) {
  std::vector<core::Message> records;
  records.push_back(core::Message{core::Message::PermissionModeSwitchV1{std::move(target), "interactive", base::now_utc()}});
  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  co_return co_await tx.append(std::move(records));
}

// The mirror is best effort: the history record is what resume reads.
rt::Task<void> mirror_into_session_metadata(std::shared_ptr<state::AppState> app, core::PermissionMonitor target) {
  std::move_only_function<std::expected<void, session_metadata::SessionMetadataWriteError>()> cycle =
      [sessions = app->sessions_dir(), id = app->session_id(), target = std::move(target)] {
        return session_metadata::write_latest_permission_mode_field(sessions, id, target);
      };
  session_metadata::SessionMetadataLock lock = app->session.session_metadata_lock;
  auto written = co_await session_metadata::run_locked_metadata_cycle(std::move(lock), std::move(cycle));
  std::optional<std::string> failure;
  if (!written) {
    failure = written.error().message;
  } else if (!*written) {
    failure = written->error().display();
  }
  if (failure)
    OW_LOG_WARN(kTarget,
                "failed to update the session.json permission-mode mirror; the durable switch record remains the "
                "resume source of truth",
                {"error", *failure});
}

}  // namespace

httpd::Task<httpd::Response> permission_monitor(std::shared_ptr<state::AppState> app, httpd::Request& request) {
  // A body that does not parse, or names no known mode, is refused before the lock is asked for.
  OW_CO_TRY_OR(auto body, co_await read_json<core::PermissionMonitorRequest>(request), std::move(error));

  const std::shared_ptr<state::MonitorSwitchSlots> slots = app->permission_state.monitor_switch;
  auto held = co_await slots->monitor_update_lock.lock();

  const auto effective = app->models.config.load();
  const core::PermissionMonitor target = config::monitor_for_mode(effective->config, body.mode);
  const auto catalog = app->models.routing_catalog.load();
  if (auto valid = validate_monitor(target, *effective, *catalog); !valid) co_return error_answer(valid.error());

  const core::PermissionMonitor current = *app->permission_state.permission_monitor->load();
  std::optional<core::DaemonEvent> event = permission_monitor_switch_event(current, target, std::nullopt);
  if (event) {
    auto persisted = co_await persist_switch(app, target);
    if (!persisted) {
      OW_LOG_WARN(kTarget, "failed to persist permission-mode switch record; live monitor left uncommitted",
                  {"err", persisted.error().display()});
      co_return error_answer(PermissionMonitorError::persist_failed());
    }
  }

  // Asking for the mode again is how an operator starts the classifier's run of denials afresh.
  slots->classifier_denials->with(
      [](permissions::ClassifierDenialState& denials) { denials = permissions::ClassifierDenialState{}; });
  if (!event) co_return httpd::Response::json(200, rl::to_json(permission_monitor_response(*app)));

  OW_LOG_INFO(kTarget, "permission monitor switched via POST /permission-monitor", {"from", rl::to_json(current)},
              {"to", rl::to_json(target)});
  app->permission_state.permission_monitor->store(target);
  // Waits for room; a closed channel means the daemon is stopping, and the switch holds anyway.
  const dispatch::ScopedEventSender sender = app->event_sender();
  (void)co_await sender.send(std::move(*event));
  app->permission_state.permission_monitor_revision->send_modify([](std::uint64_t& revision) { ++revision; });
  core::SyncRecordKindV1 changed{core::SyncRecordKindV1::MonitorChanged{std::string(monitor_mode_name(target))}};
  auto published = co_await app->publish_sync_record_logged(std::move(changed));
  co_await mirror_into_session_metadata(app, target);

  core::PermissionMonitorResponse answer = permission_monitor_response(*app);
  if (published) {
    answer.resulting_cursor = published->revision;
    answer.target_revision = published->revision;
  }
  co_return httpd::Response::json(200, rl::to_json(answer));
}

void describe_permission_monitor(OperationDescription& operation) {
  boost::json::object request_body = json_response(operation, "", rl::ops_of<core::PermissionMonitorRequest>());
  request_body.erase("description");
  request_body["required"] = true;
  operation.members["requestBody"] = std::move(request_body);
  add_json_response(operation, "200", "Permission monitor switched.", rl::ops_of<core::PermissionMonitorResponse>());
  add_json_response(operation, "400", "Invalid permission monitor mode request.", rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "500", "Configured permission monitor could not be resolved.",
                    rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
