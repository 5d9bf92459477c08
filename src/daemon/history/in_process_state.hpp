// A complete HistoryState without a daemon: its own slots and latch, a settable capture and
// turn-usage ring, and a sync sink that records what was published (or refuses, to play an
// unavailable sync authority). Serves tests, tools and benchmarks.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/history/history_tx.hpp"

namespace ow::daemon::history {

class InProcessHistoryState final : public HistoryState {
 public:
  InProcessHistoryState(std::filesystem::path sessions_dir, core::SessionId session_id, SessionCapture capture);

  const std::filesystem::path& sessions_dir() const override { return sessions_dir_; }
  const core::SessionId& session_id() const override { return session_id_; }
  const SessionHistorySlots& history_slots() const override { return slots_; }
  std::expected<void, DurableStateError> ensure_session_state_consistent() const override;
  void latch_durable_state_inconsistent(std::string cause = {}) override;
  SessionCapture session_capture() const override;
  std::vector<usage::TurnUsageRecordV1> snapshot_turn_usage_ring() const override;
  std::vector<usage::TurnUsageRecordV1> push_turn_usage_record(usage::TurnUsageRecordV1 record) override;
  rt::Task<std::expected<void, SyncPublishError>> publish_sync_record_best_effort(core::SyncRecordKindV1 record) override;

  void set_session_capture(SessionCapture capture);
  void set_turn_usage_ring(std::vector<usage::TurnUsageRecordV1> ring);
  // While set, publication fails with this text (after the warning).
  void refuse_publication(std::optional<std::string> error);
  // Every record published so far, in order.
  std::vector<core::SyncRecordKindV1> published() const;

 private:
  std::filesystem::path sessions_dir_;
  core::SessionId session_id_;
  SessionHistorySlots slots_;
  std::atomic<bool> latch_{false};
  mutable std::mutex mutex_;   // guards the members below
  SessionCapture capture_;
  std::vector<usage::TurnUsageRecordV1> ring_;
  std::optional<std::string> refusal_;
  std::string latch_cause_;
  std::vector<core::SyncRecordKindV1> published_;
};

}  // namespace ow::daemon::history
