// Test stand-ins for the post-batch step: a summary compaction that answers from a script and
// records what it was asked, its sub-agent subject, and a compaction strategy whose admission
// answers as told. Test code only.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "daemon/agent_loop/post_batch/summary_compaction.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"

namespace ow::daemon::agent_loop::post_batch::testing {

class ScriptedSubject final : public CompactionSubject {
 public:
  bool suppressed() const override { return suppressed_window; }
  bool try_claim_active(const core::CompactionId& id) override {
    if (active) return false;
    active = id;
    return true;
  }
  void finish() override {
    active.reset();
    ++finished;
  }

  bool suppressed_window = false;
  std::optional<core::CompactionId> active;
  int finished = 0;
};

// Runs answer with the script's front outcome; an empty script completes.
class ScriptedCompaction final : public SummaryCompaction {
 public:
  rt::Task<CompactionRunOutcome> run_compaction_with_held_slot(std::shared_ptr<turn_runner::TurnRunner>,
                                                              core::CompactionReason reason,
                                                              std::optional<ThresholdAdmission> trigger) override {
    reasons.push_back(reason);
    triggers.push_back(trigger);
    co_return next();
  }
  std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner&) override { return subject; }
  rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner>,
                                                    std::shared_ptr<CompactionSubject> claimed, core::CompactionId id,
                                                    ThresholdAdmission trigger) override {
    task_ids.push_back(id);
    triggers.emplace_back(trigger);
    const auto* scripted = dynamic_cast<const ScriptedSubject*>(claimed.get());
    claimed_while_running.push_back(scripted != nullptr && scripted->active == id);
    co_return next();
  }

  std::size_t runs() const { return triggers.size(); }

  std::deque<CompactionRunOutcome> script;
  std::function<void()> on_run;   // what a run does to the conversation
  std::shared_ptr<ScriptedSubject> subject;
  std::vector<core::CompactionReason> reasons;
  std::vector<std::optional<ThresholdAdmission>> triggers;
  std::vector<core::CompactionId> task_ids;
  std::vector<bool> claimed_while_running;

 private:
  CompactionRunOutcome next() {
    if (on_run) on_run();
    if (script.empty()) return CompactionRunOutcome::completed();
    CompactionRunOutcome outcome = std::move(script.front());
    script.pop_front();
    return outcome;
  }
};

class AnsweringStrategy final : public CompactionStrategy {
 public:
  rt::Task<std::expected<void, TurnError>> check(CompactionAdmissionContext, FallbackUsage*) const override {
    co_return std::expected<void, TurnError>{};
  }
  rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> admission(CompactionAdmissionContext,
                                                                                 FallbackUsage*) const override {
    ++*asked;
    co_return answer;
  }

  std::expected<std::optional<ThresholdAdmission>, TurnError> answer =
      std::optional<ThresholdAdmission>{ThresholdAdmission{true, false}};
  std::shared_ptr<int> asked = std::make_shared<int>(0);
};

}  // namespace ow::daemon::agent_loop::post_batch::testing
