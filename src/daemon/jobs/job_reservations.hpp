// Sub-agent admission: a batch of sub-agents is reserved against the job limit together or
// not at all, published into job entries (reserved, or queued behind the concurrency limit) and
// each entry gets its task attached. Every object releases what it holds when dropped before it
// was published or attached, so a caller that stops half-way leaves no slot behind; callers
// never release them by hand. Move-only.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/tool_error.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/jobs/subagent_finalizer.hpp"
#include "rt/task.hpp"

namespace ow::daemon::jobs {

// One sub-agent as the sub-agent tool asks for it: how its handle is made and what its entry
// starts with. The entry's own handle becomes its `subagent_handle`.
struct SubagentJobRequest {
  std::string handle_prefix;                   // the sub-agent type
  std::optional<std::string> requested_name;
  std::string tool_name = "subagent";
  SubagentJobPayload subagent;
  std::optional<std::string> parent;           // the sub-agent that launched this one
  std::shared_ptr<rt::watch::Sender<bool>> cancel_signal;
  std::weak_ptr<LiveConversation> live_conversation;
  std::shared_ptr<ProgressLedgerReader> progress_ledger;
  std::shared_ptr<rt::Locked<std::deque<std::string>>> subagent_inbox;
  std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue;
  std::weak_ptr<void> live_activity_state;
  std::weak_ptr<void> live_turn_state;
  std::shared_ptr<void> liveness_state;
};

// A reserved sub-agent entry. Dropped unattached, it removes the entry (a queued sub-agent may
// then take the slot).
class JobReservation {
 public:
  JobReservation(JobReservation&& other) noexcept;
  JobReservation& operator=(JobReservation&&) = delete;
  JobReservation(const JobReservation&) = delete;
  ~JobReservation();

  const std::string& handle() const { return handle_; }
  // The entry exists and waits for a concurrency slot.
  bool is_queued() const;
  // Binds the already spawned task to the entry and starts its watcher. Refused (the task is
  // aborted, invalid_input) when already attached, or when the entry is gone, terminal or has a
  // task already.
  std::expected<void, core::ToolError> attach(rt::JoinHandle<core::ToolOutput> task);

 private:
  friend class SubagentReservationBatch;
  JobReservation(std::string handle, std::shared_ptr<JobRegistry> registry)
      : handle_(std::move(handle)), registry_(std::move(registry)) {}
  std::string handle_;
  std::shared_ptr<JobRegistry> registry_;   // null once moved from
  bool attached_ = false;
};

// A shell service's reserved job. Attached, it runs with the supervisor's task and its end
// completes the job; dropped unattached, it removes the reserved job.
class ServiceJobReservation {
 public:
  ServiceJobReservation(ServiceJobReservation&& other) noexcept;
  ServiceJobReservation& operator=(ServiceJobReservation&&) = delete;
  ServiceJobReservation(const ServiceJobReservation&) = delete;
  ~ServiceJobReservation();

  const std::string& job_id() const { return job_id_; }
  // Marks the reserved job running with the supervisor's task and the service's handles and
  // watches the task. Refused (the task is aborted) when the job is gone or already attached.
  std::expected<void, core::ToolError> attach(rt::JoinHandle<core::ToolOutput> task, ServiceControl control);

 private:
  friend class JobRegistry;
  ServiceJobReservation(std::string job_id, std::shared_ptr<JobRegistry> registry)
      : job_id_(std::move(job_id)), registry_(std::move(registry)) {}
  std::string job_id_;
  std::shared_ptr<JobRegistry> registry_;   // null once moved from
  bool attached_ = false;
};

// Handles reserved for one sub-agent call, counted against the job limit until published.
class SubagentReservationBatch {
 public:
  SubagentReservationBatch(SubagentReservationBatch&& other) noexcept;
  SubagentReservationBatch& operator=(SubagentReservationBatch&&) = delete;
  SubagentReservationBatch(const SubagentReservationBatch&) = delete;
  ~SubagentReservationBatch();

  const std::vector<std::string>& handles() const { return handles_; }
  // Consumes the batch: one entry per handle, in batch order, all reserved or all queued. A
  // handle no longer reserved fails with invalid_input and the batch's handles are released.
  std::expected<std::vector<JobReservation>, core::ToolError> publish() &&;

 private:
  friend class JobRegistry;
  SubagentReservationBatch(std::shared_ptr<JobRegistry> registry, std::vector<std::string> handles,
                           std::vector<SubagentJobRequest> requests)
      : handles_(std::move(handles)), requests_(std::move(requests)), registry_(std::move(registry)) {}
  std::vector<std::string> handles_;
  std::vector<SubagentJobRequest> requests_;
  std::shared_ptr<JobRegistry> registry_;   // null once moved from
  bool published_ = false;
};

}  // namespace ow::daemon::jobs
