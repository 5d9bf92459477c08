// JobRegistry: the session's one table of background jobs. A promoted shell or tool-flow call
// becomes a running entry whose task runs on the runtime; a detached watcher turns the task's
// end into the terminal status; tools reach the table through the JobManager interface. All
// entry state lives in one locked map, never locked across an await; a terminal status never
// changes again, so the first terminal write (a cancellation or the job's own end) wins.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/timestamp.hpp"
#include "core/error/tool_error.hpp"
#include "core/event/daemon_event.hpp"
#include "core/ids/session_id.hpp"
#include "core/tool/background_job.hpp"
#include "core/goal/notification.hpp"
#include "core/tool/job_manager.hpp"
#include "daemon/history/history_log.hpp"
#include "daemon/jobs/job_output.hpp"
#include "daemon/jobs/job_primitives.hpp"
#include "daemon/jobs/progress_ledger_reader.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/locked.hpp"
#include "rt/notify.hpp"
#include "rt/mpsc.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"

namespace ow::daemon::history {
class AppendScreen;
}  // namespace ow::daemon::history

namespace ow::daemon::jobs {

using EventSender = rt::mpsc::Sender<core::DaemonEvent>;

class SubagentFinalizer;
struct FinalizeArgs;
struct FinalizationArgs;
class SubagentReservationBatch;
class JobReservation;
class ServiceJobReservation;
struct SubagentJobRequest;

// A sub-agent's report: not reported, reported without text, or the reported text.
struct ReportOutcome {
  struct NotReported {};
  struct Reported {
    std::optional<std::string> text;
  };
  std::variant<NotReported, Reported> v;
};

// A running sub-agent's conversation as its runner writes it; the registry only reads it.
using LiveConversation = rt::Locked<history::HistoryLog>;

// A live sub-agent's own notification queue; held in memory only.
using SubagentNotificationQueue = rt::Locked<std::vector<core::Notification>>;

// What a sub-agent job carries beyond the common fields: its type and the model fields that
// snapshots report. Present only on sub-agent entries.
struct SubagentJobPayload {
  std::string subagent_type;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::shared_ptr<SubagentFinalizer> finalizer;   // runs once the job has ended
  std::uint8_t flag = 0;                          // handed on to the finalizer
  std::optional<std::string> model_group;         // the group its model comes from, once it failed over
};

// A running service's control: its output stem and the flag that tells its supervisor a stop
// was asked for. The supervisor adds its state and command channels.
struct ServiceControl {
  std::string stem;
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  // The supervisor's published state (snapshots carry it) and the group its process runs in;
  // absent until the supervisor is attached.
  std::optional<rt::watch::Receiver<core::ServiceState>> state;
  std::shared_ptr<ProcessGroupControl> process_group;
};

// Why a service job could not be reserved.
enum class ServiceReservationError { AlreadyExists, JobLimit };

// The last output tail read per channel, with the file size it was read at.
struct OutputTail {
  std::uint64_t size = 0;
  std::string tail;
};
using OutputTailCache = rt::Locked<std::map<core::JobOutputChannel, OutputTail>>;

// Admission of one sub-agent to a slot, or its queueing at publication (no wait then).
struct AdmissionRecord {
  std::string job_id;
  std::optional<std::string> subagent_handle;
  std::optional<std::uint64_t> queued_wait_ms;
  std::size_t queue_depth_after = 0;
  friend bool operator==(const AdmissionRecord&, const AdmissionRecord&) = default;
};

// The notification subsystem's hand-off: queues a session notification, persists the queue,
// announces it and may start a drain. Without one the registry persists the queue itself.
class AutoDrainContext {
 public:
  virtual ~AutoDrainContext() = default;
  virtual rt::Task<void> enqueue_drain_and_emit(core::Notification notification) = 0;
};

struct JobEntry {
  std::string tool_name;
  std::vector<std::string> deferred_admissions;
  std::optional<std::string> output_stem;
  std::optional<ServiceControl> service;
  std::optional<std::string> parent;            // the owning sub-agent job
  std::optional<std::string> subagent_handle;   // the sub-agent in whose scope the job runs
  std::optional<core::ToolOutput> output;       // the retained final result
  std::optional<std::string> copy_url;
  std::optional<std::string> command_line;
  std::optional<std::string> subagent_progress;
  std::optional<std::string> subagent_progress_header;
  std::optional<std::string> subagent_activity;
  ReportOutcome report_outcome;
  core::KnownJobKind kind = core::KnownJobKind::Shell;
  std::optional<SubagentJobPayload> subagent;   // with kind Subagent only
  core::JobStatus status;
  std::shared_ptr<OutputTailCache> output_tail_cache = std::make_shared<OutputTailCache>();
  std::optional<rt::AbortHandle> abort_handle;
  std::shared_ptr<FinalizationLatch> finalization_latch;                  // sub-agent jobs
  std::shared_ptr<rt::watch::Sender<bool>> cancel_signal;                 // taken by cancellation
  // The live sub-agent's records; the sub-agent runtime owns them.
  std::weak_ptr<LiveConversation> live_conversation;
  std::shared_ptr<ProgressLedgerReader> progress_ledger;
  std::shared_ptr<rt::Locked<std::deque<std::string>>> subagent_inbox;   // live sub-agents only
  std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue; // live sub-agents only
  std::weak_ptr<void> live_activity_state;
  std::weak_ptr<void> live_turn_state;
  std::shared_ptr<void> liveness_state;
  std::shared_ptr<rt::Notify> admission_waiter;   // while queued for a slot
  base::Timestamp created_at;
  base::Timestamp updated_at;
  std::optional<base::Timestamp> started_at;
  std::optional<base::Timestamp> ended_at;
  bool finalizing = false;
  bool terminal_delivered = false;
};

// Why a cancellation did nothing.
struct CancelJobError {
  struct UnknownHandle {};
  struct AlreadyTerminal {
    core::JobStatus status;
  };
  std::variant<UnknownHandle, AlreadyTerminal> v;
};

// A child of a cancelled sub-agent whose own cancellation failed.
struct CascadeFailure {
  std::string handle;
  CancelJobError error;
};
// Every outcome of a child's cancellation is accepted (it ended or vanished meanwhile), so a
// cascade never fails: this is always absent.
std::optional<CascadeFailure> cancel_cascade_failure(const std::string& child,
                                                     const std::expected<void, CancelJobError>& result);

struct JobRegistryOptions {
  EventSender events;
  // The session's queue, shared with the prompt route; absent: the registry makes its own.
  std::shared_ptr<session_resume::NotificationQueue> notification_queue;
  std::filesystem::path sessions_root;
  core::SessionId session_id;
  std::chrono::seconds subagent_stall_threshold{0};
  std::optional<std::size_t> max_concurrent_subagents;   // absent or 0: unbounded
  std::optional<std::size_t> job_limit;                  // absent: max_jobs() of the process
};

class JobRegistry final : public core::JobManager, public std::enable_shared_from_this<JobRegistry> {
 public:
  // Logs the sub-agent admission limit once at info level.
  static std::shared_ptr<JobRegistry> new_with_max_concurrent_subagents(JobRegistryOptions options);
  explicit JobRegistry(JobRegistryOptions options);

