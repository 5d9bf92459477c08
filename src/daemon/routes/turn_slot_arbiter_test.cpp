// The turn-slot arbiter served in process with real turns of the scripted provider: its seams
// against their inert bodies, one session_idle per idle transition, the turn for input still
// queued at a release, and a prompt queued while the turn it saw busy was already letting go.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/routes/pending_input_turn.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/session_switch/turn_slot_arbiter.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "rt/notify.hpp"

namespace ow::daemon::routes::turn_slot_arbiter_test {
namespace {

using testing::Answer;
using testing::PromptRouteFixture;
using E = core::DaemonEvent;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Holds a finished turn between its last safe point and its release.
struct TurnPause {
  std::atomic<bool> paused{false};
  rt::Notify resume;
};
rt::Task<agent_loop::TurnResult> paused_turn(std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<TurnPause> pause) {
  agent_loop::TurnResult result = co_await agent_loop::run_main_session_turn(std::move(runner));
  pause->paused.store(true);
  co_await pause->resume.wait();
  co_return result;
}
PromptRouteServices pausing(const std::shared_ptr<TurnPause>& pause) {
  PromptRouteServices services = PromptRouteServices::production();
  services.turn = [pause](std::shared_ptr<turn_runner::TurnRunner> runner) { return paused_turn(std::move(runner), pause); };
  return services;
}

rt::Task<void> forever() { co_await rt::sleep(std::chrono::hours(1)); }

// The lost wake-up's order, forced: the prompt has found the slot busy; before it enqueues, the
// held turn lets go and its release finds the queue still empty.
class ReleaseBeforeEnqueue final : public BusyTurnRoad {
 public:
  explicit ReleaseBeforeEnqueue(std::shared_ptr<TurnPause> pause) : pause_(std::move(pause)) {}
  rt::Task<std::expected<core::PromptAccepted, PromptError>> take(std::shared_ptr<state::AppState> app,
                                                                  BusyPrompt prompt) const override {
    pause_->resume.notify_one();
    for (int i = 0; i < 20000; ++i) {
      const bool released = !app->session.turn_slot.get() && !app->lifecycle.turn_task.with([](auto& t) { return t.has_value(); });
      if (released) break;
      co_await rt::sleep(std::chrono::milliseconds(1));
    }
    const PendingInputQueueRoad road;
    co_return co_await road.take(std::move(app), std::move(prompt));
  }

