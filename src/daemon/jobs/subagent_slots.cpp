// Sub-agent slots: the queue and its dispatch, the admission announcements, the texts kept
// visible after a sub-agent ended, the sub-agent watcher and its finalization.
#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/jobs/job_internal.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::jobs {
namespace {

constexpr std::string_view kSubagentSlotsTarget = "ostrawind_daemon::job_registry";

rt::Task<void> deliver_retained_poke(EventSender events, core::DaemonEvent event) {
  auto sent = co_await events.send(std::move(event));
  if (!sent) {
    OW_LOG_DEBUG(kAdmissionTarget, "retained admission poke could not be delivered; event channel closed",
                 {"event", "subagent.admission.poke_delivery_ended"}, {"error", "channel closed"});
  }
}

}  // namespace

// ---- exit marker and finalizer arguments ----

void write_subagent_exit_marker(core::ToolOutput& output, core::SubagentResultKind kind) {
  output.deltas.push_back(core::StateDelta{core::StateDelta::SubagentExitMode{kind}});
}

std::uint8_t subagent_exit_kind(const core::ToolOutput& output) {
  for (auto it = output.deltas.rbegin(); it != output.deltas.rend(); ++it) {
    if (const auto* mode = std::get_if<core::StateDelta::SubagentExitMode>(&it->v))
      return static_cast<std::uint8_t>(mode->kind);
  }
  return output.is_error ? kExitFailure : kExitSuccess;
}

core::SubagentResultKind subagent_result_kind(std::uint8_t exit_kind) {
  return exit_kind <= kExitOtherFailure ? static_cast<core::SubagentResultKind>(exit_kind)
                                        : core::SubagentResultKind::unknown;
}

FinalizerArgs already_terminal_finalizer_args(const std::optional<core::JobStatus>& status) {
  if (status && std::holds_alternative<core::JobStatus::Completed>(status->v)) return {kExitSuccess, std::nullopt};
  if (status) {
    if (const auto* failed = std::get_if<core::JobStatus::Failed>(&status->v)) return {kExitFailure, failed->error};
  }
  return {kExitCancelled, "cancelled"};
}

std::optional<CascadeFailure> cancel_cascade_failure(const std::string&, const std::expected<void, CancelJobError>&) {
  // Success, a child that vanished and a child that ended meanwhile are all fine.
  return std::nullopt;
}

// ---- the queue and dispatch ----

void JobRegistry::enqueue_subagent(std::string handle) {
  subagent_queue_.with([&](std::deque<std::string>& q) { q.push_back(std::move(handle)); });
}

std::size_t JobRegistry::subagent_queue_len() const {
  return subagent_queue_.with([](const std::deque<std::string>& q) { return q.size(); });
}

bool JobRegistry::subagent_queue_is_empty() const { return subagent_queue_len() == 0; }

std::vector<std::string> JobRegistry::dispatch_queued_subagents(Jobs& jobs) {
  const std::optional<std::size_t> limit = subagent_concurrency_limit();
  if (!limit) return {};
  std::vector<std::string> dispatched;
  subagent_queue_.with([&](std::deque<std::string>& queue) {
    for (;;) {
      const auto active = static_cast<std::size_t>(
          std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return holds_subagent_slot(kv.second); }));
      if (active >= *limit || queue.empty()) return;
      std::string handle = std::move(queue.front());
      queue.pop_front();
      auto it = jobs.find(handle);
      // Cancelled (or otherwise ended) while it waited: its place goes to the next one.
      if (it == jobs.end() || !is_queued(it->second.status)) continue;
      const base::Timestamp now = base::now_utc();
      it->second.status = core::JobStatus{core::JobStatus::Running{}};
      it->second.started_at = now;
      it->second.updated_at = now;
      dispatched.push_back(std::move(handle));
    }
  });
  return dispatched;
}

// ---- admission announcements ----

std::vector<AdmissionRecord> JobRegistry::collect_admission_records(const std::vector<std::string>& handles) {
  if (handles.empty()) return {};
  const base::Timestamp now = base::now_utc();
  std::vector<std::shared_ptr<rt::Notify>> waiters;
  std::vector<AdmissionRecord> records = jobs_.with([&](Jobs& jobs) {
    std::vector<AdmissionRecord> out;
    for (const std::string& handle : handles) {
      auto it = jobs.find(handle);
      if (it == jobs.end() || !it->second.admission_waiter) continue;
      JobEntry& e = it->second;
      waiters.push_back(std::exchange(e.admission_waiter, nullptr));
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now.to_system() - e.created_at.to_system());
      AdmissionRecord record;
      record.job_id = handle;
      record.subagent_handle = e.subagent_handle;
      record.queued_wait_ms = waited.count() < 1 ? 0 : static_cast<std::uint64_t>(waited.count());
      out.push_back(std::move(record));
    }
    const auto queued = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return is_queued(kv.second.status); }));
    for (AdmissionRecord& r : out) r.queue_depth_after = queued;
    return out;
  });
  for (const auto& waiter : waiters) waiter->notify_waiters();
  return records;
}

