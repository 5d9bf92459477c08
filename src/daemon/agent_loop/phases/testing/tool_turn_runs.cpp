// The fixture's turns: preparing, starting and cancelling one, and reading what it left. Apart
// from the set-up in tool_turn_testing.cpp, since together they were one heavy file.
#include "daemon/agent_loop/phases/testing/tool_turn_testing.hpp"

#include "daemon/agent_loop/phases/session_iteration_phases.hpp"
#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "daemon/agent_loop/turn_runner_impl/history_persistence.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::daemon::agent_loop::phases::testing {

void ToolTurnTest::prepare_turn(std::string_view yaml, std::string prompt) {
  prompt_ = core::PromptId::new_v7();
  runner_ = main_runner();
  runner_->identity.project_dir = tmp_.path();
  runner_->identity.max_tool_turns = 10;
  runner_->session.config = config_;
  runner_->session.phases = session_iteration_phases();
  runner_->model.model.name = "m-1";
  runner_->model.model.provider_name = "m-1";
  runner_->model.model.provider = "scripted";
  auto provider = providers::TestProvider::make(provider_script(yaml));
  ASSERT_TRUE(provider) << provider.error().display();
  provider_ = *provider;
  runner_->model.provider = provider_;
  cancel_ = std::make_shared<rt::watch::Sender<std::uint64_t>>(rt::watch::channel<std::uint64_t>(0).first);
  runner_->signals.turn_cancel.emplace(cancel_->subscribe());
  rt::watch::Receiver<bool> shutdown = app_->events.shutdown_receiver;
  shutdown.mark_unchanged();
  runner_->signals.shutdown = std::move(shutdown);
  core::Message user{core::Message::User{std::move(prompt), prompt_, core::MessageUserKind::human, base::now_utc()}};
  ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(user))));
}

rt::JoinHandle<TurnResult> ToolTurnTest::start_turn() {
  return runtime_.spawn(run_with_compaction(runner_, std::make_shared<FailClosedCompaction>()));
}

void ToolTurnTest::cancel_now() { cancel_->send_modify([](std::uint64_t& v) { ++v; }); }

std::vector<core::DaemonEvent> ToolTurnTest::drain_events() {
  std::vector<core::DaemonEvent> all;
  while (auto e = next_event()) all.push_back(std::move(*e));
  return all;
}

std::vector<core::ToolResult> ToolTurnTest::logged_results() const {
  std::vector<core::ToolResult> all;
  for (const auto& m : on_disk())
    if (const auto* r = std::get_if<core::Message::ToolResult>(&m.value))
      all.insert(all.end(), r->results.begin(), r->results.end());
  return all;
}

}  // namespace ow::daemon::agent_loop::phases::testing
