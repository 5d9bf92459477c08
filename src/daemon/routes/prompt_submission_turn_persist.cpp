#include "daemon/routes/prompt_submission_steps.hpp"

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "base/try.hpp"
#include "daemon/agent_loop/safe_points/prompt_queue.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::prompt_detail {
namespace {

namespace fs = std::filesystem;
namespace safe_points = agent_loop::safe_points;

core::Message context_reminder(const AdditionalContext& context, base::Timestamp now) {
  core::SystemReminder reminder;
  reminder.slug = "pre-user-prompt:" + context.first_hook;
  reminder.display_name = "Pre-user prompt context";
  reminder.body = context.text;
  reminder.reason = core::KnownSystemReminderReason::HookAdditionalContext{context.first_hook};
  reminder.emitted_at = now;
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

// H.1, on the blocking pool.
rt::Task<std::expected<void, PromptError>> persist_usage_marker(std::shared_ptr<state::AppState> app) {
  auto marked = co_await session_metadata::persist_usage_marker(sessions_root(*app), app->session_id(),
                                                                 app->session.session_metadata_lock);
  if (!marked) co_return std::unexpected(internal("failed to persist session usage marker: " + marked.error().display()));
  co_return std::expected<void, PromptError>{};
}

void append_all(std::vector<core::Message>& to, const std::vector<core::Message>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Step H: the usage marker, the notification batch on its own, then one append of everything
// the turn will see with the user message last.
rt::Task<std::expected<void, PromptError>> persist_turn(SubmissionPtr s, TurnPlan* plan) {
  const std::shared_ptr<state::AppState>& app = s->app;
  OW_CO_TRY(std::ignore, co_await persist_usage_marker(app));
  app->session.prompt_usage_evidence.store(true);
  app->mark_session_used();

  const history::HistoryTx tx = history::HistoryTx::for_state(app);
  if (!plan->batch.empty()) {
    std::vector<core::Message> batch;
    batch.push_back(core::Message{core::Message::Notification{plan->batch, base::now_utc()}});
    auto appended = co_await tx.append(std::move(batch));
    if (!appended) {
      OW_LOG_WARN(kTarget, "failed to persist notification batch message; leaving notification queue intact",
                  {"err", appended.error().display()});
      plan->batch_ids.clear();
    }
  }

  const base::Timestamp now = base::now_utc();
  if (s->additional) plan->context_reminder = context_reminder(*s->additional, now);
  std::vector<core::Message> records;
  if (s->session_start) records.push_back(*s->session_start);
  append_all(records, s->pre_turn.messages);
  for (const core::StateDelta& delta : s->pre_turn.deltas)
    records.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  if (plan->context_reminder) records.push_back(*plan->context_reminder);
  append_all(records, plan->resolved.first_messages);
  for (const core::StateDelta& delta : plan->resolved.deltas)
    records.push_back(core::Message{core::Message::StateUpdate{delta, now}});
  append_all(records, plan->resolved.second_messages);
  append_all(records, plan->file_messages);
  append_all(records, plan->pasted);
  records.push_back(core::Message{core::Message::User{plan->resolved.content, s->prompt_id, core::MessageUserKind::human, now}});
  auto appended = co_await tx.append(std::move(records));
  if (!appended) {
    OW_LOG_ERROR(kTarget, "failed to persist pre-user context and user message; aborting turn",
                 {"err", appended.error().display()});
    co_return std::unexpected(internal("failed to persist user message: " + appended.error().display()));
  }
  co_return std::expected<void, PromptError>{};
}

namespace {

void send_reminder(const dispatch::EventSender& sender, const core::Message& message, std::string_view warning) {
  std::optional<core::DaemonEvent> event = safe_points::message_to_event(message);
  if (!event) return;
  if (auto err = try_send_event(sender, std::move(*event))) OW_LOG_WARN(kTarget, warning, {"err", *err});
}

void send_image(const dispatch::EventSender& sender, const core::Message& message, std::string_view warning) {
  const auto* image = std::get_if<core::Message::ImageReference>(&message.value);
  if (!image) return;
  core::DaemonEvent event(core::DaemonEvent::ImageReferenceResolved{image->prompt_id, image->path, image->media_type,
                                                                    image->file_size_bytes, std::nullopt});
  if (auto err = try_send_event(sender, std::move(event))) OW_LOG_WARN(kTarget, warning, {"err", *err});
}

}  // namespace

// I.3: the events of the persisted records, never waiting; a lost one is only logged.
void send_record_events(const Submission& s, const TurnPlan& plan) {
  const dispatch::EventSender& sender = s.app->events.event_sender;
  if (s.session_start)
    send_reminder(sender, *s.session_start,
                  "dropped SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : s.pre_turn.messages)
    send_reminder(sender, m, "dropped SystemReminder event (mpsc full or closed); system reminder is already persisted");
  if (plan.context_reminder)
    send_reminder(sender, *plan.context_reminder,
                  "dropped hook SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.resolved.first_messages)
    send_reminder(sender, m, "dropped skill-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.resolved.second_messages)
    send_reminder(sender, m,
                  "dropped subagent-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
  for (const core::Message& m : plan.file_messages) {
    if (std::holds_alternative<core::Message::ImageReference>(m.value)) {
      send_image(sender, m, "dropped ImageReferenceResolved event (mpsc full or closed); image reference is already persisted");
    } else {
      send_reminder(sender, m, "dropped file-ref SystemReminder event (mpsc full or closed); system reminder is already persisted");
    }
  }
  for (const core::Message& m : plan.pasted)
    send_image(sender, m, "dropped pasted ImageReferenceResolved event; image reference is already persisted");
}

// I.5, awaited on the blocking pool; a failed write puts the notifications back.
rt::Task<void> drain_batch(std::shared_ptr<state::AppState> app, std::set<core::NotificationId> ids) {
  if (ids.empty()) co_return;
  const std::uint64_t count = ids.size();
  std::shared_ptr<session_resume::NotificationQueue> queue = app->resume.notification_queue;
  fs::path dir = history::session_dir(sessions_root(*app), app->session_id());
  auto drained = co_await session_resume::drain_ids_and_persist(std::move(dir), std::move(queue), std::move(ids));
  if (!drained) {
    OW_LOG_WARN(kTarget,
                "failed to persist notification queue after drain; re-inserting drained notifications so the next turn "
                "retries them",
                {"err", drained.error().display()});
    co_return;
  }
  core::DaemonEvent event(core::DaemonEvent::NotificationsDrained{static_cast<std::uint32_t>(count), std::nullopt});
  if (auto err = try_send_event(app->events.event_sender, std::move(event)))
    OW_LOG_WARN(kTarget,
                "dropped NotificationsDrained event (mpsc full or closed); queue already drained on disk \u2014 SSE "
                "subscribers' counters may lag",
                {"err", *err}, {"drained", count});
}

}  // namespace ow::daemon::routes::prompt_detail
