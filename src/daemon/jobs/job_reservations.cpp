#include "daemon/jobs/job_reservations.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "daemon/jobs/job_internal.hpp"
#include "daemon/jobs/job_labels.hpp"

namespace ow::daemon::jobs {

std::expected<SubagentReservationBatch, core::ToolError> JobRegistry::try_reserve_subagent_batch(
    std::vector<SubagentJobRequest> requests) {
  if (requests.empty()) return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  std::optional<core::ToolError> refused;
  std::vector<std::string> handles;
  jobs_.with([&](Jobs& jobs) {
    if (quiescence_flag_->load()) {
      refused = core::ToolError{core::ToolError::Unavailable{"context clear in progress, retry shortly"}};
      return;
    }
    const auto occupied = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return is_active(kv.second.status); }));
    const std::size_t pending = pending_reservations_.load();
    const std::size_t requested = requests.size();
    if (saturating_add(saturating_add(occupied, pending), requested) > job_limit_) {
      OW_LOG_WARN(kAdmissionTarget, "subagent batch rejected: registry job limit reached",
                  {"event", "subagent.admission.rejected"}, {"reason", "job_limit_reached"}, {"occupied", occupied},
                  {"pending", pending}, {"requested", requested}, {"limit", job_limit_});
      refused = core::ToolError{core::ToolError::JobLimitReached{}};
      return;
    }
    reserved_subagent_handles_.with([&](std::set<std::string>& reserved) {
      for (const SubagentJobRequest& r : requests) {
        (void)next_job_number_.fetch_add(1);   // "job_" numbers skip what sub-agents consumed
        std::string handle = jobs::generate_subagent_handle(r.handle_prefix, r.requested_name, [&](const std::string& c) {
          return jobs.contains(c) || reserved.contains(c);
        });
        reserved.insert(handle);
        handles.push_back(std::move(handle));
      }
    });
    pending_reservations_.fetch_add(requested);
  });
  if (refused) return std::unexpected(std::move(*refused));
  return SubagentReservationBatch(shared_from_this(), std::move(handles), std::move(requests));
}

SubagentReservationBatch::SubagentReservationBatch(SubagentReservationBatch&& other) noexcept
    : handles_(std::move(other.handles_)),
      requests_(std::move(other.requests_)),
      registry_(std::move(other.registry_)),
      published_(other.published_) {}

SubagentReservationBatch::~SubagentReservationBatch() {
  if (!registry_ || published_) return;
  registry_->reserved_subagent_handles_.with([&](std::set<std::string>& reserved) {
    for (const std::string& h : handles_) reserved.erase(h);
    registry_->pending_reservations_.fetch_sub(handles_.size());
  });
}

