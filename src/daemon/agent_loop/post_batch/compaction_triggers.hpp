// When a turn asks summary compaction to run after a batch and what it does with the answer:
// at most one threshold compaction per arming (a re-arm gives at most two more), one
// capacity-recovery compaction per arming, and the session's count of consecutive terminal
// failures, escalated to the model from the second one on the threshold path.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "daemon/agent_loop/post_batch/summary_compaction.hpp"
#include "daemon/agent_loop/types.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop {
struct TurnLoopFrame;
}

namespace ow::daemon::agent_loop::post_batch {

// What the compaction triggers reach beyond the runner and the loop frame.
struct CompactionServices {
  std::shared_ptr<SummaryCompaction> compaction = session_summary_compaction();
  // The session's failure state; null: the runner has no application state to count in.
  std::shared_ptr<CompactionFailureSlot> failures;
  // The main session's threshold latch, shared with the compact_context tool of the runner.
  std::shared_ptr<std::atomic<bool>> threshold_latch = std::make_shared<std::atomic<bool>>(false);
  // Called after a completed sub-agent compaction when the runner warms its prompt cache.
  std::function<void()> warm_after_subagent_compaction;
};

struct ThresholdCompactionOutcome {
  std::optional<std::pair<core::Message, core::DaemonEvent>> escalation;   // main session only
  bool ran = false;
  ThresholdAdmission trigger;
  friend bool operator==(const ThresholdCompactionOutcome&, const ThresholdCompactionOutcome&) = default;
};

// The escalation is the caller's to persist and emit. An admission error is the turn's error.
rt::Task<std::expected<ThresholdCompactionOutcome, TurnError>> maybe_run_main_threshold_compaction(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, CompactionServices services);

// The threshold compaction before a request (step 7 of the pre-request context), then its
// escalation reminder appended and its event published; an error ends the turn.
rt::Task<std::expected<void, TurnError>> run_threshold_compaction_before_request(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, CompactionServices services);

// True when a recovery compaction completed; its (progress counter, conversation length) is
// then the frame's capacity recovery checkpoint.
rt::Task<bool> attempt_main_capacity_recovery(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                              CompactionServices services);

}  // namespace ow::daemon::agent_loop::post_batch
