#include "daemon/agent_loop/post_batch/summary_compaction.hpp"

#include "base/log/log.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::post_batch";

class SessionSummaryCompaction final : public SummaryCompaction {
 public:
  rt::Task<CompactionRunOutcome> run_compaction_with_held_slot(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              core::CompactionReason reason,
                                                              std::optional<ThresholdAdmission> trigger) override {
    std::shared_ptr<state::AppState> app = runner->session.app;
    if (!runner->is_main_session() || !app)
      co_return CompactionRunOutcome::declined(std::string(kSubagentCompactionUnavailable));
    compaction::CompactionTrigger flags;
    if (trigger) flags = compaction::CompactionTrigger{trigger->provider_fired, trigger->estimate_fired};
    const std::optional<std::string> no_note;
    auto ran = co_await compaction::run_compaction_with_held_slot_and_trigger(std::move(app), no_note, flags, reason);
    if (ran) co_return CompactionRunOutcome::completed();
    using E = compaction::CompactionAdmissionError;
    if (auto* failed = std::get_if<E::TerminalFailure>(&ran.error().v))
      co_return CompactionRunOutcome::terminal(std::move(failed->reason));
    const std::string refusal = ran.error().debug();
    OW_LOG_INFO(kTarget, "compaction refused by admission", {"prompt_id", runner->identity.prompt_id.to_string()},
                {"error", refusal});
    co_return CompactionRunOutcome::declined(refusal);
  }
  std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner&) override { return nullptr; }
  rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner>,
                                                    std::shared_ptr<CompactionSubject>, core::CompactionId,
                                                    ThresholdAdmission) override {
    co_return CompactionRunOutcome::declined(std::string(kSubagentCompactionUnavailable));
  }
};

}  // namespace

std::shared_ptr<SummaryCompaction> session_summary_compaction() {
  static const std::shared_ptr<SummaryCompaction> session = std::make_shared<SessionSummaryCompaction>();
  return session;
}

ConsecutiveCompactionFailureState record_terminal_compaction_failure(CompactionFailureSlot& slot,
                                                                     core::FailureReason failure) {
  return slot.with([&](ConsecutiveCompactionFailureState& state) {
    state.record_terminal_failure(std::move(failure));
    return state;
  });
}

}  // namespace ow::daemon::agent_loop::post_batch
