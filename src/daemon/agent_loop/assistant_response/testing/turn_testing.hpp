// Test code only: whole turns through the iteration loop with the real phases of this module
// (preamble, finalization, completion) around the real provider attempt and stream reading,
// against the scripted test provider. Request assembly installs a one-line user turn; a tool
// batch ends the turn (its driver is not part of these phases). The bodies are in
// turn_testing.cpp.
#pragma once

#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "daemon/agent_loop/assistant_response/testing/response_testing.hpp"
#include "daemon/agent_loop/assistant_response/testing/turn_script.hpp"
#include "daemon/agent_loop/stream_attempt/testing/attempt_phases.hpp"
#include "daemon/agent_loop/stream_attempt/testing/attempt_testing.hpp"
#include "daemon/agent_loop/stream_attempt/stream_attempt.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "providers/test/test_provider.hpp"
#include "providers/testing/harness.hpp"

namespace ow::daemon::agent_loop::testing {

class ResponsePhases final : public RealAttemptPhases {
 public:
  ResponsePhases();
  ~ResponsePhases() override;

  rt::Task<PhaseResult> assemble_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) override;
  rt::Task<PhaseResult> run_pre_model_turn_hooks_and_queue_safe_point(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                      TurnLoopFrame* frame) override;
  rt::Task<PhaseResult> shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame*,
                                                 RequestPreparationContext*) override;
  rt::Task<PhaseResult> finalize_stream_and_assistant_message(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                              TurnLoopFrame* frame, StreamAccumulators* acc) override;
  rt::Task<PhaseResult> execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                           FinalizedResponse* response) override;
  rt::Task<PhaseResult> complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame,
                                                  FinalizedResponse* response) override;

  std::string prompt = "hi";
  std::shared_ptr<TurnRandom> random;
  std::vector<FinalizedResponse> batches;
  std::vector<std::uint64_t> iterations_at_completion;
};

class ScriptedTurnTest : public AttemptTest {
 protected:
  ScriptedTurnTest();
  ~ScriptedTurnTest() override;
  void SetUp() override;
  // The runner answered by the scripted provider under the name "scripted".
  void script(std::string_view yaml, std::shared_ptr<turn_runner::TurnRunner> runner = nullptr);
  // The user's prompt as the session history holds it before the turn.
  void prompt_in_history(std::string text);
  TurnResult turn();
  template <class K>
  std::vector<K> seen_of() const {
    std::vector<K> out;
    for (const auto& e : seen_)
      if (const K* k = e.get_if<K>()) out.push_back(*k);
    return out;
  }
  std::vector<std::string> user_texts() const;

  std::shared_ptr<ResponsePhases> phases_;
};

}  // namespace ow::daemon::agent_loop::testing