std::expected<std::vector<JobReservation>, core::ToolError> SubagentReservationBatch::publish() && {
  // Consumed here: a refused batch is dropped at the end of this call, releasing its handles.
  SubagentReservationBatch batch = std::move(*this);
  if (!batch.registry_) return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  JobRegistry& registry = *batch.registry_;
  std::vector<JobReservation> out;
  std::vector<std::string> admitted;
  const bool published = registry.jobs_.with([&](JobRegistry::Jobs& jobs) {
    return registry.reserved_subagent_handles_.with([&](std::set<std::string>& reserved) {
      if (!std::all_of(batch.handles_.begin(), batch.handles_.end(),
                       [&](const std::string& h) { return reserved.contains(h); }))
        return false;
      const base::Timestamp now = base::now_utc();
      const auto running = static_cast<std::size_t>(
          std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return holds_subagent_slot(kv.second); }));
      const std::optional<std::size_t> limit = registry.subagent_concurrency_limit();
      const bool queues = (limit && saturating_add(running, batch.handles_.size()) > *limit) ||
                          !registry.subagent_queue_is_empty();
      for (std::size_t i = 0; i < batch.handles_.size(); ++i) {
        const std::string& handle = batch.handles_[i];
        SubagentJobRequest& r = batch.requests_[i];
        JobEntry e;
        e.tool_name = r.tool_name;
        e.parent = r.parent;
        e.subagent_handle = handle;
        e.kind = core::KnownJobKind::Subagent;
        e.subagent = std::move(r.subagent);
        e.status = queues ? core::JobStatus{core::JobStatus::Queued{}} : core::JobStatus{core::JobStatus::Reserved{}};
        e.created_at = e.updated_at = now;
        e.finalization_latch = FinalizationLatch::new_latch();
        if (queues) e.admission_waiter = std::make_shared<rt::Notify>();
        e.cancel_signal = std::move(r.cancel_signal);
        e.live_conversation = std::move(r.live_conversation);
        e.progress_ledger = std::move(r.progress_ledger);
        e.subagent_inbox = std::move(r.subagent_inbox);
        e.subagent_notification_queue = std::move(r.subagent_notification_queue);
        e.live_activity_state = std::move(r.live_activity_state);
        e.live_turn_state = std::move(r.live_turn_state);
        e.liveness_state = std::move(r.liveness_state);
        jobs.insert_or_assign(handle, std::move(e));
        reserved.erase(handle);
        if (queues) {
          const std::size_t depth = registry.subagent_queue_.with([&](std::deque<std::string>& q) {
            q.push_back(handle);
            return q.size();
          });
          AdmissionRecord record;
          record.job_id = handle;
          record.subagent_handle = r.handle_prefix;
          record.queue_depth_after = depth;
          registry.pending_admission_records_.with(
              [&](std::vector<AdmissionRecord>& records) { records.push_back(std::move(record)); });
        }
        out.push_back(JobReservation(handle, batch.registry_));
      }
      registry.pending_reservations_.fetch_sub(batch.handles_.size());
      batch.published_ = true;
      // With no sub-agent holding a slot nothing would ever end to dispatch a queued batch.
      if (queues && running == 0) admitted = registry.dispatch_queued_subagents(jobs);
      return true;
    });
  });
  if (!published) return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  registry.notify_admitted(admitted);
  return out;
}

JobReservation::JobReservation(JobReservation&& other) noexcept
    : handle_(std::move(other.handle_)), registry_(std::move(other.registry_)), attached_(other.attached_) {}

JobReservation::~JobReservation() {
  if (!registry_ || attached_) return;
  std::vector<std::string> admitted;
  const bool removed = registry_->jobs_.with([&](JobRegistry::Jobs& jobs) {
    auto it = jobs.find(handle_);
    if (it == jobs.end() || !is_active(it->second.status) || it->second.abort_handle) return false;
    jobs.erase(it);
    admitted = registry_->dispatch_queued_subagents(jobs);
    return true;
  });
  if (!removed) return;
  registry_->notify_admitted(admitted);
  registry_->bump_revision();
}

bool JobReservation::is_queued() const {
  if (!registry_) return false;
  const std::optional<core::JobStatus> status = registry_->current_status(handle_);
  return status && jobs::is_queued(*status);
}

std::expected<void, core::ToolError> JobReservation::attach(rt::JoinHandle<core::ToolOutput> task) {
  if (attached_ || !registry_) {
    task.abort();
    return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  }
  const rt::AbortHandle abort = task.abort_handle();
  const bool bound = registry_->jobs_.with([&](JobRegistry::Jobs& jobs) {
    auto it = jobs.find(handle_);
    if (it == jobs.end() || it->second.status.is_terminal() ||
        std::holds_alternative<core::JobStatus::Unknown>(it->second.status.v) || it->second.abort_handle)
      return false;
    JobEntry& e = it->second;
    if (std::holds_alternative<core::JobStatus::Reserved>(e.status.v)) {
      const base::Timestamp now = base::now_utc();
      e.status = core::JobStatus{core::JobStatus::Running{}};
      e.started_at = now;
      e.updated_at = now;
    }
    e.abort_handle = abort;
    return true;
  });
  if (!bound) {
    task.abort();
    return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  }
  attached_ = true;
  registry_->spawn_subagent_watcher(handle_, std::move(task));
  return {};
}