void JobRegistry::announce_admissions(std::vector<AdmissionRecord> records, std::optional<EventSender> events) {
  if (records.empty()) return;
  for (const AdmissionRecord& r : records) {
    OW_LOG_INFO(kAdmissionTarget, "queued subagent admitted to a concurrency slot",
                {"event", "subagent.admission.admitted"}, {"job_id", r.job_id},
                {"subagent_handle", r.subagent_handle.value_or("")}, {"queued_wait_ms", r.queued_wait_ms.value_or(0)},
                {"queue_depth_after", r.queue_depth_after});
  }
  send_admission_pokes(std::move(events), std::move(records));
}

void JobRegistry::notify_admitted(const std::vector<std::string>& handles) {
  if (handles.empty()) return;
  std::vector<AdmissionRecord> records = collect_admission_records(handles);
  announce_admissions(std::move(records), events_tx_clone());
}

void send_admission_pokes(std::optional<EventSender> events, std::vector<AdmissionRecord> records) {
  if (!events) return;
  using Kind = rt::mpsc::TrySendError<core::DaemonEvent>::Kind;
  for (AdmissionRecord& r : records) {
    core::DaemonEvent poke(core::DaemonEvent::JobUpdated{r.job_id, r.subagent_handle});
    auto offered = events->try_send(std::move(poke));
    if (offered) continue;
    if (offered.error().kind == Kind::full) {
      if (rt::Runtime::current() != nullptr) {
        rt::spawn(deliver_retained_poke(*events, std::move(offered.error().value)), "admission poke");
      } else {
        OW_LOG_DEBUG(kAdmissionTarget,
                     "admission poke retained but no runtime hosts the delivery task; clients refetch on the next signal",
                     {"event", "subagent.admission.poke_dropped"}, {"job_id", r.job_id});
      }
    } else {
      OW_LOG_DEBUG(kAdmissionTarget, "admission poke could not be delivered; clients refetch on the next signal",
                   {"event", "subagent.admission.poke_dropped"}, {"job_id", r.job_id});
    }
  }
}

rt::Task<bool> JobRegistry::wait_for_subagent_admission(std::string handle) {
  for (;;) {
    struct Look {
      bool exists = false;
      bool terminal = false;
      std::shared_ptr<rt::Notify> waiter;
    };
    Look look = jobs_.with([&](const Jobs& jobs) {
      Look l;
      auto it = jobs.find(handle);
      if (it == jobs.end()) return l;
      l.exists = true;
      l.terminal = it->second.status.is_terminal();
      l.waiter = it->second.admission_waiter;
      return l;
    });
    if (!look.exists || look.terminal) co_return false;
    // The waiter stays on the entry until the admission is announced, which for a slot freed by
    // a sub-agent comes only after that sub-agent's finalizer returned.
    if (!look.waiter) co_return true;
    rt::Notify::Notified wake = look.waiter->notified();
    const bool still_waiting = jobs_.with([&](const Jobs& jobs) {
      auto it = jobs.find(handle);
      return it != jobs.end() && it->second.admission_waiter == look.waiter;
    });
    if (still_waiting) co_await wake.wait();
  }
}

// ---- retained visibility ----

rt::Task<void> JobRegistry::retain_subagent_visibility(std::string handle) {
  struct Source {
    std::shared_ptr<ProgressLedgerReader> ledger;
    std::weak_ptr<LiveConversation> conversation;
    std::string subagent_id;
  };
  std::optional<Source> source = jobs_.with([&](const Jobs& jobs) -> std::optional<Source> {
    auto it = jobs.find(handle);
    if (it == jobs.end() || it->second.kind != core::KnownJobKind::Subagent) return std::nullopt;
    return Source{it->second.progress_ledger, it->second.live_conversation, it->second.subagent_handle.value_or(handle)};
  });
  if (!source) co_return;

  ProgressTexts progress;
  if (source->ledger) progress = source->ledger->render_copy();

  std::optional<std::string> activity;
  if (auto conversation = source->conversation.lock()) {
    activity = conversation->with([](const history::HistoryLog& log) -> std::optional<std::string> {
      if (log.empty()) return std::nullopt;
      return summarize_activity(log.messages());
    });
  } else {
    const std::filesystem::path path = subagent_log_path(sessions_root_, session_id_, source->subagent_id);
    // Read only, never repaired; a missing file is a failure here, not an empty history.
    auto load = rt::spawn_blocking([path]() -> std::expected<std::vector<core::Message>, std::string> {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) return std::unexpected(ec ? ec.message() : "history file not found");
      auto messages = history::load_history_snapshot_from_path(path);
      if (!messages) return std::unexpected(messages.error().display());
      return std::move(*messages);
    });
    auto loaded = co_await load.join();
    if (loaded && *loaded) {
      if (!(*loaded)->empty()) activity = summarize_activity(**loaded);
    } else {
      const std::string error = loaded ? (*loaded).error() : std::string("history load task failed");
      OW_LOG_WARN(kSubagentSlotsTarget, "failed to load subagent history for activity summary; retaining empty activity",
                  {"error", error}, {"path", path.string()});
    }
  }

  jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return;
    it->second.subagent_progress = std::move(progress.full);
    it->second.subagent_progress_header = std::move(progress.header);
    it->second.subagent_activity = std::move(activity);
  });
}

