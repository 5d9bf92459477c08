// Cancelling a job, the cascade over the jobs a sub-agent owns, and the quiescence that holds
// sub-agent admission shut while every sub-agent is cancelled and finalized.
#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/jobs/job_internal.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "rt/rt.hpp"
#include "rt/timeout.hpp"

namespace ow::daemon::jobs {

rt::Task<std::expected<void, CancelJobError>> JobRegistry::cancel(std::string handle) {
  const bool owner = jobs_.with([&](const Jobs& jobs) {
    auto it = jobs.find(handle);
    return it != jobs.end() && it->second.kind == core::KnownJobKind::Subagent;
  });
  if (owner) {
    std::string before = handle;
    (void)co_await cancel_owned_children(std::move(before));
  }

  struct Marked {
    std::optional<rt::AbortHandle> abort;
    std::optional<std::string> subagent_handle;
    std::shared_ptr<rt::watch::Sender<bool>> signal;
    std::shared_ptr<rt::Notify> waiter;
    std::optional<SubagentJobPayload> reserved_finalization;
    std::vector<std::string> admitted;   // announced at once: no finalization will
    bool subagent = false;
  };
  std::optional<CancelJobError> refused;
  Marked marked;
  jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end()) {
      refused = CancelJobError{CancelJobError::UnknownHandle{}};
      return;
    }
    JobEntry& e = it->second;
    if (e.status.is_terminal()) {
      refused = CancelJobError{CancelJobError::AlreadyTerminal{e.status}};
      return;
    }
    marked.abort = e.abort_handle;
    const base::Timestamp now = base::now_utc();
    e.status = core::JobStatus{core::JobStatus::Cancelled{}};
    e.finalizing = true;
    e.updated_at = now;
    e.ended_at = now;
    marked.subagent_handle = e.subagent_handle;
    marked.signal = std::exchange(e.cancel_signal, nullptr);
    marked.waiter = std::exchange(e.admission_waiter, nullptr);
    marked.subagent = e.kind == core::KnownJobKind::Subagent;
    // Without a task no watcher will finalize it: the cancel path does.
    if (marked.subagent && !e.abort_handle) marked.reserved_finalization = e.subagent.value_or(SubagentJobPayload{});
    std::vector<std::string> dispatched = dispatch_queued_subagents(jobs);
    auto& target = marked.subagent ? e.deferred_admissions : marked.admitted;
    target.insert(target.end(), dispatched.begin(), dispatched.end());
  });
  if (refused) co_return std::unexpected(std::move(*refused));
  bump_revision();
  notify_admitted(marked.admitted);

  if (marked.signal) (void)marked.signal->send_replace(true);
  if (marked.abort) marked.abort->abort();
  if (marked.waiter) marked.waiter->notify_waiters();
  co_await retain_subagent_visibility(handle);
  if (marked.reserved_finalization) {
    FinalizationArgs args;
    args.handle = handle;
    args.kind_text = marked.reserved_finalization->subagent_type;
    args.message = "cancelled";
    args.events = events_tx_clone();
    args.kind_flag = marked.reserved_finalization->flag;
    args.exit_kind = kExitCancelled;
    spawn_reserved_finalization(handle, std::move(marked.reserved_finalization->finalizer), std::move(args));
  }
  if (auto events = events_tx_clone()) {
    core::DaemonEvent cancelled(core::DaemonEvent::JobCancelled{handle, marked.subagent_handle});
    (void)co_await events->send(std::move(cancelled));
  }
  // Jobs the sub-agent started between the first pass and its stop.
  if (marked.subagent) {
    std::string after = handle;
    (void)co_await cancel_owned_children(std::move(after));
  }
  co_return std::expected<void, CancelJobError>();
}

rt::Task<std::vector<CascadeFailure>> JobRegistry::cancel_owned_children(std::string owner) {
  const std::vector<std::string> children = jobs_.with([&](const Jobs& jobs) {
    std::vector<std::string> out;
    for (const auto& [handle, e] : jobs) {
      if (e.parent == owner && is_active(e.status) && handle != owner) out.push_back(handle);
    }
    return out;
  });
  std::vector<CascadeFailure> failures;
  // One after the other, never in parallel; each reaches its own children.
  for (const std::string& child : children) {
    std::string next = child;
    auto result = co_await cancel(std::move(next));
    if (auto failure = cancel_cascade_failure(child, result)) failures.push_back(std::move(*failure));
  }
  co_return failures;
}

rt::Task<std::optional<SubagentQuiescenceGuard>> JobRegistry::wait_for_jobs_until(rt::Duration timeout) {
  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = clock.now() + timeout;
  (void)quiescence_flag_->exchange(true);
  struct Pending {
    std::string handle;
    std::shared_ptr<FinalizationLatch> latch;
  };
  const std::vector<Pending> pending = jobs_.with([](const Jobs& jobs) {
    std::vector<Pending> out;
    for (const auto& [handle, e] : jobs) {
      if (e.kind != core::KnownJobKind::Subagent || !e.finalization_latch) continue;
      if (is_active(e.status) || e.finalizing) out.push_back({handle, e.finalization_latch});
    }
    return out;
  });
  const auto give_up = [this] {
    (void)quiescence_flag_->exchange(false);
    return std::optional<SubagentQuiescenceGuard>();
  };
  for (const Pending& p : pending) {
    const rt::Duration left = deadline - clock.now();
    if (left <= rt::Duration::zero()) co_return give_up();
    std::string handle = p.handle;
    rt::Task<std::expected<void, CancelJobError>> cancelling = cancel(std::move(handle));
    auto done = co_await rt::timeout(clock, left, std::move(cancelling));
    if (!done) co_return give_up();
  }
  for (const Pending& p : pending) {
    if (p.latch->is_done()) continue;
    const rt::Duration left = deadline - clock.now();
    if (left <= rt::Duration::zero()) co_return give_up();
    rt::Task<void> released = p.latch->wait_released();
    auto done = co_await rt::timeout(clock, left, std::move(released));
    if (!done) co_return give_up();
  }
  co_return SubagentQuiescenceGuard(quiescence_flag_);
}

}  // namespace ow::daemon::jobs