 private:
  std::shared_ptr<TurnPause> pause_;
};

rt::Task<agent_loop::TurnResult> throwing_turn(std::shared_ptr<turn_runner::TurnRunner>) {
  throw std::runtime_error("boom");
  co_return agent_loop::turn_succeeded(false);
}

class Arbiter : public PromptRouteFixture {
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
  std::size_t queued() const {
    return app_->session.pending_turn_input.with([](const auto& q) { return q.items().size(); });
  }
  bool has_turn_task() const { return app_->lifecycle.turn_task.with([](auto& t) { return t.has_value(); }); }
  // The user message of `content` is in the log: the input ran as a turn's prompt.
  bool ran(const std::string& content) const {
    return log_text().find("\"content\":\"" + content + "\"") != std::string::npos;
  }
  // Nothing runs and nothing waits any more. The slot alone is not enough: between a release
  // and the turn it hands the slot to, it reads free for a moment.
  bool settled() const { return !slot_busy() && !has_turn_task() && queued() == 0; }
  std::optional<core::PendingTurnInputItem> queued_item(const Answer& answer) const {
    if (answer.status != 202) return std::nullopt;
    return rl::from_json<core::PromptAccepted>(answer.body).queued_item;
  }
  void clear_queue() {
    app_->session.pending_turn_input.with([](pending_turn_input::PendingTurnInputQueue& q) {
      std::vector<core::PendingTurnInputId> ids;
      for (const auto& entry : q.items()) ids.push_back(entry.id);
      (void)q.commit_drain(ids);
    });
  }
  void enqueue(const std::string& content) {
    app_->session.pending_turn_input.with(
        [&](auto& q) { (void)q.enqueue(core::PromptId::new_v7(), content, {}, {}); });
  }
};

// Each seam decides what its row says; the inert bodies leave the release as if the seam were
// not there. The drain's flags are the state's, its entry point the one installed there.
TEST_F(Arbiter, SeamsAgainstTheirInertBodies) {
  struct Seams {
    bool defer = false;
    bool start_reload = false;
    bool goal_queued = false;
    bool drain_pending = false;
    mutable int drain_notified = 0;
    mutable int reloads_started = 0;
    mutable rt::Runtime* runtime = nullptr;
  };
  struct Reload final : session_switch::QueuedReloadStart {
    const Seams* s;
    std::optional<rt::JoinHandle<void>> start_queued_reload(std::shared_ptr<state::AppState>) const override {
      ++s->reloads_started;
      if (!s->start_reload) return std::nullopt;
      return s->runtime->spawn(forever());
    }
  };
  struct Goal final : session_switch::GoalControlBackstop {
    const Seams* s;
    bool start_if_queued(std::shared_ptr<state::AppState>) const override { return s->goal_queued; }
  };
  struct Drain final : state::NotificationDrainEntry {
    const Seams* s;
    void request_notification_drain(std::shared_ptr<state::AppState>) const override {}
    void notify_turn_released(std::shared_ptr<state::AppState>) const override { ++s->drain_notified; }
  };
  struct Gate final : session_switch::FacetCommitGate {
    const Seams* s;
    bool pass_release(const state::AppState&) const override { return !s->defer; }
  };
  struct Row {
    std::string name;
    Seams seams;
    bool reload_queued = false;
    bool reload_running = false;
    bool input_queued = false;
    bool slot_after = false;
    bool idle = false;
    int reloads_started = 0;
    int drain_notified = 1;
  };
  const std::vector<Row> rows = {
      {"inert: nothing waits, the owed idle goes out", {}, false, false, false, false, true, 0, 1},
      {"a live facet reservation defers the whole release", {.defer = true}, false, false, false, true, false, 0, 0},
      {"inert reload start: nothing starts, the slot stays free, the input waits", {}, true, false, true, false, false, 1, 0},
      {"a started reload holds the slot; the input waits", {.start_reload = true}, true, false, true, true, false, 1, 0},
      {"a running reload arbitrates when it ends", {.start_reload = true}, true, true, false, false, false, 0, 0},
      {"a queued goal operation: its backstop claims the slot", {.goal_queued = true}, false, false, false, false, false, 0, 1},
      {"a requested drain: not idle", {.drain_pending = true}, false, false, false, false, false, 0, 1},
  };
  (void)events();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_switch::ArbiterSeams seams;
    row.seams.runtime = &harness_.runtime();
    auto reload = std::make_shared<Reload>();
    reload->s = &row.seams;
    auto goal = std::make_shared<Goal>();
    goal->s = &row.seams;
    auto drain = std::make_shared<Drain>();
    drain->s = &row.seams;
    auto gate = std::make_shared<Gate>();
    gate->s = &row.seams;
    seams.reload = reload;
    seams.goal_control = goal;
    app_->session.arbitration->notification_drain.set(drain);
    app_->session.arbitration->notification_drain_state.set({.requested = row.seams.drain_pending, .running = false});
    seams.facet_gate = gate;
    const session_switch::SessionTurnSlotArbiter arbiter(std::move(seams));

    const core::PromptId owed = core::PromptId::new_v7();
    app_->session.arbitration->pending_session_idle.set(owed);
    app_->session.turn_slot.set(true);
    app_->lifecycle.turn_task.set(harness_.runtime().spawn(forever()));
    app_->session.reload_queued.set(row.reload_queued);
    if (row.reload_running) app_->session.arbitration->queued_reload_task.set(harness_.runtime().spawn(forever()));
    if (row.input_queued) enqueue("waits");

    arbiter.release_turn_slot_and_arbitrate(app_);

    EXPECT_EQ(slot_busy(), row.slot_after);
    EXPECT_EQ(has_turn_task(), row.seams.defer) << "the finished turn's handle is forgotten unless deferred";
    EXPECT_EQ(row.seams.reloads_started, row.reloads_started);
    EXPECT_EQ(row.seams.drain_notified, row.drain_notified);
    EXPECT_EQ(app_->reload_is_queued(), row.reload_queued) << "a queued reload stays queued";
    EXPECT_EQ(queued(), row.input_queued ? 1u : 0u);
    const auto idles = only<E::SessionIdle>(events());
    ASSERT_EQ(idles.size(), row.idle ? 1u : 0u);
    if (row.idle) {
      EXPECT_EQ(idles[0].prompt_id, owed);
    }

    // Back to a quiet session for the next row.
    app_->session.arbitration->queued_reload_task.with([](auto& t) {
      if (t) t->abort();
      t.reset();
    });
    app_->lifecycle.turn_task.with([](auto& t) {
      if (t) t->abort();
      t.reset();
    });
    clear_queue();
    app_->session.reload_queued.set(false);
    app_->session.turn_slot.set(false);
    app_->session.arbitration->pending_session_idle.set(std::nullopt);
    app_->session.arbitration->notification_drain.set(nullptr);
    app_->session.arbitration->notification_drain_state.set({});
  }
}

// A finished turn owes one session_idle; a turn that leaves input queued owes none until the
// input's own turn ends; once shutdown began, nothing is announced or handed out.
TEST_F(Arbiter, OneSessionIdlePerIdleTransition) {
  (void)events();
  const Answer first = post(text("hello"));
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_TRUE(within([&] { return settled() && ran("hello"); }));
  auto idles = only<E::SessionIdle>(events());
  ASSERT_EQ(idles.size(), 1u);
  EXPECT_EQ(idles[0].prompt_id, rl::from_json<core::PromptAccepted>(first.body).prompt_id);
  // A release with nothing owed announces nothing.
  {
    auto guard = session_switch::TurnSlotGuard::try_acquire(app_);
    ASSERT_TRUE(guard);
  }
  EXPECT_TRUE(only<E::SessionIdle>(events()).empty());

  auto pause = std::make_shared<TurnPause>();
  const Answer held = post(text("held turn"), pausing(pause));
  ASSERT_EQ(held.status, 202);
  ASSERT_TRUE(within([&] { return pause->paused.load(); }));
  const Answer later = post(text("queued after its last safe point"));
  ASSERT_TRUE(queued_item(later)) << later.body;
  pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return settled() && ran("queued after its last safe point"); }));
  const std::vector<E> all = events();
  idles = only<E::SessionIdle>(all);
  ASSERT_EQ(idles.size(), 1u) << "none for the held turn, one for the input's turn";
  const auto drained = only<E::PendingTurnInputDrained>(all);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(idles[0].prompt_id, drained[0].final_prompt_id);

  // Arbitration closed at shutdown: the turn runs, its release frees the slot, nothing more.
  EXPECT_FALSE(session_switch::SessionTurnSlotArbiter::take_queued_reload_for_shutdown(app_));
  ASSERT_EQ(post(text("after the close")).status, 202);
  ASSERT_TRUE(within([&] { return settled() && ran("after the close"); }));
  EXPECT_TRUE(only<E::SessionIdle>(events()).empty());
}

