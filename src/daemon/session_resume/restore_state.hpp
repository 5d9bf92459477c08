// What the resume of a stored session reads and replaces in the daemon's shared state, beyond
// the slots a history transaction borrows. The daemon's application state implements it;
// InMemoryRestoreState serves tests, tools and benchmarks until then.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"
#include "core/sync/sync_ids.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/session_resume/notification_store.hpp"

namespace ow::daemon::session_resume {

class RestoreState : public history::HistoryState {
 public:
  // Stores the lineage new records are written under (under the lineage lock).
  virtual void set_session_lineage(core::SyncLineageId lineage) = 0;
  // Replaces the in-memory history under the history lock, advances the history generation and
  // logs "loaded history from disk" (fields session_id, messages).
  virtual void install_restored_history(history::HistoryLog messages) = 0;
  virtual std::uint64_t history_generation() const = 0;
  // Computes the next free pasted-image label from the in-memory history.
  virtual void seed_next_pasted_image_label_from_history() = 0;

  // The session state, copied or replaced whole under the session-state lock.
  virtual core::DurableSessionState session_state() const = 0;
  virtual void replace_session_state(core::DurableSessionState state) = 0;

  // The in-memory used mark that decides at shutdown whether an unused session is removed.
  virtual void mark_session_used() = 0;
  virtual bool session_used() const = 0;

  // The pending notification queue shared with the drain.
  virtual NotificationQueue& notification_queue() = 0;

  // The recent-usage window (oldest first, at most 512 kept) and its running value.
  virtual void install_usage_window(std::vector<usage::TurnUsageRecordV1> window) = 0;
  virtual void clear_usage_window() = 0;
};

// A complete RestoreState without a daemon.
class InMemoryRestoreState final : public RestoreState {
 public:
  InMemoryRestoreState(std::filesystem::path sessions_dir, core::SessionId session_id, history::SessionCapture capture);

  // HistoryState, forwarded to the in-process form.
  const std::filesystem::path& sessions_dir() const override { return base_.sessions_dir(); }
  const core::SessionId& session_id() const override { return base_.session_id(); }
  const history::SessionHistorySlots& history_slots() const override { return base_.history_slots(); }
  std::expected<void, history::DurableStateError> ensure_session_state_consistent() const override;
  void latch_durable_state_inconsistent(std::string cause = {}) override {
    base_.latch_durable_state_inconsistent(std::move(cause));
  }
  history::SessionCapture session_capture() const override;
  std::vector<usage::TurnUsageRecordV1> snapshot_turn_usage_ring() const override;
  std::vector<usage::TurnUsageRecordV1> push_turn_usage_record(usage::TurnUsageRecordV1 record) override;
  rt::Task<std::expected<void, history::SyncPublishError>> publish_sync_record_best_effort(
      core::SyncRecordKindV1 record) override;

  void set_session_lineage(core::SyncLineageId lineage) override;
  void install_restored_history(history::HistoryLog messages) override;
  std::uint64_t history_generation() const override;
  void seed_next_pasted_image_label_from_history() override;
  core::DurableSessionState session_state() const override;
  void replace_session_state(core::DurableSessionState state) override;
  void mark_session_used() override;
  bool session_used() const override;
  NotificationQueue& notification_queue() override { return queue_; }
  void install_usage_window(std::vector<usage::TurnUsageRecordV1> window) override;
  void clear_usage_window() override;

  history::InProcessHistoryState& base() { return base_; }
  core::SyncLineageId lineage() const;
  int pasted_label_seeds() const;

 private:
  history::InProcessHistoryState base_;
  NotificationQueue queue_;
  mutable std::mutex mutex_;   // guards the members below
  std::uint64_t generation_ = 0;
  core::DurableSessionState state_;
  bool used_ = false;
  int pasted_label_seeds_ = 0;
};

}  // namespace ow::daemon::session_resume