  std::size_t job_limit() const { return job_limit_; }
  std::optional<std::size_t> subagent_concurrency_limit() const;
  const std::shared_ptr<session_resume::NotificationQueue>& notification_queue() const { return notification_queue_; }
  const std::shared_ptr<std::atomic<bool>>& quiescence_flag() const { return quiescence_flag_; }
  SubagentQuiescenceGuard begin_quiescence() const { return SubagentQuiescenceGuard(quiescence_flag_); }
  const std::filesystem::path& output_dir() const { return output_dir_; }
  std::chrono::seconds subagent_stall_threshold() const { return subagent_stall_threshold_; }
  // Counts registrations and status changes; readers subscribe and wait for a change.
  rt::watch::Receiver<std::uint64_t> subscribe_jobs_revision() const { return jobs_revision_.subscribe(); }
  std::uint64_t jobs_revision() const { return jobs_revision_.borrow(); }

  // Spawns the task at once, then admits it against the job limit: the handle, or
  // job_limit_reached with the task aborted and nothing stored.
  std::expected<std::string, core::ToolError> register_background_job_request(core::BackgroundJobRequest request);

  // False, changing nothing, for an unknown handle or a terminal job.
  bool set_status_and_output(const std::string& handle, core::JobStatus status, std::optional<core::ToolOutput> output);
  bool set_status_if_not_cancelled(const std::string& handle, core::JobStatus status);
  bool set_terminal_and_finalizing(const std::string& handle, core::JobStatus status,
                                   std::optional<core::ToolOutput> output);
  void set_subagent_report_outcome(const std::string& handle, std::optional<std::string> text);
  // A sub-agent's model after a model-group failover; nothing for an unknown handle.
  void update_subagent_model(const std::string& handle, std::string model);
  void set_subagent_model_group(const std::string& handle, std::string group);
  std::optional<ReportOutcome> subagent_report_outcome(const std::string& handle) const;
  std::optional<core::ToolOutput> get_output(const std::string& handle) const;
  std::optional<core::KnownJobKind> job_kind(const std::string& handle) const;
  std::optional<std::string> job_subagent_handle(const std::string& handle) const;
  // A copy of the entry, for inspection.
  std::optional<JobEntry> entry(const std::string& handle) const;