TEST_F(Arbiter, NothingIsHandedOutOnceTheShutdownWatchFired) {
  enqueue("never runs");
  app_->session.turn_slot.set(true);
  app_->session.reload_queued.set(true);
  app_->session.arbitration->pending_session_idle.set(core::PromptId::new_v7());
  (void)events();
  harness_.signal_shutdown();
  session_switch::release_turn_slot_and_arbitrate(app_);
  EXPECT_FALSE(slot_busy());
  EXPECT_FALSE(app_->reload_is_queued()) << "shutdown clears a queued reload";
  EXPECT_FALSE(has_turn_task());
  EXPECT_EQ(queued(), 1u);
  EXPECT_TRUE(only<E::SessionIdle>(events()).empty());
}

// The turn holds the slot after its last safe point; a prompt that comes meanwhile is queued
// and must still run. The rounds take turns: the prompt queued in the pause, then the turn let
// go; the turn let go at the same moment the prompt is sent (whichever wins, the input runs);
// and the turn let go after the prompt saw the slot busy but before it enqueued, so the
// release found nothing to start.
TEST_F(Arbiter, APromptQueuedAsTheTurnLetsGoStillRuns) {
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto pause = std::make_shared<TurnPause>();
    ASSERT_EQ(post(text("turn " + std::to_string(i)), pausing(pause)).status, 202);
    ASSERT_TRUE(within([&] { return pause->paused.load(); }));
    const std::string late = "late " + std::to_string(i);
    Answer answer;
    if (i % 3 == 0) {
      answer = post(text(late));
      EXPECT_TRUE(queued_item(answer)) << answer.body;
      pause->resume.notify_one();
    } else if (i % 3 == 1) {
      std::thread resume([&] { pause->resume.notify_one(); });
      answer = post(text(late));
      resume.join();
    } else {
      PromptRouteServices services = PromptRouteServices::production();
      services.busy = std::make_shared<ReleaseBeforeEnqueue>(pause);
      answer = post(text(late), std::move(services));
      EXPECT_TRUE(queued_item(answer)) << answer.body;
    }
    ASSERT_EQ(answer.status, 202) << answer.body;
    ASSERT_TRUE(within([&] { return ran(late) && settled(); })) << "queued: " << queued() << ", slot busy: " << slot_busy();
  }
}

