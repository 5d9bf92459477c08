// Test stand-ins for the post-batch step: a summary compaction that answers from a script and
// records what it was asked, its sub-agent subject, and a compaction strategy whose admission
// answers as told. Test code only; the bodies are in post_batch_testing.cpp, compiled once for
// every test that uses them.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/agent_loop/post_batch/summary_compaction.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"

namespace ow::daemon::agent_loop::post_batch::testing {

class ScriptedSubject final : public CompactionSubject {
 public:
  ScriptedSubject();
  ~ScriptedSubject() override;

  bool suppressed() const override;
  bool try_claim_active(const core::CompactionId& id) override;
  void finish() override;

  bool suppressed_window = false;
  std::optional<core::CompactionId> active;
  int finished = 0;
};

// Runs answer with the script's front outcome; an empty script completes.
class ScriptedCompaction final : public SummaryCompaction {
 public:
  ScriptedCompaction();
  ~ScriptedCompaction() override;

  rt::Task<CompactionRunOutcome> run_compaction_with_held_slot(std::shared_ptr<turn_runner::TurnRunner>,
                                                              core::CompactionReason reason,
                                                              std::optional<ThresholdAdmission> trigger) override;
  std::shared_ptr<CompactionSubject> subagent(const turn_runner::TurnRunner&) override;
  rt::Task<CompactionRunOutcome> run_compaction_task(std::shared_ptr<turn_runner::TurnRunner>,
                                                    std::shared_ptr<CompactionSubject> claimed, core::CompactionId id,
                                                    ThresholdAdmission trigger) override;

  std::size_t runs() const;

  std::deque<CompactionRunOutcome> script;
  std::function<void()> on_run;   // what a run does to the conversation
  std::shared_ptr<ScriptedSubject> subject;
  std::vector<core::CompactionReason> reasons;
  std::vector<std::optional<ThresholdAdmission>> triggers;
  std::vector<core::CompactionId> task_ids;
  std::vector<bool> claimed_while_running;

 private:
  CompactionRunOutcome next();
};

// Admits with {true, false} until told otherwise; counts the admissions asked.
class AnsweringStrategy final : public CompactionStrategy {
 public:
  AnsweringStrategy();
  ~AnsweringStrategy() override;

  rt::Task<std::expected<void, TurnError>> check(CompactionAdmissionContext, FallbackUsage*) const override;
  rt::Task<std::expected<std::optional<ThresholdAdmission>, TurnError>> admission(CompactionAdmissionContext,
                                                                                 FallbackUsage*) const override;

  std::expected<std::optional<ThresholdAdmission>, TurnError> answer;
  std::shared_ptr<int> asked;
};

}  // namespace ow::daemon::agent_loop::post_batch::testing
