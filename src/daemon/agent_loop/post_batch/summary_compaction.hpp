// What a turn asks of summary compaction after a batch: one run while the turn holds the slot
// (main session), or one run for a sub-agent's subject under its own active-compaction claim.
// The session's compaction runs the main session's through the orchestrator's admission and a
// sub-agent's inside the sub-agent's own turn, on its own log.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/error/failure_reason.hpp"
#include "core/event/event_types.hpp"
#include "core/ids/uuid_ids.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/state/compaction_failures.hpp"
#include "rt/locked.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::agent_loop::post_batch {

// A cancelled compaction (by the developer, the shutdown or a hook) is no failure: it is not
// counted and never escalates.
struct CompactionRunOutcome {
  enum class Kind { completed, terminal_failure, declined, cancelled };
  Kind kind = Kind::declined;
  core::FailureReason failure;   // terminal_failure; cancelled: the cancellation's text
  std::string error;             // declined

  static CompactionRunOutcome completed() { return {Kind::completed, {}, {}}; }
  static CompactionRunOutcome terminal(core::FailureReason reason) { return {Kind::terminal_failure, std::move(reason), {}}; }
  static CompactionRunOutcome cancelled(core::FailureReason reason) { return {Kind::cancelled, std::move(reason), {}}; }
  // Terminal, or cancelled when the task returned a cancellation's text.
  static CompactionRunOutcome ended(core::FailureReason reason);
  static CompactionRunOutcome declined(std::string error) { return {Kind::declined, {}, std::move(error)}; }
  friend bool operator==(const CompactionRunOutcome&, const CompactionRunOutcome&) = default;
};

// What the threshold path asks of a sub-agent as the thing being compacted: one active
// compaction at a time, none inside its suppression window.
class CompactionSubject {
 public:
  virtual ~CompactionSubject() = default;
  // Inside the subject's suppression window.
  virtual bool suppressed() const = 0;
  // False while another compaction is active.
  virtual bool try_claim_active(const core::CompactionId& id) = 0;
  virtual void finish() = 0;
};

class SummaryCompaction {
 public:
  virtual ~SummaryCompaction() = default;
  // The caller holds the turn slot. `trigger` is the threshold admission's two flags; none
  // for the orchestrator's fixed trigger.
  virtual rt::Task<CompactionRunOutcome> run_compaction_with_held_slot(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                      core::CompactionReason reason,
                                                                      std::optional<ThresholdAdmission> trigger) = 0;
  // None: the runner is not a sub-agent with a log of its own.
  virtual std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner& runner) = 0;
  // One compaction of a claimed subject, under the runner's cancellation and shutdown watches.
  virtual rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                            std::shared_ptr<CompactionSubject> subject,
                                                            core::CompactionId id, ThresholdAdmission trigger) = 0;
};

inline constexpr std::string_view kSubagentCompactionUnavailable =
    "a sub-agent compacts only at its own threshold, never under the session's turn slot";
inline constexpr std::string_view kForeignSubject = "the subject is not one this compaction made";

// The main session's runs go through admission with the turn slot held: completed, a terminal
// failure, or declined with the refusal's debug text (suppressed, already active). A runner
// without application state, and a sub-agent asking for a held-slot run, is declined. A
// sub-agent's task runs the compaction on the subject `subagent` made, under the runner's turn
// cancellation and the daemon's shutdown, and answers completed or its terminal failure.
std::shared_ptr<SummaryCompaction> session_summary_compaction();

using state::ConsecutiveCompactionFailureState;
using CompactionFailureSlot = rt::Locked<ConsecutiveCompactionFailureState>;

// Under the slot's lock: records the failure and copies the state out.
ConsecutiveCompactionFailureState record_terminal_compaction_failure(CompactionFailureSlot& slot,
                                                                     core::FailureReason failure);

}  // namespace ow::daemon::agent_loop::post_batch
