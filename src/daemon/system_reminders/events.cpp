#include "daemon/system_reminders/events.hpp"

#include "base/log/log.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/agent_loop/turn_runner_impl/completion_events.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/main_session_runner.hpp"

namespace ow::daemon::system_reminders {
namespace {

constexpr std::string_view kEventsTarget = "ostrawind_daemon::system_reminders::events";

}  // namespace

std::optional<core::DaemonEvent> message_to_event(const core::Message& message) {
  const auto* system = std::get_if<core::Message::SystemReminder>(&message.value);
  if (system == nullptr) return std::nullopt;
  const core::SystemReminder& r = system->reminder;
  return core::DaemonEvent(
      core::DaemonEvent::SystemReminder{r.slug, r.display_name, r.body, r.reason, r.emitted_at, std::nullopt});
}

rt::Task<void> emit_system_reminder_event(std::shared_ptr<turn_runner::TurnRunner> runner, core::Message reminder) {
  std::optional<core::DaemonEvent> event = message_to_event(reminder);
  if (!event) co_return;
  auto sent = co_await agent_loop::turn_runner_impl::send_event(runner, std::move(*event));
  if (!sent) OW_LOG_WARN(kEventsTarget, "failed to emit system reminder event", {"err", sent.error().display()});
}

rt::Task<void> drain_pending_daemon_messages(std::shared_ptr<state::AppState> app) {
  if (!app->ensure_session_state_consistent()) {
    OW_LOG_WARN(kEventsTarget, "dropping pending daemon reminders because durable state is inconsistent");
    co_return;
  }
  turn_runner::TurnInvocation invocation{std::nullopt, 0, core::PromptId::new_v7()};
  auto built = turn_runner::build_main_session_turn_runner(app, std::move(invocation));
  if (!built) {
    OW_LOG_WARN(kEventsTarget, "failed to build runner for pending daemon reminder drain",
                {"err", built.error().display()});
    co_return;
  }
  std::shared_ptr<turn_runner::TurnRunner> runner = std::move(*built);
  state::PendingDaemonMessageQueue& queue = app->session.pending_daemon_messages;

  auto drain_guard = co_await queue.drain_lock.lock();
  history::HistoryWriteGuard write_guard = co_await app->session.session_history.write_lock.lock();
  std::vector<core::Message> drained = queue.snapshot();
  if (drained.empty()) co_return;
  std::vector<core::Message> appending = drained;
  auto appended =
      co_await agent_loop::turn_runner_impl::append_messages_locked(runner, std::move(appending), std::move(write_guard));
  if (!appended) {
    OW_LOG_WARN(kEventsTarget, "failed to drain pending daemon message; remaining in queue",
                {"err", appended.error().display()});
    co_return;
  }
  (void)queue.remove_drained_front(drained);
}

}  // namespace ow::daemon::system_reminders
