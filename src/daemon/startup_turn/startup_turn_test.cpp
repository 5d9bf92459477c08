// The start-up prompt's turn over a real application state with the scripted provider: its
// answer and user message, the slot it refuses to take, a result nobody waits for, the
// outcome texts, and prompt input queued during the turn running next.
#include "daemon/startup_turn/startup_turn.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::startup_turn {
namespace {

using agent_loop::TurnError;
using agent_loop::TurnResult;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

const routes::TurnBody kProduction = [](std::shared_ptr<turn_runner::TurnRunner> runner) {
  return agent_loop::run_main_session_turn(std::move(runner));
};

class StartupTurn : public routes::testing::PromptRouteFixture {
 protected:
  template <class F>
  bool within(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::expected<void, std::string> run(std::string prompt, routes::TurnBody body = kProduction) {
    return harness_.run(run_startup_prompt(app_, std::move(prompt), std::move(body)));
  }
  bool has_turn_task() const { return app_->lifecycle.turn_task.with([](auto& t) { return t.has_value(); }); }
  std::size_t queued() const {
    return app_->session.pending_turn_input.with([](const auto& q) { return q.items().size(); });
  }
};

TEST_F(StartupTurn, ThePromptRunsAsATurnAndTheSlotIsFreeAfterwards) {
  auto ran = run("first words");
  ASSERT_TRUE(ran.has_value()) << ran.error();
  const std::string log = log_text();
  EXPECT_NE(log.find(R"("content":"first words")"), std::string::npos) << log;
  EXPECT_NE(log.find("done"), std::string::npos) << log;
  EXPECT_FALSE(slot_busy());
  EXPECT_TRUE(app_->session.prompt_usage_evidence.load()) << "a session started with a prompt is kept";
}

TEST_F(StartupTurn, AnActiveSlotFailsAndReleasesNothing) {
  app_->session.turn_slot.set(true);
  auto ran = run("never runs");
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "startup prompt found an active turn");
  EXPECT_TRUE(slot_busy()) << "the slot belongs to whoever marked it";
  EXPECT_EQ(log_text().find("never runs"), std::string::npos);
  EXPECT_FALSE(has_turn_task());
  app_->session.turn_slot.set(false);
}

TEST_F(StartupTurn, AResultNobodyWaitsForStillReleasesTheSlot) {
  app_->session.turn_slot.set(true);
  auto runner = agent_loop::build_main_session_turn(
      app_, turn_runner::TurnInvocation{std::nullopt, 0, core::PromptId::new_v7()}, std::nullopt);
  ASSERT_TRUE(runner);
  auto [reply, outcome] = rt::oneshot::channel<TurnResult>();
  { auto dropped = std::move(outcome); }
  const routes::TurnBody body = [](std::shared_ptr<turn_runner::TurnRunner>) -> rt::Task<TurnResult> {
    co_return agent_loop::turn_succeeded(false);
  };
  harness_.run(startup_turn_task(std::move(*runner), app_, std::move(reply), body));
  EXPECT_FALSE(slot_busy());
}

rt::Task<TurnResult> ends_with(TurnResult result) { co_return result; }
rt::Task<TurnResult> throws() {
  throw std::runtime_error("boom");
  co_return agent_loop::turn_succeeded(false);
}

TEST_F(StartupTurn, EachEndingOfTheTurnHasItsText) {
  struct Row {
    std::string name;
    routes::TurnBody body;
    std::string error;   // empty: start-up goes on
  };
  const std::vector<Row> rows = {
      {"completed", [](auto) { return ends_with(agent_loop::turn_succeeded(false)); }, ""},
      {"provider", [](auto) {
         return ends_with(TurnResult(std::unexpect, TurnError::provider(core::ProviderError{
                                                        core::ProviderError::Transport{"reset", core::TransportKind::other,
                                                                                       std::nullopt}})));
       },
       "startup prompt provider error: "},
      {"dispatch", [](auto) { return ends_with(TurnResult(std::unexpect, TurnError::event_dispatch_failed())); },
       "startup prompt dispatch channel closed"},
      {"shutdown", [](auto) { return ends_with(TurnResult(std::unexpect, TurnError::shutdown())); },
       "startup prompt interrupted by daemon shutdown"},
      {"harness", [](auto) {
         return ends_with(TurnResult(std::unexpect, TurnError::harness_exhausted(agent_loop::HarnessExhaustionReason{
                                                        agent_loop::HarnessExhaustionReason::EmptyResponse{3}})));
       },
       "startup prompt harness exhausted: "},
      {"throws", [](auto) { return throws(); }, "startup prompt task result channel closed: channel closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ran = run("ending " + row.name, row.body);
    if (row.error.empty()) {
      EXPECT_TRUE(ran.has_value()) << ran.error();
    } else {
      ASSERT_FALSE(ran.has_value());
      EXPECT_TRUE(ran.error().starts_with(row.error)) << ran.error();
    }
    EXPECT_FALSE(slot_busy()) << "released once, by the task";
    EXPECT_NE(log_text().find("ending " + row.name), std::string::npos) << "the prompt was persisted first";
  }
}

TEST_F(StartupTurn, AModelErrorOfTheTurnFailsStartUp) {
  const routes::TurnBody body = [this](std::shared_ptr<turn_runner::TurnRunner> runner) -> rt::Task<TurnResult> {
    core::DaemonEvent event(core::DaemonEvent::ModelError{
        runner->identity.prompt_id,
        core::ProviderError{core::ProviderError::Transport{"scripted refusal", core::TransportKind::other, std::nullopt}},
        std::nullopt});
    (void)co_await app_->events.event_sender.send(std::move(event));
    co_return agent_loop::turn_succeeded(false);   // as a main-session turn ends after one
  };
  auto ran = run("refused", body);
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(ran.error().starts_with("startup prompt provider error: ")) << ran.error();
  EXPECT_NE(ran.error().find("scripted refusal"), std::string::npos) << ran.error();
}

TEST_F(StartupTurn, InputQueuedDuringTheTurnRunsNextAfterTheRelease) {
  const routes::TurnBody body = [this](std::shared_ptr<turn_runner::TurnRunner> runner) -> rt::Task<TurnResult> {
    // What POST /prompt does with a prompt while the slot is busy.
    app_->session.pending_turn_input.with(
        [](auto& q) { (void)q.enqueue(core::PromptId::new_v7(), "queued meanwhile", {}, {}); });
    co_return co_await agent_loop::run_main_session_turn(std::move(runner));
  };
  auto ran = run("the start-up prompt", body);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(within([&] {
    return log_text().find(R"("content":"queued meanwhile")") != std::string::npos && !slot_busy() && queued() == 0;
  })) << log_text();
  const std::string log = log_text();
  EXPECT_LT(log.find("the start-up prompt"), log.find("queued meanwhile"));
}

}  // namespace
}  // namespace ow::daemon::startup_turn
