#include "daemon/session_resume/restore_state.hpp"

#include "base/log/log.hpp"

namespace ow::daemon::session_resume {

InMemoryRestoreState::InMemoryRestoreState(std::filesystem::path sessions_dir, core::SessionId session_id,
                                           history::SessionCapture capture)
    : base_(std::move(sessions_dir), std::move(session_id), std::move(capture)) {}

std::expected<void, history::DurableStateError> InMemoryRestoreState::ensure_session_state_consistent() const {
  return base_.ensure_session_state_consistent();
}

history::SessionCapture InMemoryRestoreState::session_capture() const { return base_.session_capture(); }

std::vector<usage::TurnUsageRecordV1> InMemoryRestoreState::snapshot_turn_usage_ring() const {
  return base_.snapshot_turn_usage_ring();
}

std::vector<usage::TurnUsageRecordV1> InMemoryRestoreState::push_turn_usage_record(usage::TurnUsageRecordV1 record) {
  return base_.push_turn_usage_record(std::move(record));
}

rt::Task<std::expected<void, history::SyncPublishError>> InMemoryRestoreState::publish_sync_record_best_effort(
    core::SyncRecordKindV1 record) {
  return base_.publish_sync_record_best_effort(std::move(record));
}

core::SyncLineageId InMemoryRestoreState::lineage() const { return base_.session_capture().lineage; }

void InMemoryRestoreState::set_session_lineage(core::SyncLineageId lineage) {
  auto capture = base_.session_capture();
  capture.lineage = std::move(lineage);
  base_.set_session_capture(std::move(capture));
}

void InMemoryRestoreState::install_restored_history(history::HistoryLog messages) {
  const std::size_t count = messages.size();
  history_slots().messages->with([&](history::HistoryLog& h) { h = std::move(messages); });
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  OW_LOG_INFO("ostrawind_daemon::history", "loaded history from disk", {"session_id", session_id().as_str()},
              {"messages", count});
}

std::uint64_t InMemoryRestoreState::history_generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void InMemoryRestoreState::seed_next_pasted_image_label_from_history() {
  std::lock_guard lock(mutex_);
  ++pasted_label_seeds_;
}

int InMemoryRestoreState::pasted_label_seeds() const {
  std::lock_guard lock(mutex_);
  return pasted_label_seeds_;
}

core::DurableSessionState InMemoryRestoreState::session_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void InMemoryRestoreState::replace_session_state(core::DurableSessionState state) {
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

void InMemoryRestoreState::mark_session_used() {
  std::lock_guard lock(mutex_);
  used_ = true;
}

bool InMemoryRestoreState::session_used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void InMemoryRestoreState::install_usage_window(std::vector<usage::TurnUsageRecordV1> window) {
  base_.set_turn_usage_ring(std::move(window));
}

void InMemoryRestoreState::clear_usage_window() { base_.set_turn_usage_ring({}); }

}  // namespace ow::daemon::session_resume
