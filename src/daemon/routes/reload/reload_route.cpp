// POST /reload: re-reads the session's configuration and applies it without a restart. The
// reload needs the turn slot: with the slot free it runs at once and the caller gets its
// report; with a turn holding it the reload is queued, answered at once, and the arbiter runs
// it when the slot is given back (its report then comes as a reload_completed event).
// An admitted reload runs in a task of its own that holds the slot, so a caller that goes away
// does not stop it half-way.
#include <mutex>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/wire/status_bodies.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/operation_parts.hpp"
#include "daemon/routes/reload/error.hpp"
#include "daemon/routes/reload/lifecycle.hpp"
#include "daemon/routes/reload/plugin_approvals.hpp"
#include "daemon/routes/reload/reload_route.hpp"
#include "daemon/routes/route_handlers.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::routes {
namespace config_reload {
namespace {

constexpr std::string_view kRouteTarget = "ostrawind_daemon::routes::reload";

using LifecycleOutcome = std::expected<ReloadLifecycleResult, ReloadError>;

// The admitted reload: the lifecycle while the task holds the slot, then the slot given back
// and the approvals handed on.
rt::Task<LifecycleOutcome> run_admitted_reload(std::shared_ptr<state::AppState> app, std::optional<session_switch::TurnSlotGuard> slot) {
  rt::Task<LifecycleOutcome> lifecycle = run_reload_lifecycle(app);
  LifecycleOutcome outcome = co_await std::move(lifecycle);
  slot.reset();
  if (outcome) spawn_plugin_reload_approvals(app, std::move(outcome->approvals));
  co_return outcome;
}

core::ReloadResponse completion_of(const LifecycleOutcome& outcome) {
  if (outcome) return outcome->response;
  if (outcome.error().kind == ReloadError::Kind::dynamic_default_unavailable)
    return core::ReloadResponse::queued_run_failed(outcome.error().message);
  return core::ReloadResponse::queued_run_failed(std::nullopt);
}

bool shutting_down(const state::AppState& app) {
  return session_switch::shutdown_fired(app) || app.session.arbitration->slot_arbitration_closed.load(std::memory_order_acquire);
}

}  // namespace

QueuedReloadGuard::~QueuedReloadGuard() {
  if (!app_) return;
  std::shared_ptr<state::AppState> clone = app_;
  session_switch::session_turn_slot_arbiter().finish_queued_reload(clone);
}

void QueuedReloadGuard::release() {
  if (!app_) return;
  std::shared_ptr<state::AppState> clone = std::move(app_);
  app_.reset();
  session_switch::session_turn_slot_arbiter().finish_queued_reload(clone);
}

std::expected<ReloadAdmission, ReloadError> admit_reload(const std::shared_ptr<state::AppState>& app) {
  state::AppState& s = *app;
  std::lock_guard arbitration(s.session.arbitration->turn_slot_arbitration);
  if (shutting_down(s)) return std::unexpected(ReloadError::turn_in_flight());
  std::optional<std::expected<ReloadAdmission, ReloadError>> decided =
      s.session.turn_slot.try_with([&](bool& busy) -> std::expected<ReloadAdmission, ReloadError> {
        if (!busy) {
          busy = true;
          return ReloadAdmission{false};
        }
        if (s.session.reload_queued.get()) return std::unexpected(ReloadError::already_queued());
        const bool input_waits = s.session.pending_turn_input.with(
            [](const pending_turn_input::PendingTurnInputQueue& queue) { return !queue.items().empty(); });
        if (input_waits) return std::unexpected(ReloadError::blocked_queued_input());
        s.session.reload_queued.set(true);
        // Informative only: a full or closed channel loses it and nothing else.
        (void)s.events.event_sender.try_send(core::DaemonEvent(core::DaemonEvent::ReloadQueued{}));
        return ReloadAdmission{true};
      });
  if (!decided) return std::unexpected(ReloadError::turn_in_flight());   // the slot's lock is held right now
  return std::move(*decided);
}

std::optional<rt::JoinHandle<void>> spawn_queued_reload(std::shared_ptr<state::AppState> app) {
  std::shared_ptr<state::AppState> clone = app;
  state::AppState& s = *app;
  try {
    return rt::spawn(run_queued_reload(std::move(app), std::move(clone)), "queued-reload");
  } catch (const std::exception& e) {
    // Released off the runtime: a reload left queued would hold back every prompt behind it.
    OW_LOG_ERROR(kRouteTarget, "failed to start the queued reload; dropping it", {"error", std::string(e.what())});
    s.session.reload_queued.set(false);
    return std::nullopt;
  }
}

rt::Task<void> run_queued_reload(std::shared_ptr<state::AppState> app, std::shared_ptr<state::AppState> clone) {
  QueuedReloadGuard guard(std::move(clone));
  if (shutting_down(*app)) co_return;
  rt::Task<LifecycleOutcome> lifecycle = run_reload_lifecycle(app);
  LifecycleOutcome outcome = co_await std::move(lifecycle);
  if (shutting_down(*app)) co_return;
  core::DaemonEvent completed(core::DaemonEvent::ReloadCompleted{completion_of(outcome)});
  const dispatch::EventSender sender = app->events.event_sender;
  auto sent = co_await sender.send(std::move(completed));
  if (!sent) OW_LOG_DEBUG(kRouteTarget, "queued reload completion dropped because dispatch is closed");
  guard.release();
  if (outcome) spawn_plugin_reload_approvals(app, std::move(outcome->approvals));
}

void spawn_plugin_reload_approvals(const std::shared_ptr<state::AppState>& app, std::optional<PluginReloadApprovals> approvals) {
  if (!approvals || approvals->requests.empty()) return;
  std::shared_ptr<PluginApprovalLifecycle> lifecycle = plugin_approval_lifecycle();
  if (!lifecycle) return;   // without a plugin runtime no plugin awaits approval
  try {
    rt::spawn(run_plugin_reload_approvals(app, std::move(lifecycle), std::move(*approvals)), "plugin-reload-approvals");
  } catch (const std::exception& e) {
    OW_LOG_ERROR(kRouteTarget, "failed to start the plugin reload approvals", {"error", std::string(e.what())});
  }
}

}  // namespace config_reload