// ---- finalization ----

FinalizeArgs JobRegistry::subagent_finalization(FinalizationArgs args) const {
  FinalizeArgs record;
  jobs_.with([&](const Jobs& jobs) {
    auto it = jobs.find(args.handle);
    if (it == jobs.end()) return;
    record.owner_handle = it->second.parent;
    if (const auto* reported = std::get_if<ReportOutcome::Reported>(&it->second.report_outcome.v)) {
      record.final_report = reported->text ? FinalReport{true, *reported->text} : FinalReport{false, {}};
    }
  });
  record.handle = std::move(args.handle);
  record.subagent_type = std::move(args.kind_text);
  record.sessions_dir = sessions_root_;
  record.session_id = session_id_;
  record.outcome = core::SubagentOutcome{subagent_result_kind(args.exit_kind), std::move(args.message)};
  record.notification_queue = notification_queue_;
  record.events = std::move(args.events);
  record.output = std::move(args.output);
  record.kind_flag = args.kind_flag;
  return record;
}

void JobRegistry::latch_released(const std::string& handle) const {
  if (latch_probe_) latch_probe_(handle);
}

rt::Task<void> JobRegistry::run_subagent_finalizer(FinalizationArgs args, std::shared_ptr<SubagentFinalizer> finalizer) {
  const std::string handle = args.handle;
  FinalizeArgs record = subagent_finalization(std::move(args));
  if (finalizer) co_await finalizer->finalize(std::move(record));
  // Latch first, then `finalizing`, in two holds of the lock.
  notify_finalization_done(handle);
  set_finalizing(handle, false);
}

void JobRegistry::spawn_reserved_finalization(std::string handle, std::shared_ptr<SubagentFinalizer> finalizer,
                                              FinalizationArgs args) {
  FinalizeArgs record = subagent_finalization(std::move(args));
  rt::spawn(run_reserved_finalization(shared_from_this(), std::move(handle), std::move(finalizer), std::move(record),
                                      events_tx_clone()),
            "reserved finalization");
}

rt::Task<void> JobRegistry::run_reserved_finalization(std::shared_ptr<JobRegistry> registry, std::string handle,
                                                      std::shared_ptr<SubagentFinalizer> finalizer, FinalizeArgs record,
                                                      std::optional<EventSender> events) {
  if (finalizer) co_await finalizer->finalize(std::move(record));
  std::shared_ptr<FinalizationLatch> latch;
  std::vector<std::string> deferred;
  // `finalizing` is cleared under the lock, the latch released after it.
  const bool found = registry->jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return false;
    it->second.finalizing = false;
    it->second.updated_at = base::now_utc();
    latch = it->second.finalization_latch;
    deferred = std::exchange(it->second.deferred_admissions, {});
    return true;
  });
  if (!found) co_return;
  if (latch) latch->release();
  registry->latch_released(handle);
  std::vector<AdmissionRecord> records = registry->collect_admission_records(deferred);
  announce_admissions(std::move(records), std::move(events));
}

void JobRegistry::notify_finalization_done(const std::string& handle) {
  std::shared_ptr<FinalizationLatch> latch;
  std::vector<std::string> deferred;
  const bool found = jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return false;
    deferred = std::exchange(it->second.deferred_admissions, {});
    latch = it->second.finalization_latch;
    return true;
  });
  if (!found) return;
  if (latch) latch->release();
  latch_released(handle);
  notify_admitted(deferred);
}

void JobRegistry::set_finalizing(const std::string& handle, bool finalizing) {
  jobs_.with([&](Jobs& jobs) {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return;
    it->second.finalizing = finalizing;
    it->second.updated_at = base::now_utc();
  });
}

std::optional<core::JobStatus> JobRegistry::current_status(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<core::JobStatus> {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    return it->second.status;
  });
}