TEST_F(Arbiter, PendingInputTurnEndings) {
  struct Row {
    std::string name;
    bool queued;
    TurnBody body;
    std::string log;
    std::string model_error;   // empty: none
  };
  const TurnBody production = [](std::shared_ptr<turn_runner::TurnRunner> r) {
    return agent_loop::run_main_session_turn(std::move(r));
  };
  const TurnBody throws = throwing_turn;
  const std::vector<Row> rows = {
      {"the queue was emptied before the drain", false, production,
       "pending turn input drain returned None; queue already empty or ref resolution failed with discard", ""},
      {"the turn throws", true, throws, "pending turn input turn panicked: boom", "pending turn input turn panicked: boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.queued) enqueue("drained first");
    (void)events();
    base::log::Capture logs;
    app_->session.turn_slot.set(true);
    const core::PromptId prompt_id = core::PromptId::new_v7();
    auto runner = agent_loop::build_main_session_turn(app_, turn_runner::TurnInvocation{std::nullopt, 0, prompt_id}, std::nullopt);
    ASSERT_TRUE(runner);
    harness_.run(pending_turn_input_turn_task(app_, std::move(*runner), prompt_id, app_->events.event_sender, row.body));
    EXPECT_EQ(logs.lines_with_message(row.log).size(), 1u);
    const auto errors = only<E::ModelError>(events());
    if (row.model_error.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].prompt_id, prompt_id);
      const core::ProviderError expected{
          core::ProviderError::Transport{row.model_error, core::TransportKind::other, std::nullopt}};
      EXPECT_EQ(errors[0].error.display(), expected.display());
    }
    EXPECT_FALSE(slot_busy()) << "always released";
    EXPECT_EQ(queued(), 0u);
  }
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Clients post and take back prompts at once over real connections while turns start and
// end. Every accepted prompt ran as (part of) a turn's prompt unless a dequeue took it back,
// and in the end nothing runs or waits.
TEST_F(Arbiter, ConcurrentPromptsDequeuesAndTurnEnds) {
  if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
    OW_SKIP_WITHOUT_PEER(false, "curl");
  }
  const std::string base = "curl -s --http1.1 -H 'Authorization: Bearer " + harness_.token() + "' -w '\\n%{http_code}' ";
  const std::string url = "http://127.0.0.1:" + std::to_string(harness_.port());
  constexpr int kClients = 4;
  constexpr int kPrompts = 12;
  std::vector<std::vector<std::string>> accepted(kClients);
  std::vector<std::string> dequeued_bodies;
  std::mutex dequeued_lock;
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPrompts; ++i) {
        const std::string marker = "<p" + std::to_string(c) + "-" + std::to_string(i) + ">";
        const std::string out = shell(base + "-H 'Content-Type: application/json' -d '{\"content\":\"" + marker + "\"}' " +
                                      url + "/prompt");
        if (out.ends_with("\n202")) accepted[c].push_back(out.substr(0, out.size() - 4));
        if (i % 3 == 2) {
          const std::string taken = shell(base + "-X DELETE " + url + "/turn/input/newest");
          if (taken.ends_with("\n200")) {
            std::lock_guard lock(dequeued_lock);
            dequeued_bodies.push_back(taken.substr(0, taken.size() - 4));
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(within([&] { return settled(); }, 60s)) << "queued: " << queued() << ", slot busy: " << slot_busy();

  std::set<std::string> taken_back;
  for (const std::string& body : dequeued_bodies) {
    const auto snapshot = rl::from_json<core::PendingTurnInputSnapshot>(body);
    ASSERT_TRUE(snapshot.dequeued_item);
    taken_back.insert(snapshot.dequeued_item->content);
  }
  const std::string log = log_text();
  std::size_t total = 0;
  for (int c = 0; c < kClients; ++c) {
    for (const std::string& body : accepted[c]) {
      ++total;
      const core::PromptAccepted a = rl::from_json<core::PromptAccepted>(body);
      if (!a.queued_item) continue;   // it started its own turn
      const std::string& content = a.queued_item->content;
      const bool ran = log.find(content) != std::string::npos;
      EXPECT_NE(ran, taken_back.contains(content)) << content << " ran: " << ran;
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kClients * kPrompts)) << "every prompt was accepted";
  EXPECT_FALSE(slot_busy());
}

TEST(SessionIdleEmission, AClosedChannelCostsTheEventAndAWarning) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  app->events.event_input_close.close();
  base::log::Capture logs;
  app->session.turn_slot.set(true);
  app->session.arbitration->pending_session_idle.set(core::PromptId::new_v7());
  session_switch::release_turn_slot_and_arbitrate(app);
  EXPECT_FALSE(app->session.turn_slot.get());
  EXPECT_EQ(logs.lines_with_message("failed to emit session idle event because dispatch channel is closed").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::routes::turn_slot_arbiter_test