namespace {

constexpr std::size_t kServiceLabelBytes = 4096;

rt::Task<void> watch_service_job(std::shared_ptr<JobRegistry> registry, std::string job_id,
                                 rt::JoinHandle<core::ToolOutput> task, std::optional<EventSender> events) {
  rt::JoinResult<core::ToolOutput> ended = co_await task.join();
  rt::JoinResult<core::BackgroundJobOutput> result =
      ended ? rt::JoinResult<core::BackgroundJobOutput>(core::BackgroundJobOutput{std::move(*ended), std::nullopt})
            : rt::JoinResult<core::BackgroundJobOutput>(std::unexpect, std::move(ended.error()));
  co_await record_ordinary_end(std::move(registry), std::move(job_id), std::move(result), std::move(events));
}

}  // namespace

std::expected<ServiceJobReservation, ServiceReservationError> JobRegistry::reserve_service_job(
    const std::string& name, std::string command_label, std::optional<std::string> copy_url) {
  std::string job_id = "shell_service:" + name;
  std::optional<ServiceReservationError> refused;
  jobs_.with([&](Jobs& jobs) {
    if (jobs.contains(job_id)) {
      refused = ServiceReservationError::AlreadyExists;
      return;
    }
    const auto occupied = static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const auto& kv) { return is_active(kv.second.status); }));
    if (saturating_add(occupied, pending_reservations_.load()) >= job_limit_) {
      refused = ServiceReservationError::JobLimit;
      return;
    }
    const base::Timestamp now = base::now_utc();
    JobEntry entry;
    entry.tool_name = "shell_service";
    entry.kind = core::KnownJobKind::Service;
    entry.status = core::JobStatus{core::JobStatus::Reserved{}};
    entry.output_stem = name;
    entry.command_line = truncate_to_char_boundary(command_label, kServiceLabelBytes);
    if (copy_url) entry.copy_url = truncate_to_char_boundary(*copy_url, kServiceLabelBytes);
    entry.created_at = entry.updated_at = now;
    jobs.emplace(job_id, std::move(entry));
  });
  if (refused) return std::unexpected(*refused);
  bump_revision();
  return ServiceJobReservation(std::move(job_id), shared_from_this());
}

ServiceJobReservation::ServiceJobReservation(ServiceJobReservation&& other) noexcept
    : job_id_(std::move(other.job_id_)), registry_(std::move(other.registry_)), attached_(other.attached_) {}

ServiceJobReservation::~ServiceJobReservation() {
  if (!registry_ || attached_) return;
  const bool removed = registry_->jobs_.with([&](JobRegistry::Jobs& jobs) {
    auto it = jobs.find(job_id_);
    if (it == jobs.end() || it->second.abort_handle) return false;
    jobs.erase(it);
    return true;
  });
  if (removed) registry_->bump_revision();
}

std::expected<void, core::ToolError> ServiceJobReservation::attach(rt::JoinHandle<core::ToolOutput> task,
                                                                   ServiceControl control) {
  if (attached_ || !registry_) {
    task.abort();
    return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  }
  const rt::AbortHandle abort = task.abort_handle();
  const bool bound = registry_->jobs_.with([&](JobRegistry::Jobs& jobs) {
    auto it = jobs.find(job_id_);
    if (it == jobs.end() || !std::holds_alternative<core::JobStatus::Reserved>(it->second.status.v) ||
        it->second.abort_handle)
      return false;
    JobEntry& e = it->second;
    const base::Timestamp now = base::now_utc();
    e.status = core::JobStatus{core::JobStatus::Running{}};
    e.started_at = now;
    e.updated_at = now;
    e.abort_handle = abort;
    e.service = std::move(control);
    return true;
  });
  if (!bound) {
    task.abort();
    return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
  }
  attached_ = true;
  registry_->bump_revision();
  rt::spawn(watch_service_job(registry_, job_id_, std::move(task), registry_->events_tx_clone()), "service job watcher");
  return {};
}

}  // namespace ow::daemon::jobs
