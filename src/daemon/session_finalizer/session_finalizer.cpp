#include "daemon/session_finalizer/session_finalizer.hpp"

#include <algorithm>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/history/paths.hpp"
#include "rt/blocking.hpp"
#include "rt/clock.hpp"

namespace ow::daemon::session_finalizer {

namespace fs = std::filesystem;

const std::string_view kRetryGuidance =
    "Guidance: if the failure looks transient and this is the first occurrence, retry the subagent once. Do not keep "
    "retrying indefinitely; if it recurs or looks non-transient, surface it as a concern for the operator.";

namespace {

constexpr std::string_view kSessionFinalizerTarget = "ostrawind_daemon::subagent_finalizer";

rl::Timestamp utc_now() { return rl::Timestamp::from_system(rt::current_clock().utc_now()); }

std::string_view kind_display(core::SubagentResultKind kind) {
  switch (kind) {
    case core::SubagentResultKind::success: return "Success";
    case core::SubagentResultKind::failure: return "Failure";
    case core::SubagentResultKind::cancelled: return "Cancelled";
    case core::SubagentResultKind::salvaged: return "Salvaged";
    case core::SubagentResultKind::unknown: return "Unknown";
  }
  return "Unknown";
}

// Failures the harness already decided must not be retried as they are.
bool names_harness_verdict(std::string_view text) {
  return text.find("exhausted the harness recovery policy") != std::string_view::npos ||
         text.find("harness aborted: persistent history corruption; dispatch a fresh subagent, do not refork this "
                   "history") != std::string_view::npos;
}

// A failed send (the receiver is gone) is ignored.
rt::Task<void> send_event(std::optional<EventSender> sender, core::DaemonEvent event) {
  if (!sender) co_return;
  (void)co_await sender->send(std::move(event));
}

core::DaemonEvent notification_queued(core::Notification notification, std::optional<std::string> owner) {
  return core::DaemonEvent(rl::Box<core::DaemonEvent::NotificationQueued>(
      core::DaemonEvent::NotificationQueued{std::move(notification), std::move(owner)}));
}

// Both failure paths that leave messages only in memory (a failed created marker, a failed
// repair rewrite) make the log shorter than the in-memory history; a later transaction then
// numbers from memory. Numbering from the larger of the two keeps every index unique.
std::uint64_t next_index(const fs::path& session_dir, std::uint64_t memory_length) {
  return std::max(history::durable_log_line_count(session_dir), memory_length);
}

}  // namespace

std::string completion_base_text(const std::optional<FinalReport>& report, const core::SubagentOutcome& outcome) {
  if (report && report->accepted) return report->text;
  if (outcome.message) return *outcome.message;
  return fmt::format("subagent completed with {}", kind_display(outcome.kind));
}

std::string completion_result_summary(const std::string& handle, const std::string& base,
                                      core::SubagentResultKind kind) {
  switch (kind) {
    case core::SubagentResultKind::success:
    case core::SubagentResultKind::cancelled:
      return base;
    case core::SubagentResultKind::failure:
      if (names_harness_verdict(base)) return fmt::format("Subagent {} failed: {}", handle, base);
      return fmt::format("Subagent {} failed: {}\n{}", handle, base, kRetryGuidance);
    case core::SubagentResultKind::salvaged:
      return fmt::format("Subagent {} completed with a salvaged nonconforming exit: {}", handle, base);
    case core::SubagentResultKind::unknown:
      return fmt::format("Subagent {} failed: {}\n{}", handle, base, kRetryGuidance);
  }
  return base;
}

std::optional<std::string> completion_notification_detail(const std::string& subagent_type,
                                                          const core::SubagentOutcome& outcome) {
  if (!outcome.message) return std::nullopt;
  boost::json::object detail;
  detail["subagent_type"] = subagent_type;
  detail["message"] = *outcome.message;
  if (outcome.kind == core::SubagentResultKind::failure && !names_harness_verdict(*outcome.message))
    detail["guidance"] = kRetryGuidance;
  return boost::json::serialize(detail);
}

// Step of a finalization that may stop it: false when what follows must not happen.
rt::Task<bool> SubagentFinalizerImpl::deliver(FinalizeArgs args, fs::path session_dir, core::Notification notification) {
  session_resume::QueuedNotification queued{notification, std::nullopt};
  if (args.owner_handle) {
    auto owner_queue = context_.job_registry ? context_.job_registry->subagent_notification_queue(*args.owner_handle)
                                             : nullptr;
    if (owner_queue) {
      owner_queue->with([&](std::vector<core::Notification>& queue) { queue.push_back(notification); });
    } else {
      OW_LOG_WARN(kSessionFinalizerTarget,
                  "child job completed after owning subagent exited; notification is SSE-only, not enqueued in any queue",
                  {"handle", args.handle}, {"owner", *args.owner_handle});
    }
    core::DaemonEvent event = notification_queued(std::move(notification), args.owner_handle);
    co_await send_event(args.events, std::move(event));
    co_return true;
  }

  if (!context_.notification_drain) {
    auto job = rt::spawn_blocking([session_dir, queue = args.notification_queue, queued = std::move(queued)] {
      return session_resume::enqueue_and_persist_sync(session_dir, *queue, queued);
    });
    auto enqueued = co_await job.join();
    if (!enqueued || !*enqueued) {
      OW_LOG_ERROR(kSessionFinalizerTarget,
                   "failed to persist subagent completion notification after durable history append; skipping "
                   "SubagentCompleted event and subagent_stop hook to keep observed lifecycle aligned with durable state",
                   {"error", enqueued ? enqueued->error().display() : std::string("notification persist task failed")});
      co_return false;
    }
    core::DaemonEvent event = notification_queued(std::move(notification), std::nullopt);
    co_await send_event(args.events, std::move(event));
    co_return true;
  }

  const NotificationDrainHandle drain = *context_.notification_drain;
  auto job = rt::spawn_blocking([drain, queued = std::move(queued)] {
    return session_resume::enqueue_and_persist_sync(drain.session_dir, *drain.queue, queued, drain.capacity);
  });
  auto enqueued = co_await job.join();
  if (!enqueued || !*enqueued) {
    OW_LOG_WARN(kSessionFinalizerTarget, "failed to persist notification queue after enqueue",
                {"error", enqueued ? enqueued->error().display() : std::string("notification persist task failed")});
    co_return true;
  }
  core::DaemonEvent event = notification_queued(std::move(notification), std::nullopt);
  std::optional<EventSender> drain_events = drain.events;
  co_await send_event(std::move(drain_events), std::move(event));
  if (drain.autodrain->load() && drain.drain_requests) {
    std::monostate request;
    (void)co_await drain.drain_requests->send(request);
  }
  co_return true;
}

rt::Task<void> SubagentFinalizerImpl::publish(std::string handle) {
  if (!context_.sync) co_return;
  const std::uint64_t queued = context_.notification_queue ? context_.notification_queue->snapshot().size() : 0;
  const std::uint64_t jobs = context_.job_registry ? context_.job_registry->snapshots().size() : 0;
  std::vector<core::SyncRecordKindV1> records = {
      core::SyncRecordKindV1{core::SyncRecordKindV1::SubagentChanged{std::move(handle), "completed"}},
      core::SyncRecordKindV1{core::SyncRecordKindV1::JobsChanged{jobs}},
      core::SyncRecordKindV1{core::SyncRecordKindV1::NotificationCountChanged{queued}},
  };
  for (auto& record : records) {
    auto published = co_await context_.sync->append(std::move(record));
    if (!published)
      OW_LOG_WARN(kSessionFinalizerTarget, "subagent completion committed but sync publication failed", {"error", published.error()});
  }
}

rt::Task<void> SubagentFinalizerImpl::finalize(FinalizeArgs args) {
  {
    std::lock_guard lock(finalized_mutex_);
    if (!finalized_.insert(args.handle).second) co_return;
  }
  if (context_.backoff) context_.backoff->clear(args.handle);

  const std::string base = completion_base_text(args.final_report, args.outcome);
  const std::string summary = completion_result_summary(args.handle, base, args.outcome.kind);
  const rl::Timestamp completed_at = utc_now();
  const core::Message message{core::Message::SubagentComplete{args.handle, args.outcome, summary, completed_at}};
  core::Notification notification{core::NotificationId::new_v7(),
                                  core::NotificationType{core::NotificationType::SubagentComplete{args.handle, args.outcome}},
                                  args.handle,
                                  summary,
                                  std::nullopt,
                                  utc_now()};
  if (auto detail = completion_notification_detail(args.subagent_type, args.outcome))
    notification.detail = rl::RawJson{std::move(*detail)};

  auto resolve = rt::spawn_blocking([sessions_dir = args.sessions_dir, id = args.session_id] {
    return history::resolve_session_dir(sessions_dir, id);
  });
  auto resolved = co_await resolve.join();
  if (!resolved) {
    OW_LOG_ERROR(kSessionFinalizerTarget, "failed to persist subagent completion history", {"error", "session directory lookup failed"});
    co_return;
  }
  const fs::path session_dir = std::move(*resolved);

  auto guard = co_await context_.history.write_lock.lock();   // held until the end, whatever the path

  const std::uint64_t memory_length = context_.history.messages->with([](auto& history) { return history.size(); });
  fs::path log = history::log_path(session_dir);
  auto append = [session_dir, message, memory_length]() -> history::Result<void> {
    const std::uint64_t index = next_index(session_dir, memory_length);
    return history::append_message_with_turn_history(session_dir, message, std::nullopt, {}, index + 1, std::nullopt);
  };
  auto persisted = co_await history::run_leased_blocking(std::move(log), std::move(append));
  if (!persisted) {
    OW_LOG_ERROR(kSessionFinalizerTarget, "failed to persist subagent completion history", {"error", persisted.error().display()});
    co_return;
  }

  context_.history.messages->with([&](history::HistoryLog& history) { history.push_back(message); });
  if (context_.history.mutation_counter) context_.history.mutation_counter->fetch_add(1);

  const auto delivered = co_await deliver(args, session_dir, std::move(notification));
  if (!delivered) co_return;
  co_await publish(args.handle);

  core::DaemonEvent completed{core::DaemonEvent::SubagentCompleted{args.handle, args.outcome, summary, completed_at}};
  co_await send_event(args.events, std::move(completed));

  if (auto dispatcher = context_.hooks ? context_.hooks->load() : nullptr) {
    dispatcher->dispatch_fire_and_forget(
        context_.hook_context(),
        SubagentStopInput{args.handle, args.handle, args.subagent_type, args.outcome.kind, args.outcome.message, summary});
  }
}

}  // namespace ow::daemon::session_finalizer