  // A live job becomes cancelled (finalizing), its task is aborted and job_cancelled sent; a
  // sub-agent's owned jobs are cancelled before and after it.
  rt::Task<std::expected<void, CancelJobError>> cancel(std::string handle);
  rt::Task<std::vector<CascadeFailure>> cancel_owned_children(std::string owner);
  // Shuts sub-agent admission, cancels every sub-agent and waits for their finalization: the
  // guard that keeps admission shut until dropped, or nothing (admission open again) when the
  // time-out passed first.
  rt::Task<std::optional<SubagentQuiescenceGuard>> wait_for_jobs_until(rt::Duration timeout);

  // Sub-agent admission: the whole batch against the job limit, or nothing (invalid_input,
  // unavailable during quiescence, job_limit_reached). See job_reservations.hpp.
  std::expected<SubagentReservationBatch, core::ToolError> try_reserve_subagent_batch(
      std::vector<SubagentJobRequest> requests);
  std::size_t pending_reservations() const { return pending_reservations_.load(); }
  // A shell service's job "shell_service:{name}", reserved against the job limit; the label is
  // the service's command, already cut to size. See job_reservations.hpp.
  std::expected<ServiceJobReservation, ServiceReservationError> reserve_service_job(
      const std::string& name, std::string command_label, std::optional<std::string> copy_url);
  void enqueue_subagent(std::string handle);
  std::size_t subagent_queue_len() const;
  bool subagent_queue_is_empty() const;
  std::deque<std::string> subagent_queue() const { return subagent_queue_.get(); }
  // Wakes the admitted sub-agents' tasks, logs each admission and sends job_updated; called
  // with no registry lock held.
  void notify_admitted(const std::vector<std::string>& handles);
  // The sub-agent's runner hands over its conversation once it has one; snapshots of the
  // running job sample it. Nothing for an unknown handle.
  void set_live_conversation(const std::string& handle, std::weak_ptr<LiveConversation> conversation);
  // Copies a finished sub-agent's progress and activity texts onto its entry.
  rt::Task<void> retain_subagent_visibility(std::string handle);

  // Finalization of sub-agent jobs.
  FinalizeArgs subagent_finalization(FinalizationArgs args) const;
  // Runs the finalizer, then releases the latch, announces the deferred admissions and clears
  // `finalizing` (the watcher's path).
  rt::Task<void> run_subagent_finalizer(FinalizationArgs args, std::shared_ptr<SubagentFinalizer> finalizer);
  // The same on a detached task, for a cancelled sub-agent that never had a task: `finalizing`
  // is cleared before the latch is released.
  void spawn_reserved_finalization(std::string handle, std::shared_ptr<SubagentFinalizer> finalizer,
                                   FinalizationArgs args);
  void notify_finalization_done(const std::string& handle);
  void set_finalizing(const std::string& handle, bool finalizing);
  std::optional<core::JobStatus> current_status(const std::string& handle) const;
  std::optional<SubagentJobPayload> subagent_payload(const std::string& handle) const;
  bool has_running_subagents() const;
  // Parks a queued sub-agent's task until its admission is announced: true once it may run,
  // false when it was cancelled or its entry is gone. For the sub-agent's own task.
  rt::Task<bool> wait_for_subagent_admission(std::string handle);

