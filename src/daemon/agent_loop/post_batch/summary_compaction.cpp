#include "daemon/agent_loop/post_batch/summary_compaction.hpp"

#include "base/log/log.hpp"
#include "daemon/compaction/orchestrator/admission.hpp"
#include "daemon/compaction/orchestrator/task.hpp"
#include "daemon/compaction/subject.hpp"
#include "daemon/turn_runner/turn_runner.hpp"

namespace ow::daemon::agent_loop::post_batch {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::agent_loop::post_batch";

// The threshold path's view of a sub-agent's compaction subject.
class SubagentSubject final : public CompactionSubject {
 public:
  explicit SubagentSubject(std::shared_ptr<const compaction::CompactionSubject> subject) : subject_(std::move(subject)) {}
  bool suppressed() const override { return subject_->suppressed(); }
  bool try_claim_active(const core::CompactionId& id) override { return subject_->try_claim_active(id); }
  void finish() override { subject_->finish(); }
  const std::shared_ptr<const compaction::CompactionSubject>& subject() const { return subject_; }

 private:
  std::shared_ptr<const compaction::CompactionSubject> subject_;
};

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
      co_return CompactionRunOutcome::ended(std::move(failed->reason));
    const std::string refusal = ran.error().debug();
    OW_LOG_INFO(kTarget, "compaction refused by admission", {"prompt_id", runner->identity.prompt_id.to_string()},
                {"error", refusal});
    co_return CompactionRunOutcome::declined(refusal);
  }
  std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner& runner) override {
    std::shared_ptr<compaction::CompactionSubject> subject = compaction::CompactionSubject::subagent(runner);
    if (!subject) return nullptr;
    return std::make_shared<SubagentSubject>(std::move(subject));
  }
  rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                    std::shared_ptr<CompactionSubject> claimed, core::CompactionId id,
                                                    ThresholdAdmission trigger) override {
    const auto* own = dynamic_cast<const SubagentSubject*>(claimed.get());
    if (!own) co_return CompactionRunOutcome::declined(std::string(kForeignSubject));
    compaction::CompactionTaskInputs inputs;
    inputs.compaction_id = id;
    inputs.reason = core::CompactionReason::threshold;
    inputs.trigger = compaction::CompactionTrigger{trigger.provider_fired, trigger.estimate_fired};
    // A runner without a signal gets one that never fires; its sender lives as long as the task.
    std::pair<rt::watch::Sender<std::uint64_t>, rt::watch::Receiver<std::uint64_t>> idle_cancel =
        rt::watch::channel<std::uint64_t>(0);
    std::pair<rt::watch::Sender<bool>, rt::watch::Receiver<bool>> idle_shutdown = rt::watch::channel<bool>(false);
    rt::watch::Receiver<std::uint64_t> cancel = runner->signals.turn_cancel.value_or(idle_cancel.second);
    rt::watch::Receiver<bool> shutdown = runner->signals.shutdown.value_or(idle_shutdown.second);
    compaction::CompactionOutcome ran = co_await compaction::run_compaction_task(
        std::move(inputs), own->subject(), compaction::CancelWatch(std::move(cancel)), std::move(shutdown));
    if (ran) co_return CompactionRunOutcome::completed();
    co_return CompactionRunOutcome::ended(std::move(ran.error()));
  }
};

}  // namespace

CompactionRunOutcome CompactionRunOutcome::ended(core::FailureReason reason) {
  if (compaction::is_cancellation(reason)) return cancelled(std::move(reason));
  return terminal(std::move(reason));
}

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
