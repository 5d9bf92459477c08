// The drain's flags and its two entry points. The flags sit under their own lock, which is
// taken alone or under the arbitration lock and never held across anything else.
#include "daemon/notification_drain/notification_drain.hpp"

#include "base/log/log.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::notification_drain {
namespace {


rt::Locked<state::NotificationDrainState>& drain_state(const state::AppState& app) {
  return app.session.arbitration->notification_drain_state;
}

// Sets `running` for a new attempt unless one runs; true when the caller is to start it.
bool begin_attempt(const state::AppState& app, bool remember_if_running) {
  return drain_state(app).with([&](state::NotificationDrainState& s) {
    if (s.running) {
      if (remember_if_running) s.requested = true;
      return false;
    }
    s.requested = false;
    s.running = true;
    return true;
  });
}

}  // namespace

void SessionNotificationDrain::request_notification_drain(std::shared_ptr<state::AppState> app) const {
  if (!*app->session.notification_autodrain.load()) return;
  if (begin_attempt(*app, /*remember_if_running=*/true)) start_attempt(app);
}

void SessionNotificationDrain::notify_turn_released(std::shared_ptr<state::AppState> app) const {
  const bool start = drain_state(*app).with([](state::NotificationDrainState& s) {
    if (!s.requested || s.running) return false;
    s.requested = false;
    s.running = true;
    return true;
  });
  if (start) start_attempt(app);
}

void SessionNotificationDrain::start_attempt(const std::shared_ptr<state::AppState>& app) const {
  try {
    rt::spawn(maybe_start_pending_notification_drain(app, body_), "notification-drain-attempt");
  } catch (const std::exception& e) {
    // Asked off the runtime: the request waits for the next release or request.
    OW_LOG_WARN(kNotificationDrainTarget, "auto-drain: unable to start notification drain attempt", {"err", std::string(e.what())});
    drain_state(*app).with([](state::NotificationDrainState& s) {
      s.running = false;
      s.requested = true;
    });
  }
}

void install_notification_drain(state::AppState& app) {
  install_notification_drain(app, [](std::shared_ptr<turn_runner::TurnRunner> runner) {
    return agent_loop::run_main_session_turn(std::move(runner));
  });
}

void install_notification_drain(state::AppState& app, routes::TurnBody body) {
  app.session.arbitration->notification_drain.set(std::make_shared<const SessionNotificationDrain>(std::move(body)));
}

notifications::AutoDrainCtx main_session_delivery(const std::shared_ptr<state::AppState>& app,
                                                  std::optional<rt::mpsc::UnboundedSender<std::monostate>> drain_requests) {
  return notifications::AutoDrainCtx{
      .cap = std::nullopt,
      .session_dir = history::resolve_session_dir(app->identity.sessions_root, app->session_id()),
      .autodrain = std::shared_ptr<const rt::Snapshot<bool>>(app, &app->session.notification_autodrain),
      .queue = app->resume.notification_queue,
      .events = app->events.event_sender,
      .drain_requests = std::move(drain_requests),
  };
}

void install_main_session_notifications(const std::shared_ptr<state::AppState>& app,
                                        rt::mpsc::UnboundedSender<std::monostate> drain_requests) {
  install_notification_drain(*app);
  // A job's output tail and a service's line lose their secrets before anyone sees them.
  app->services.job_registry->set_output_screen(app->append_screen());
  app->services.job_registry->set_auto_drain_ctx(
      std::make_shared<notifications::RegistryAutoDrain>(main_session_delivery(app, std::move(drain_requests))));
}

void request_notification_drain(const std::shared_ptr<state::AppState>& app) {
  if (auto drain = app->session.arbitration->notification_drain.get()) drain->request_notification_drain(app);
}

void finish_attempt(const state::AppState& app, bool again) {
  drain_state(app).with([&](state::NotificationDrainState& s) {
    s.requested = s.requested || again;
    s.running = false;
  });
}

void finish_after_failed_commit(const state::AppState& app) {
  drain_state(app).with([](state::NotificationDrainState& s) { s = state::NotificationDrainState{}; });
}

void finish_declined_attempt(const std::shared_ptr<state::AppState>& app) {
  const bool requested = drain_state(*app).with([](state::NotificationDrainState& s) {
    const bool was = s.requested;
    s.requested = false;
    s.running = false;
    return was;
  });
  // Only a request that came while this attempt ran asks again, so a drain that keeps failing
  // the same way does not loop.
  if (requested) request_notification_drain(app);
  // The release that started this attempt left the idle announcement to it.
  if (std::optional<core::PromptId> idle = session_switch::take_pending_session_idle(*app))
    session_switch::emit_session_idle(*app, std::move(*idle));
}

bool queue_is_non_empty(const state::AppState& app) {
  return app.resume.notification_queue->with(
      [](const std::vector<session_resume::QueuedNotification>& entries) { return !entries.empty(); });
}

std::optional<NotificationDrainCandidate> snapshot_candidate(const state::AppState& app) {
  return app.resume.notification_queue->with(
      [](const std::vector<session_resume::QueuedNotification>& entries) -> std::optional<NotificationDrainCandidate> {
        if (entries.empty()) return std::nullopt;
        NotificationDrainCandidate candidate;
        for (const session_resume::QueuedNotification& e : entries) {
          candidate.notifications.push_back(e.notification);
          candidate.ids.insert(e.notification.id);
        }
        return candidate;
      });
}

std::vector<core::Message> drain_messages(std::vector<core::Notification> live) {
  const base::Timestamp now = base::now_utc();
  core::SystemReminder reminder;
  reminder.slug = kDrainReminderSlug;
  reminder.display_name = kDrainReminderName;
  reminder.body = kDrainReminderBody;
  reminder.reason = core::KnownSystemReminderReason::NotificationDrain{};
  reminder.emitted_at = now;
  std::vector<core::Message> messages;
  messages.push_back(core::Message{core::Message::SystemReminder{std::move(reminder)}});
  messages.push_back(core::Message{core::Message::Notification{std::move(live), now}});
  return messages;
}

}  // namespace ow::daemon::notification_drain