  std::optional<EventSender> events_tx_clone() const;
  void set_auto_drain_ctx(std::shared_ptr<AutoDrainContext> ctx);
  // The screen a notification made of a job's or a service's output passes before it is
  // queued, stored or announced (the session's secret screen); none until start-up installs it.
  void set_output_screen(std::shared_ptr<const history::AppendScreen> screen);
  // Drops the event sender and the auto-drain context: later events and notifications are
  // skipped. Running jobs are not touched.
  void shutdown();

  // Sub-agent handles, under the jobs and reserved-handle locks.
  std::string generate_subagent_handle(std::string_view prefix, const std::optional<std::string>& requested) const;
  // Moves queued sub-agents into the slots that are free, in queue order, and returns them;
  // their announcement is the caller's. Called with the jobs table locked.
  std::vector<std::string> dispatch_queued_subagents(std::map<std::string, JobEntry>& jobs);
  // Attaches a sub-agent's task: the watcher waits for its end and runs the finalizer.
  void spawn_subagent_watcher(std::string handle, rt::JoinHandle<core::ToolOutput> task);

  // Completion notifications: built here, queued for the session (or the owning sub-agent)
  // and announced on the event stream.
  rt::Task<void> enqueue_job_completion_notification(std::string handle, std::optional<std::int32_t> exit_code,
                                                     std::string output_tail, std::uint64_t output_size_bytes,
                                                     std::optional<std::string> owner,
                                                     std::optional<EventSender> events);
  rt::Task<void> enqueue_service_notification(std::string service_name, core::NotificationType type,
                                              std::string output_text);
  // The notification as the output screen leaves it, screened on the blocking pool; the
  // summary alone, withheld, when the screen could not run.
  rt::Task<core::Notification> screen_output(core::Notification notification) const;
  // Withdraws the queued notifications of a job whose terminal state reached the model.
  rt::Task<void> drain_delivered_notifications(std::string handle, core::JobStatus delivered);
  bool terminal_delivered(const std::string& handle) const;
  std::shared_ptr<FinalizationLatch> finalization_latch(const std::string& handle) const;
  std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue(const std::string& handle) const;
  std::set<core::NotificationId> parent_queue_ids_for_job(const std::string& handle) const;
  std::set<core::NotificationId> local_queue_ids_for_job(const std::string& handle) const;
  std::vector<AdmissionRecord> take_pending_admission_records();

  // JobManager
  rt::Task<std::optional<core::JobStatus>> job_status(std::string handle) override;
  rt::Task<std::expected<void, core::ToolError>> cancel_job(std::string handle) override;
  rt::Task<bool> has_running_jobs_for_tool(std::string tool_name) override;
  rt::Task<bool> has_live_terminating_jobs() override;
  std::optional<core::ToolOutput> job_output(const std::string& handle) override;
  rt::Task<std::vector<core::JobSnapshot>> list_job_snapshots() override;
  rt::Task<std::optional<core::JobSnapshot>> job_snapshot(std::string handle) override;
  rt::Task<std::optional<core::JobOutputPage>> job_output_page(std::string handle, core::JobOutputChannel channel,
                                                               std::uint64_t offset, std::uint64_t limit) override;
  rt::Task<void> mark_terminal_delivered(std::string handle, core::JobStatus delivered) override;
  void abort_all() override;
  std::optional<std::string> subagent_progress_summary(const std::string& handle) override;
  std::optional<std::string> validated_subagent_report(const std::string& handle) override;
  rt::Task<std::expected<void, std::string>> send_message_to_subagent(std::string handle,
                                                                      std::string message) override;

