// What the sub-agent runner shares with the sub-agent tool and the completion finalizer: the
// session's history slots and the handles of the job registry, the backoff projection, the
// notification queue and its optional drain handle, the hook dispatcher and the sync authority.
// Their owners (job registry, notifications, hooks, sync authority) supply the production forms;
// the in-memory forms here serve until they land.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/event/daemon_event.hpp"
#include "core/goal/notification.hpp"
#include "core/ids/session_id.hpp"
#include "core/state/subagent_result_kind.hpp"
#include "core/sync/sync_record.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/locked.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::session_finalizer {

using EventSender = rt::mpsc::Sender<core::DaemonEvent>;
// A live sub-agent's own notification queue; held in memory only.
using SubagentNotificationQueue = rt::Locked<std::vector<core::Notification>>;

// One job as the registry lists it; the finalizer only counts them.
struct JobSnapshot {
  std::string job_id;
  friend bool operator==(const JobSnapshot&, const JobSnapshot&) = default;
};

class JobRegistry {
 public:
  virtual ~JobRegistry() = default;
  // The queue of the live sub-agent `handle`, or nothing once it has ended.
  virtual std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue(const std::string& handle) const = 0;
  virtual std::vector<JobSnapshot> snapshots() const = 0;
};

class BackoffProjection {
 public:
  virtual ~BackoffProjection() = default;
  virtual void clear(const std::string& handle) = 0;
};

// The sync authority's append request: fails with "sync authority stopped" or "sync authority
// dropped reply".
class SyncAuthority {
 public:
  virtual ~SyncAuthority() = default;
  virtual rt::Task<std::expected<void, std::string>> append(core::SyncRecordKindV1 record) = 0;
};

// The input of the subagent_stop hook; `message` and `result_summary` are omitted when absent.
struct SubagentStopInput {
  std::string handle;
  std::string job_id;
  std::string subagent_type;
  core::SubagentResultKind result_kind = core::SubagentResultKind::success;
  std::optional<std::string> message;
  std::optional<std::string> result_summary;
  friend bool operator==(const SubagentStopInput&, const SubagentStopInput&) = default;
};

// What a sub-agent hook dispatch runs under.
struct SubagentHookContext {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
};

class HookDispatcher {
 public:
  virtual ~HookDispatcher() = default;
  // Starts the hooks of the event; their results and failures never reach the caller.
  virtual void dispatch_fire_and_forget(SubagentHookContext context, SubagentStopInput input) = 0;
};

// The replaceable dispatcher of a session (configuration reloads swap it).
class HookDispatcherSlot {
 public:
  explicit HookDispatcherSlot(std::shared_ptr<HookDispatcher> dispatcher = {}) : dispatcher_(std::move(dispatcher)) {}
  std::shared_ptr<HookDispatcher> load() const {
    std::lock_guard lock(mutex_);
    return dispatcher_;
  }
  void store(std::shared_ptr<HookDispatcher> dispatcher) {
    std::lock_guard lock(mutex_);
    dispatcher_ = std::move(dispatcher);
  }

 private:
  mutable std::mutex mutex_;   // not std::atomic<shared_ptr>: libstdc++ 12's shows a TSan race
  std::shared_ptr<HookDispatcher> dispatcher_;
};

// The queue-draining path of the notifications subsystem: where its queue lives and whom to
// tell about a queued notification.
struct NotificationDrainHandle {
  std::filesystem::path session_dir;
  std::shared_ptr<session_resume::NotificationQueue> queue;
  std::optional<std::size_t> capacity;
  EventSender events;
  std::shared_ptr<std::atomic<bool>> autodrain = std::make_shared<std::atomic<bool>>(false);
  std::optional<rt::mpsc::Sender<std::monostate>> drain_requests;
};

struct SubagentLaunchContext {
  std::filesystem::path sessions_dir;
  core::SessionId session_id;
  // The session's own slots (copies share them): one lock orders sub-agent appends,
  // completions and the session's history writes.
  history::SessionHistorySlots history;
  std::shared_ptr<JobRegistry> job_registry;
  std::shared_ptr<BackoffProjection> backoff;
  std::optional<NotificationDrainHandle> notification_drain;
  std::shared_ptr<session_resume::NotificationQueue> notification_queue;   // the queue guard
  std::shared_ptr<HookDispatcherSlot> hooks = std::make_shared<HookDispatcherSlot>();
  std::shared_ptr<SyncAuthority> sync;

  // A transaction handle over the session's log, without state (the gate always passes) and
  // without the estimate cache.
  history::HistoryTx history_tx() const;
  SubagentHookContext hook_context() const { return {sessions_dir, session_id}; }
};

// In-memory forms.
class InMemoryJobRegistry final : public JobRegistry {
 public:
  std::shared_ptr<SubagentNotificationQueue> subagent_notification_queue(const std::string& handle) const override;
  std::vector<JobSnapshot> snapshots() const override;
  // A live sub-agent and its queue.
  std::shared_ptr<SubagentNotificationQueue> add_subagent(const std::string& handle);
  void remove(const std::string& handle);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<SubagentNotificationQueue>>> jobs_;
};

class InMemoryBackoffProjection final : public BackoffProjection {
 public:
  void clear(const std::string& handle) override;
  std::vector<std::string> cleared() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> cleared_;
};

// Records appended records in order; refuses with a fixed text while told to.
class InMemorySyncAuthority final : public SyncAuthority {
 public:
  rt::Task<std::expected<void, std::string>> append(core::SyncRecordKindV1 record) override;
  void refuse(std::optional<std::string> error);
  std::vector<core::SyncRecordKindV1> records() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refusal_;
  std::vector<core::SyncRecordKindV1> records_;
};

class RecordingHookDispatcher final : public HookDispatcher {
 public:
  void dispatch_fire_and_forget(SubagentHookContext context, SubagentStopInput input) override;
  std::vector<SubagentStopInput> fired() const;

 private:
  mutable std::mutex mutex_;
  std::vector<SubagentStopInput> fired_;
};

}  // namespace ow::daemon::session_finalizer
