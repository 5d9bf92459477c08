// What the callers of the history transaction change after a commit, owned by subsystems that
// land later: the in-memory session state, the persisted notification queue, the root
// conversation identifier and the turn runner. Each is one narrow interface with an in-memory
// form that serves until its owner supplies the production one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/timestamp.hpp"
#include "core/goal/notification.hpp"
#include "core/message/message.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/history/history_tx.hpp"
#include "rt/task.hpp"

namespace ow::daemon::history_callers {

// The live session state a committed state_update is applied to.
class SessionStateApplier {
 public:
  virtual ~SessionStateApplier() = default;
  virtual void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp now) = 0;
};

// The persisted notification queue the prompt drained from.
class PersistedNotificationQueue {
 public:
  virtual ~PersistedNotificationQueue() = default;
  // Removes the drained notifications and persists what remains.
  virtual rt::Task<void> remove_drained(std::vector<core::NotificationId> ids) = 0;
};

class RootConversationStore {
 public:
  virtual ~RootConversationStore() = default;
  virtual void store_root_conversation_id(std::string id) = 0;
};

// The turn runner's side of an append it makes.
class TurnRunner {
 public:
  virtual ~TurnRunner() = default;
  virtual history::HistoryTx history_tx() const = 0;
  virtual std::optional<usage::UsageSnapshot> prepare_append_usage(const std::vector<core::Message>& messages) = 0;
  virtual void finalize_append_result(const history::Result<void>& result) = 0;
};

// In-memory forms.
class RecordingStateApplier final : public SessionStateApplier {
 public:
  void apply_delta_to_state(const core::StateDelta& delta, rl::Timestamp) override {
    std::lock_guard lock(mutex_);
    applied_.push_back(delta);
  }
  std::vector<core::StateDelta> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::StateDelta> applied_;
};

class InMemoryNotificationQueue final : public PersistedNotificationQueue {
 public:
  explicit InMemoryNotificationQueue(std::vector<core::Notification> queued = {}) : queued_(std::move(queued)) {}
  rt::Task<void> remove_drained(std::vector<core::NotificationId> ids) override;
  std::vector<core::Notification> queued() const {
    std::lock_guard lock(mutex_);
    return queued_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::Notification> queued_;
};

class InMemoryRootConversationStore final : public RootConversationStore {
 public:
  void store_root_conversation_id(std::string id) override {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }
  std::optional<std::string> stored() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

}  // namespace ow::daemon::history_callers