std::optional<SubagentJobPayload> JobRegistry::subagent_payload(const std::string& handle) const {
  return jobs_.with([&](const Jobs& jobs) -> std::optional<SubagentJobPayload> {
    auto it = jobs.find(handle);
    if (it == jobs.end() || it->second.kind != core::KnownJobKind::Subagent) return std::nullopt;
    return it->second.subagent.value_or(SubagentJobPayload{});
  });
}

bool JobRegistry::has_running_subagents() const {
  return jobs_.with([](const Jobs& jobs) {
    return std::any_of(jobs.begin(), jobs.end(), [](const auto& kv) {
      return kv.second.kind == core::KnownJobKind::Subagent && (is_active(kv.second.status) || kv.second.finalizing);
    });
  });
}

// ---- the sub-agent watcher ----

namespace {

struct SubagentEnd {
  core::JobStatus status;
  std::optional<std::string> summary;
};

// The terminal status a returned output gives, by its exit kind.
SubagentEnd classify_subagent_output(JobRegistry& registry, const std::string& handle, const core::ToolOutput& output,
                                     std::uint8_t exit_kind) {
  const std::int32_t flag = output.is_error ? 1 : 0;
  switch (exit_kind) {
    case kExitSuccess:
      return {core::JobStatus{core::JobStatus::Completed{flag, std::nullopt}}, std::nullopt};
    case kExitCancelled:
      return {core::JobStatus{core::JobStatus::Cancelled{}}, "subagent exited cancelled"};
    case kExitSalvaged:
      return {core::JobStatus{core::JobStatus::Completed{flag, std::nullopt}},
              "subagent exited with a salvaged nonconforming exit payload"};
    default:
      break;
  }
  if (auto report = registry.subagent_report_outcome(handle)) {
    const auto& reported = std::get<ReportOutcome::Reported>(report->v);
    if (reported.text) return {core::JobStatus{core::JobStatus::Failed{"subagent reported failure"}}, *reported.text};
  }
  std::string text = extract_tool_output_text(output.content, 4096).value_or("tool output marked error");
  return {core::JobStatus{core::JobStatus::Failed{text}}, text};
}

rt::Task<void> watch_subagent(std::shared_ptr<JobRegistry> registry, std::string handle,
                              rt::JoinHandle<core::ToolOutput> task, std::optional<EventSender> events) {
  auto ended = co_await task.join();
  std::optional<SubagentJobPayload> payload = registry->subagent_payload(handle);
  if (!payload) {
    // The entry vanished: nothing is a sub-agent any more, so it ends like an ordinary job.
    rt::JoinResult<core::BackgroundJobOutput> as_job =
        ended ? rt::JoinResult<core::BackgroundJobOutput>(core::BackgroundJobOutput{std::move(*ended), std::nullopt})
              : rt::JoinResult<core::BackgroundJobOutput>(std::unexpect, ended.error());
    co_await record_ordinary_end(std::move(registry), std::move(handle), std::move(as_job), std::move(events));
    co_return;
  }
  co_await registry->retain_subagent_visibility(handle);

  FinalizationArgs args;
  args.handle = handle;
  args.kind_text = payload->subagent_type;
  args.events = std::move(events);
  args.kind_flag = payload->flag;
  if (!ended && ended.error().is_cancelled()) {
    // The canceller set the status and `finalizing`.
    args.exit_kind = kExitCancelled;
    args.message = "cancelled";
  } else if (!ended) {
    core::JobStatus failed{core::JobStatus::Failed{"panicked"}};
    if (registry->set_terminal_and_finalizing(handle, std::move(failed), std::nullopt)) {
      args.exit_kind = kExitFailure;
      args.message = "panicked";
    } else {
      FinalizerArgs already = already_terminal_finalizer_args(registry->current_status(handle));
      args.exit_kind = already.exit_kind;
      args.message = std::move(already.message);
    }
  } else {
    core::ToolOutput output = std::move(*ended);
    const std::uint8_t exit_kind = subagent_exit_kind(output);
    SubagentEnd end = classify_subagent_output(*registry, handle, output, exit_kind);
    if (registry->set_terminal_and_finalizing(handle, std::move(end.status), output)) {
      args.exit_kind = exit_kind;
      args.message = std::move(end.summary);
    } else {
      registry->set_finalizing(handle, true);
      FinalizerArgs already = already_terminal_finalizer_args(registry->current_status(handle));
      args.exit_kind = already.exit_kind;
      args.message = std::move(already.message);
    }
    args.output = std::move(output);
  }
  co_await registry->run_subagent_finalizer(std::move(args), std::move(payload->finalizer));
}

}  // namespace

void JobRegistry::spawn_subagent_watcher(std::string handle, rt::JoinHandle<core::ToolOutput> task) {
  rt::spawn(watch_subagent(shared_from_this(), std::move(handle), std::move(task), events_tx_clone()), "subagent watcher");
}

}  // namespace ow::daemon::jobs
