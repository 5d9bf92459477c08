#include "daemon/history/in_process_state.hpp"

#include "base/log/log.hpp"
#include "daemon/usage/usage_accounting.hpp"

namespace ow::daemon::history {

InProcessHistoryState::InProcessHistoryState(std::filesystem::path sessions_dir, core::SessionId session_id,
                                             SessionCapture capture)
    : sessions_dir_(std::move(sessions_dir)), session_id_(std::move(session_id)), capture_(std::move(capture)) {}

std::expected<void, DurableStateError> InProcessHistoryState::ensure_session_state_consistent() const {
  if (!latch_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  return std::unexpected(DurableStateError{latch_cause_});
}

void InProcessHistoryState::latch_durable_state_inconsistent(std::string cause) {
  std::lock_guard lock(mutex_);
  if (!latch_.exchange(true, std::memory_order_acq_rel)) latch_cause_ = std::move(cause);
}

SessionCapture InProcessHistoryState::session_capture() const {
  std::lock_guard lock(mutex_);
  return capture_;
}

std::vector<usage::TurnUsageRecordV1> InProcessHistoryState::snapshot_turn_usage_ring() const {
  std::lock_guard lock(mutex_);
  return ring_;
}

std::vector<usage::TurnUsageRecordV1> InProcessHistoryState::push_turn_usage_record(usage::TurnUsageRecordV1 record) {
  std::lock_guard lock(mutex_);
  ring_.push_back(std::move(record));
  if (ring_.size() > usage::kTurnUsageRingLimit) ring_.erase(ring_.begin(), ring_.end() - usage::kTurnUsageRingLimit);
  return ring_;
}

rt::Task<std::expected<void, SyncPublishError>> InProcessHistoryState::publish_sync_record_best_effort(
    core::SyncRecordKindV1 record) {
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(mutex_);
    refusal = refusal_;
    if (!refusal) published_.push_back(std::move(record));
  }
  if (refusal) {
    OW_LOG_WARN("ostrawind_daemon::state", "sync authority unavailable after committed producer mutation",
                {"error", *refusal});
    co_return std::unexpected(SyncPublishError{*refusal});
  }
  co_return std::expected<void, SyncPublishError>{};
}

void InProcessHistoryState::set_session_capture(SessionCapture capture) {
  std::lock_guard lock(mutex_);
  capture_ = std::move(capture);
}

void InProcessHistoryState::set_turn_usage_ring(std::vector<usage::TurnUsageRecordV1> ring) {
  std::lock_guard lock(mutex_);
  ring_ = std::move(ring);
}

void InProcessHistoryState::refuse_publication(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(error);
}

std::vector<core::SyncRecordKindV1> InProcessHistoryState::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

}  // namespace ow::daemon::history
