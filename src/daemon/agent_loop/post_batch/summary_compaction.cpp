#include "daemon/agent_loop/post_batch/summary_compaction.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

class UnavailableSummaryCompaction final : public SummaryCompaction {
 public:
  rt::Task<CompactionRunOutcome> run_compaction_with_held_slot(std::shared_ptr<turn_runner::TurnRunner>,
                                                              core::CompactionReason,
                                                              std::optional<ThresholdAdmission>) override {
    co_return CompactionRunOutcome::declined(std::string(kSummaryCompactionUnavailable));
  }
  std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner&) override { return nullptr; }
  rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner>,
                                                    std::shared_ptr<CompactionSubject>, core::CompactionId,
                                                    ThresholdAdmission) override {
    co_return CompactionRunOutcome::declined(std::string(kSummaryCompactionUnavailable));
  }
};

}  // namespace

std::shared_ptr<SummaryCompaction> unavailable_summary_compaction() {
  static const std::shared_ptr<SummaryCompaction> inert = std::make_shared<UnavailableSummaryCompaction>();
  return inert;
}

ConsecutiveCompactionFailureState record_terminal_compaction_failure(CompactionFailureSlot& slot,
                                                                     core::FailureReason failure) {
  return slot.with([&](ConsecutiveCompactionFailureState& state) {
    state.record_terminal_failure(std::move(failure));
    return state;
  });
}

}  // namespace ow::daemon::agent_loop::post_batch