  // Every job, ordered by creation time, then handle.
  std::vector<core::JobSnapshot> snapshots() const;
  // One job; nothing for an unknown handle.
  std::optional<core::JobSnapshot> snapshot(const std::string& handle) const;

  // Test access: adds an entry as batch publication or a service reservation would.
  void insert_entry_for_testing(std::string handle, JobEntry entry);
  // Test access: called right after a finalization released the entry's latch.
  void set_latch_probe_for_testing(std::function<void(const std::string&)> probe) { latch_probe_ = std::move(probe); }

 private:
  friend class SubagentReservationBatch;
  friend class JobReservation;
  friend class ServiceJobReservation;
  using Jobs = std::map<std::string, JobEntry>;
  std::vector<AdmissionRecord> collect_admission_records(const std::vector<std::string>& handles);
  static rt::Task<void> run_reserved_finalization(std::shared_ptr<JobRegistry> registry, std::string handle,
                                                  std::shared_ptr<SubagentFinalizer> finalizer, FinalizeArgs record,
                                                  std::optional<EventSender> events);
  void latch_released(const std::string& handle) const;
  static void announce_admissions(std::vector<AdmissionRecord> records, std::optional<EventSender> events);
  bool change_status(const std::string& handle, core::JobStatus status, std::optional<core::ToolOutput> output,
                     bool finalizing);
  rt::Task<void> publish_session_notification(core::Notification notification, std::string persist_warning);
  std::string choose_handle(const Jobs& jobs, const std::string& tool_name, const std::optional<std::string>& label);
  struct SnapshotCapture;
  // Copies what a snapshot needs; called with the jobs table locked.
  static SnapshotCapture capture_entry(const std::string& handle, const JobEntry& entry);
  // Completes a capture with the output files and the live sub-agent's sample; never called
  // with the jobs table locked.
  core::JobSnapshot build_snapshot(SnapshotCapture capture) const;
  void bump_revision() const;

  std::optional<std::size_t> max_concurrent_subagents_;
  std::filesystem::path sessions_root_;
  core::SessionId session_id_;
  std::filesystem::path output_dir_;
  std::chrono::seconds subagent_stall_threshold_;
  std::size_t job_limit_;
  rt::Locked<Jobs> jobs_;
  std::shared_ptr<std::atomic<bool>> quiescence_flag_;   // false at first
  std::shared_ptr<session_resume::NotificationQueue> notification_queue_;
  rt::Locked<std::deque<std::string>> subagent_queue_;
  rt::Locked<std::set<std::string>> reserved_subagent_handles_;
  rt::Locked<std::vector<AdmissionRecord>> pending_admission_records_;
  rt::Locked<std::shared_ptr<AutoDrainContext>> auto_drain_ctx_;
  rt::Locked<std::shared_ptr<const history::AppendScreen>> output_screen_;
  std::atomic<std::size_t> pending_reservations_{0};
  rt::watch::Sender<std::uint64_t> jobs_revision_;
  std::atomic<std::uint64_t> next_job_number_{0};
  rt::Locked<std::optional<EventSender>> events_tx_;
  std::function<void(const std::string&)> latch_probe_;
};

// Offers one job_updated per record without waiting: a full channel hands it to a delivery
// task on the current runtime, a closed one (or no runtime) drops it with a debug line.
void send_admission_pokes(std::optional<EventSender> events, std::vector<AdmissionRecord> records);

// "job {handle} completed (exit {code})", "?" without a code.
std::string job_completion_summary(std::string_view handle, std::optional<std::int32_t> exit_code);
// The summary of a service notification; every output text follows the untrusted-data marker.
std::string service_notification_summary(std::string_view service_name, const core::NotificationType& type,
                                         std::string_view output_text);
std::string service_output_summary(std::string_view service_name, core::ServiceOutputStream stream,
                                   std::string_view output_text);
std::string service_output_suppressed_summary(std::string_view service_name, std::uint32_t count);

}  // namespace ow::daemon::jobs
