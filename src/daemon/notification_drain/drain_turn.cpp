// The drain turn: commits what is still queued of its candidate (history first, then the queue
// and its side file), runs the turn, and always ends by giving the slot back.
#include <exception>

#include "base/log/log.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::notification_drain {
namespace {


using CommitResult = std::expected<std::size_t, std::string>;

CommitResult commit_failed(std::string why) { return CommitResult(std::unexpect, std::move(why)); }

// False when the commit failed.
rt::Task<bool> run_drain_turn(std::shared_ptr<state::AppState> app, NotificationDrainCandidate candidate,
                              std::shared_ptr<turn_runner::TurnRunner> runner, routes::TurnBody body) {
  const CommitResult committed = co_await commit_candidate(app, std::move(candidate), runner);
  if (!committed) {
    OW_LOG_WARN(kNotificationDrainTarget, "auto-drain notification turn failed before provider run", {"err", committed.error()});
    co_return false;
  }
  if (*committed == 0) {
    OW_LOG_DEBUG(kNotificationDrainTarget, "auto-drain notification turn found no live notifications");
    co_return true;
  }
  const agent_loop::TurnResult result = co_await body(runner);
  if (!result && std::holds_alternative<agent_loop::TurnError::Dispatch>(result.error().value))
    OW_LOG_ERROR(kNotificationDrainTarget, "auto-drain turn task: dispatch channel closed mid-run");
  OW_LOG_DEBUG(kNotificationDrainTarget, "auto-drain notification turn completed", {"count", *committed});
  co_return true;
}

}  // namespace

rt::Task<CommitResult> commit_candidate(std::shared_ptr<state::AppState> app, NotificationDrainCandidate candidate,
                                        std::shared_ptr<turn_runner::TurnRunner> runner) {
  // Whatever a prompt or a delivery took out since the snapshot stays out.
  std::set<core::NotificationId> live_ids =
      app->resume.notification_queue->with([&](const std::vector<session_resume::QueuedNotification>& entries) {
        std::set<core::NotificationId> live;
        for (const session_resume::QueuedNotification& e : entries)
          if (candidate.ids.contains(e.notification.id)) live.insert(e.notification.id);
        return live;
      });
  if (live_ids.empty()) co_return CommitResult(0);
  std::vector<core::Notification> live;
  for (core::Notification& n : candidate.notifications)
    if (live_ids.contains(n.id)) live.push_back(std::move(n));
  std::vector<core::Message> messages = drain_messages(std::move(live));

  if (auto consistent = app->ensure_session_state_consistent(); !consistent) co_return commit_failed(consistent.error().display());
  auto appended = co_await agent_loop::turn_runner_impl::append_messages(runner, std::move(messages));
  if (!appended) co_return commit_failed(appended.error().display());

  // History holds them now. A failed write puts them back in the queue, so a later drain or
  // prompt delivers them a second time: the history append cannot be taken back.
  const std::size_t count = live_ids.size();
  std::filesystem::path dir = history::resolve_session_dir(app->identity.sessions_root, app->session_id());
  std::shared_ptr<session_resume::NotificationQueue> queue = app->resume.notification_queue;
  auto drained = co_await session_resume::drain_ids_and_persist(std::move(dir), std::move(queue), std::move(live_ids));
  if (!drained) co_return commit_failed(drained.error().display());

  core::DaemonEvent event(core::DaemonEvent::NotificationsDrained{static_cast<std::uint32_t>(count), std::nullopt});
  auto sent = app->events.event_sender.try_send(std::move(event));
  if (!sent)
    OW_LOG_WARN(kNotificationDrainTarget, "dropped NotificationsDrained event after auto-drain queue commit",
                {"err", sent.error().is_full() ? "no available capacity" : "channel closed"}, {"count", count});
  co_return CommitResult(count);
}

rt::Task<void> notification_drain_turn_task(std::shared_ptr<state::AppState> app, NotificationDrainCandidate candidate,
                                            std::shared_ptr<turn_runner::TurnRunner> runner, routes::TurnBody body) {
  std::optional<std::string> panic;
  bool commit_ok = true;
  try {
    commit_ok = co_await run_drain_turn(app, std::move(candidate), runner, std::move(body));
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    rt::rethrow_if_cancellation(error);
    panic = session_switch::panic_message(error);
  }
  if (panic) {
    // As any turn that threw: clients see its end once, and the slot is still given back.
    const std::string reason = "auto-drain turn task panicked: " + *panic;
    OW_LOG_ERROR(kNotificationDrainTarget, reason);
    const core::PromptId prompt_id = runner->identity.prompt_id;
    core::ProviderError error{core::ProviderError::Transport{reason, core::TransportKind::other, std::nullopt}};
    core::DaemonEvent event(core::DaemonEvent::ModelError{prompt_id, std::move(error), std::nullopt});
    (void)co_await app->events.event_sender.send(std::move(event));
    co_await routes::commit_turn_end_after_panic(app, prompt_id, reason);
  }
  runner.reset();
  if (commit_ok) {
    finish_attempt(*app, queue_is_non_empty(*app));
  } else {
    finish_after_failed_commit(*app);
  }
  session_switch::release_turn_slot_and_arbitrate(app);
}

}  // namespace ow::daemon::notification_drain