httpd::Task<httpd::Response> reload(std::shared_ptr<state::AppState> app, httpd::Request&) {
  auto admitted = config_reload::admit_reload(app);
  if (!admitted) co_return admitted.error().response();
  if (admitted->queued)
    co_return httpd::Response::json(200, rl::to_json(core::ReloadResponse::queued_acknowledgement()));
  std::optional<session_switch::TurnSlotGuard> slot(session_switch::TurnSlotGuard::adopt(app));
  auto handle = rt::spawn(config_reload::run_admitted_reload(app, std::move(slot)), "config-reload");
  auto joined = co_await handle.join();
  if (!joined) {
    OW_LOG_ERROR(config_reload::kRouteTarget, "config reload task failed", {"error", joined.error().message});
    co_return httpd::Response::json(
        500, rl::to_json(core::ErrorBody{"internal_error", "config reload failed: " + joined.error().message, std::nullopt}));
  }
  if (!*joined) co_return joined->error().response();
  co_return httpd::Response::json(200, rl::to_json((*joined)->response));
}

void describe_reload(OperationDescription& operation) {
  add_json_response(operation, "200",
                    "Reload applied synchronously, or accepted for execution after the current turn with `queued: true`.",
                    rl::ops_of<core::ReloadResponse>());
  add_json_response(operation, "401", kBearerRequiredDescription, rl::ops_of<core::UnauthorizedResponse>());
  add_json_response(operation, "409",
                    "The turn is in flight or the daemon is shutting down (`turn_in_flight`), a reload is already queued "
                    "(`reload_already_queued`), or pending user input prevents queueing (`reload_blocked_queued_input`).",
                    rl::ops_of<core::ErrorBody>());
  add_json_response(operation, "422", "A configured dynamic default model is unavailable.", rl::ops_of<core::ErrorBody>());
}

}  // namespace ow::daemon::routes
