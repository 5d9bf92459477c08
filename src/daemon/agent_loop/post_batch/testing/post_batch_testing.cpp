#include "daemon/agent_loop/post_batch/testing/post_batch_testing.hpp"

namespace ow::daemon::agent_loop::post_batch::testing {

ScriptedSubject::ScriptedSubject() = default;
ScriptedSubject::~ScriptedSubject() = default;

bool ScriptedSubject::suppressed() const { return suppressed_window; }

bool ScriptedSubject::try_claim_active(const core::CompactionId& id) {
  if (active) return false;
  active = id;
  return true;
}

void ScriptedSubject::finish() {
  active.reset();
  ++finished;
}

ScriptedCompaction::ScriptedCompaction() = default;
ScriptedCompaction::~ScriptedCompaction() = default;

rt::Task<CompactionRunOutcome> ScriptedCompaction::run_compaction_with_held_slot(
    std::shared_ptr<turn_runner::TurnRunner>, core::CompactionReason reason, std::optional<ThresholdAdmission> trigger) {
  reasons.push_back(reason);
  triggers.push_back(trigger);
  co_return next();
}

std::shared_ptr<CompactionSubject> ScriptedCompaction::subagent(const turn_runner::TurnRunner&) { return subject; }

rt::Task<CompactionRunOutcome> ScriptedCompaction::run_compaction_task(std::shared_ptr<turn_runner::TurnRunner>,
                                                                      std::shared_ptr<CompactionSubject> claimed,
                                                                      core::CompactionId id,
                                                                      ThresholdAdmission trigger) {
  task_ids.push_back(id);
  triggers.emplace_back(trigger);
  const auto* scripted = dynamic_cast<const ScriptedSubject*>(claimed.get());
  claimed_while_running.push_back(scripted != nullptr && scripted->active == id);
  co_return next();
}

std::size_t ScriptedCompaction::runs() const { return triggers.size(); }

CompactionRunOutcome ScriptedCompaction::next() {
  if (on_run) on_run();
  if (script.empty()) return CompactionRunOutcome::completed();
  CompactionRunOutcome outcome = std::move(script.front());
  script.pop_front();
  return outcome;
}

AnsweringStrategy::AnsweringStrategy()
    : answer(std::optional<ThresholdAdmission>{ThresholdAdmission{true, false}}), asked(std::make_shared<int>(0)) {}
AnsweringStrategy::~AnsweringStrategy() = default;

rt::Task<std::expected<void, TurnError>> AnsweringStrategy::check(CompactionAdmissionContext, FallbackUsage*) const {
  co_return std::expected<void, TurnError>{};
}

rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> AnsweringStrategy::admission(
    CompactionAdmissionContext, FallbackUsage*) const {
  ++*asked;
  co_return answer;
}

}  // namespace ow::daemon::agent_loop::post_batch::testing
