// POST /prompt and the turn slot: prompts that leave it free, a busy slot queueing, a client
// that hangs up, the turn task's panics and gate, and the slot's guard, release and busy road.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log/log.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/routes/prompt_route_test_support.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/routes/turn_task.hpp"

namespace ow::daemon::routes {
namespace {

using testing::Answer;
using testing::PromptRouteFixture;
using E = core::DaemonEvent;

TEST_F(PromptRoute, TwoHundredInstantPromptsNeverLeaveTheSlotBusy) {
  for (int i = 0; i < 200; ++i) {
    const Answer answer = post(text("prompt " + std::to_string(i)));
    ASSERT_EQ(answer.status, 202) << i << ": " << answer.body;
    ASSERT_TRUE(slot_freed_within()) << "after prompt " << i;
  }
}

TEST_F(PromptRoute, ABusySlotQueuesThePromptAndTheTurnTakesItIn) {
  ASSERT_EQ(post(text("please hang")).status, 202);
  const Answer busy = post(text("me too"));
  ASSERT_EQ(busy.status, 202) << busy.body;
  const core::PromptAccepted accepted = rl::from_json<core::PromptAccepted>(busy.body);
  ASSERT_TRUE(accepted.queued_item);
  EXPECT_EQ(accepted.queued_item->content, "me too");
  EXPECT_EQ(accepted.queued_item->admission_prompt_id, accepted.prompt_id);
  EXPECT_TRUE(accepted.resolved_references.empty());
  // Queued, not persisted by the route: only the running turn's safe points write it, and a slow
  // turn may not yet have passed its first one, so the log may or may not hold it by now.
  EXPECT_TRUE(slot_busy());
  // The session's cancel counter reaches the running turn, which takes the queued input in as
  // its next prompt.
  app_->session.turn_cancel->send_modify([](std::uint64_t& v) { ++v; });
  for (int i = 0; i < 4000 && log_text().find("\"content\":\"me too\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(log_text().find("\"content\":\"me too\""), std::string::npos);
  ASSERT_TRUE(slot_freed_within());
  EXPECT_EQ(post(text("now")).status, 202);
  EXPECT_TRUE(slot_freed_within());
}

// The server finishes a buffered handler when its client goes: a prompt whose client hung up
// between the slot and the spawn still starts and ends its turn.
TEST_F(PromptRoute, AClientThatLeavesDoesNotStopItsPrompt) {
  hooks_->hold.store(true);
  const std::string body = R"({"content":"left early"})";
  const std::string request = "POST /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + harness_.token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 2000 && !hooks_->held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(hooks_->held.load());
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hooks_->hold.store(false);
  hooks_->release.notify_one();
  for (int i = 0; i < 2000 && line_with(log_lines(), "left early") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(line_with(log_lines(), "left early"), std::string::npos);
  EXPECT_TRUE(slot_freed_within());
}

class TurnTask : public PromptRouteFixture {
 protected:
  // Runs the task over a real runner with `body` as the turn, the slot held as the route holds it.
  void run_task(TurnBody body, bool open_gate = true) {
    app_->session.turn_slot.set(true);
    turn_runner::TurnInvocation invocation{std::nullopt, 0, core::PromptId::new_v7()};
    auto runner = agent_loop::build_main_session_turn(app_, std::move(invocation), std::nullopt);
    ASSERT_TRUE(runner);
    prompt_ = (*runner)->identity.prompt_id;
    harness_.run(run(app_, std::move(*runner), std::move(body), open_gate));
  }
  static rt::Task<void> run(std::shared_ptr<state::AppState> app, std::shared_ptr<turn_runner::TurnRunner> runner,
                            TurnBody body, bool open_gate) {
    auto [open, gate] = rt::oneshot::channel<std::monostate>();
    rt::JoinHandle<void> task = rt::spawn(run_turn_task(app, std::move(runner), std::move(body), std::move(gate)));
    if (open_gate) (void)open.send(std::monostate{});
    else {
      auto unopened = std::move(open);
      (void)unopened;
    }
    (void)co_await task.join();
  }
  core::PromptId prompt_;
};

rt::Task<agent_loop::TurnResult> throw_text(std::shared_ptr<turn_runner::TurnRunner>) {
  throw std::runtime_error("boom");
  co_return agent_loop::turn_succeeded(false);
}
rt::Task<agent_loop::TurnResult> throw_number(std::shared_ptr<turn_runner::TurnRunner>) {
  throw 42;
  co_return agent_loop::turn_succeeded(false);
}

TEST_F(TurnTask, AThrowingTurnIsReportedOnceAndTheNextPromptStarts) {
  struct Row {
    TurnBody body;
    std::string message;
  };
  const Row rows[] = {{throw_text, "turn task panicked: boom"}, {throw_number, "turn task panicked: unknown panic"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    (void)events();
    base::log::Capture logs;
    run_task(row.body);
    const auto errors = only<E::ModelError>(events());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].prompt_id, prompt_);
    const core::ProviderError expected{core::ProviderError::Transport{row.message, core::TransportKind::other, std::nullopt}};
    EXPECT_EQ(errors[0].error.display(), expected.display());
    const auto logged = logs.lines_with_message(row.message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"panic_prompt_id\":\"" + prompt_.to_string() + "\""), std::string::npos) << logged[0];
    EXPECT_FALSE(slot_busy());
    ASSERT_EQ(post(text("after the panic")).status, 202);
    ASSERT_TRUE(slot_freed_within());
  }
}

TEST_F(TurnTask, AGateDroppedUnopenedLeavesTheSlotToItsReservation) {
  bool ran = false;
  run_task(
      [&ran](std::shared_ptr<turn_runner::TurnRunner> runner) {
        ran = true;
        return agent_loop::run_main_session_turn(std::move(runner));
      },
      false);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(slot_busy());
}

TEST(TurnSlotGuard, ExactlyOneOfManyTakersGetsTheSlot) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  std::atomic<int> winners = 0;
  std::vector<std::optional<session_switch::TurnSlotGuard>> guards(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < guards.size(); ++i) {
    threads.emplace_back([&, i] {
      std::optional<session_switch::TurnSlotGuard> taken = session_switch::TurnSlotGuard::try_acquire(app);
      if (!taken) return;
      ++winners;
      guards[i].emplace(std::move(*taken));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(app->session.turn_slot.get());
  EXPECT_FALSE(session_switch::TurnSlotGuard::try_acquire(app));
  guards.clear();
  EXPECT_FALSE(app->session.turn_slot.get()) << "the guard gave the slot back";
  EXPECT_TRUE(session_switch::TurnSlotGuard::try_acquire(app));
}

TEST(TurnSlotGuard, AReleaseHappensOnceAndLeavesTheCallersHandle) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  const long handles = app.use_count();
  app->session.turn_slot.set(true);
  session_switch::release_slot_on_cloned_state(app);
  EXPECT_FALSE(app->session.turn_slot.get());
  EXPECT_EQ(app.use_count(), handles) << "the arbiter kept a handle, or took the caller's";

  // A guard released early must not free the slot again when it goes: by then another holder
  // may have it.
  std::optional<session_switch::TurnSlotGuard> first = session_switch::TurnSlotGuard::try_acquire(app);
  ASSERT_TRUE(first);
  first->release();
  first->release();
  std::optional<session_switch::TurnSlotGuard> second = session_switch::TurnSlotGuard::try_acquire(app);
  ASSERT_TRUE(second);
  first.reset();
  EXPECT_TRUE(app->session.turn_slot.get()) << "the first guard freed the second holder's slot";
  second.reset();
  EXPECT_FALSE(app->session.turn_slot.get());
}

// The release and the busy road against the contract the earlier least forms kept.
TEST(TurnSlotContract, ReleaseFreesAnIdleSlotAndTheBusyRoadLeavesTheSlotToItsHolder) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  const std::vector<std::shared_ptr<const session_switch::TurnSlotArbiter>> arbiters = {std::make_shared<session_switch::SessionTurnSlotArbiter>()};
  for (const auto& arbiter : arbiters) {
    app->session.turn_slot.set(true);
    app->lifecycle.turn_task.set(harness.runtime().spawn(rt::yield_now()));
    arbiter->release_turn_slot_and_arbitrate(app);
    EXPECT_FALSE(app->session.turn_slot.get()) << "nothing waits: the slot is free";
    EXPECT_FALSE(app->lifecycle.turn_task.with([](auto& t) { return t.has_value(); }));
  }
  const std::vector<std::shared_ptr<const BusyTurnRoad>> roads = {std::make_shared<PendingInputQueueRoad>()};
  for (const auto& road : roads) {
    app->session.turn_slot.set(true);
    BusyPrompt prompt{core::PromptId::new_v7(), "queued?", {}, {}};
    auto taken = harness.run(road->take(app, std::move(prompt)));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->queued_item);
    EXPECT_TRUE(app->session.turn_slot.get()) << "the running turn keeps the slot";
  }
}

}  // namespace
}  // namespace ow::daemon::routes
