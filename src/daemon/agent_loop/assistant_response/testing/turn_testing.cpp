#include "daemon/agent_loop/assistant_response/testing/turn_testing.hpp"

namespace ow::daemon::agent_loop::testing {

ResponsePhases::ResponsePhases() : random(std::make_shared<FixedRandom>()) {}
ResponsePhases::~ResponsePhases() = default;

rt::Task<PhaseResult> ResponsePhases::assemble_request(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*) {
  co_return LoopControl{LoopControl::Continue{}};
}
rt::Task<PhaseResult> ResponsePhases::run_pre_model_turn_hooks_and_queue_safe_point(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame) {
  return iteration_preamble::run_pre_model_turn_hooks_and_queue_safe_point(std::move(runner), frame);
}
rt::Task<PhaseResult> ResponsePhases::shape_and_commit_request(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                               TurnLoopFrame*, RequestPreparationContext*) {
  providers::TurnRequest request = providers::testing::user_turn(std::vector<std::string>{prompt});
  request.model = runner->model.model;
  runner->attempt.installed_request = turn_runner::InstalledAttemptRequest{std::move(request), {}};
  co_return LoopControl{LoopControl::Continue{}};
}
rt::Task<PhaseResult> ResponsePhases::finalize_stream_and_assistant_message(
    std::shared_ptr<turn_runner::TurnRunner> runner, TurnLoopFrame* frame, StreamAccumulators* acc) {
  frame->random = random;
  return assistant_response::finalize_stream_and_assistant_message(std::move(runner), frame, acc);
}
rt::Task<PhaseResult> ResponsePhases::execute_tool_batch(std::shared_ptr<turn_runner::TurnRunner>, TurnLoopFrame*,
                                                         FinalizedResponse* response) {
  batches.push_back(*response);
  co_return LoopControl{LoopControl::Return{TurnResult(TurnSuccess{false})}};
}
rt::Task<PhaseResult> ResponsePhases::complete_no_tool_response(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                TurnLoopFrame* frame, FinalizedResponse* response) {
  iterations_at_completion.push_back(frame->retry.iteration);
  return completion::complete_no_tool_response(std::move(runner), frame, response);
}

ScriptedTurnTest::ScriptedTurnTest() = default;
ScriptedTurnTest::~ScriptedTurnTest() = default;

void ScriptedTurnTest::SetUp() {
  AttemptTest::SetUp();
  env_->set("OSTRAWIND_TEST_STALL_BACKOFF_BASE_MS", "1");
  phases_ = std::make_shared<ResponsePhases>();
}
void ScriptedTurnTest::script(std::string_view yaml, std::shared_ptr<turn_runner::TurnRunner> runner) {
  if (!runner) runner = runner_;
  auto provider = providers::TestProvider::make(test_script(yaml), *env_);
  ASSERT_TRUE(provider) << provider.error().display();
  runner->model.provider = *provider;
  config::ProviderConfig entry;
  entry.name = "scripted";
  entry.api_type = config::ApiType::Test;
  serve_from(*runner, std::move(entry), phases_, 10);
}
void ScriptedTurnTest::prompt_in_history(std::string text) {
  core::Message m{core::Message::User{std::move(text), runner_->identity.prompt_id, core::MessageUserKind::human,
                                      base::now_utc()}};
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(m))));
  log_mark_ = on_disk().size();
}
TurnResult ScriptedTurnTest::turn() {
  runner_->identity.prompt_id = core::PromptId::new_v7();
  auto handle = runtime_.spawn(run_with_compaction(runner_, std::make_shared<SessionCompaction>()));
  auto joined = block_on(handle.join());
  drain_events();
  if (!joined) return TurnResult(std::unexpect, TurnError::event_dispatch_failed());
  return std::move(*joined);
}
std::vector<std::string> ScriptedTurnTest::user_texts() const {
  std::vector<std::string> out;
  for (const auto& m : written_by_row())
    if (const auto* u = std::get_if<core::Message::User>(&m.value)) out.push_back(u->content);
  return out;
}

}  // namespace ow::daemon::agent_loop::testing
