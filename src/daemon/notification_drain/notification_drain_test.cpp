// The notification drain served in process with real turns of the scripted provider, the job
// registry's delivery and the drain scheduler as start-up wires them: a job that ends while the
// session is idle starts a turn of its own; what stops an attempt and what does not; the commit
// of a snapshot that changed meanwhile; a drain turn and user input waiting for each other; the
// switch's routes over curl; and enqueues, drains and releases racing on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/notification_drain/notification_drain.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/session_switch/turn_slot.hpp"
#include "daemon/serve/background_tasks.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "rt/notify.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::notification_drain {
namespace {

using routes::testing::Answer;
using routes::testing::PromptRouteFixture;
using routes::testing::failed_hook;
using routes::testing::hook;
using E = core::DaemonEvent;
namespace sr = session_resume;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

// Holds a turn after it ran, until the test lets it end.
struct TurnPause {
  std::atomic<int> paused{0};
  rt::Notify resume;
};
rt::Task<agent_loop::TurnResult> paused_turn(std::shared_ptr<turn_runner::TurnRunner> runner, std::shared_ptr<TurnPause> pause) {
  agent_loop::TurnResult result = co_await agent_loop::run_main_session_turn(std::move(runner));
  pause->paused.fetch_add(1);
  co_await pause->resume.wait();
  co_return result;
}
routes::TurnBody pausing(const std::shared_ptr<TurnPause>& pause) {
  return [pause](std::shared_ptr<turn_runner::TurnRunner> runner) { return paused_turn(std::move(runner), pause); };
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

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// A route that needs the session quiet: it takes the slot if it is free and gives it back.
rt::Task<bool> take_and_give_back_the_slot(std::shared_ptr<state::AppState> app) {
  auto guard = session_switch::TurnSlotGuard::try_acquire(app);
  co_await rt::yield_now();
  co_return guard.has_value();
}

rt::Task<void> request_on_the_runtime(std::shared_ptr<state::AppState> app) {
  request_notification_drain(app);
  co_return;
}

// The indexes of the lines that hold `needle`.
std::vector<std::size_t> lines_with(const std::vector<std::string>& lines, std::string_view needle) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) out.push_back(i);
  return out;
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class NotificationDrain : public PromptRouteFixture {
 protected:
  NotificationDrain() {
    // Wired as start-up wires it: the state's sender and the registry's delivery share one channel.
    auto [requests, received] = rt::mpsc::unbounded_channel<std::monostate>();
    app_->lifecycle.notification_drain_sender.set(requests);
    install_main_session_notifications(app_, std::move(requests));
    scheduler_ = harness_.runtime().spawn(
        serve::notification_drain_scheduler(app_, app_->events.shutdown_sender->subscribe(), std::move(received)),
        "notification-drain-scheduler");
  }
  ~NotificationDrain() override {
    if (scheduler_) scheduler_->abort();
  }

  template <class F>
  static bool within(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return done();
  }

  // A job of the main session ends: its completion goes through the registry and the delivery.
  void job_finished(const std::string& handle) {
    harness_.run(app_->services.job_registry->enqueue_job_completion_notification(handle, 0, "done\n", 5, std::nullopt,
                                                                                  app_->events.event_sender));
  }
  // Queued and persisted without announcing it or asking for a drain.
  core::NotificationId queue_quietly(const std::string& summary) {
    core::Notification n;
    n.id = core::NotificationId::new_v7();
    n.source = "job_q";
    n.summary = summary;
    n.timestamp = base::now_utc();
    EXPECT_TRUE(sr::enqueue_and_persist_sync(session_dir(), *app_->resume.notification_queue, {n, std::nullopt}));
    return n.id;
  }
  std::size_t queued() const { return app_->resume.notification_queue->snapshot().size(); }
  std::string sibling() const {
    return session_history::testing::slurp(sr::notifications_sibling_path(session_dir()));
  }
  state::NotificationDrainState flags() const { return app_->session.arbitration->notification_drain_state.get(); }
  bool has_turn_task() const { return app_->lifecycle.turn_task.with([](auto& t) { return t.has_value(); }); }
  std::size_t pending_input() const {
    return app_->session.pending_turn_input.with([](const auto& q) { return q.items().size(); });
  }
  // Nothing runs, waits or is about to be attempted.
  bool settled() const {
    const state::NotificationDrainState f = flags();
    return !slot_busy() && !has_turn_task() && !f.requested && !f.running && pending_input() == 0;
  }
  std::size_t drain_turns() const { return count_of(log_text(), "\"slug\":\"notification_drain\""); }
  // The notification messages of the history that hold `text`.
  std::size_t batches_holding(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : log_lines())
      n += line.find("\"type\":\"notification\"") != std::string::npos && line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // A route's use of the slot and its release, on the runtime as routes run.
  void release_slot() { EXPECT_TRUE(harness_.run(take_and_give_back_the_slot(app_))); }
  // As the scheduler and the switch's route ask, on the runtime.
  void request_drain() { harness_.run(request_on_the_runtime(app_)); }
  void post_switch(const std::string& body, const std::string& headers = "-H 'Content-Type: application/json' ") {
    last_status_ = curl("-X POST " + headers + "-d '" + body + "' ", "/notification-autodrain");
  }
  // The body, then the status on its own line.
  std::string curl(const std::string& args, const std::string& path) {
    return shell("curl -s --http1.1 -H 'Authorization: Bearer " + harness_.token() + "' -w '\\n%{http_code}' " + args +
                 "http://127.0.0.1:" + std::to_string(harness_.port()) + path);
  }

  std::optional<rt::JoinHandle<void>> scheduler_;
  std::string last_status_;
};

TEST_F(NotificationDrain, AJobThatEndsWhileIdleStartsATurnOfItsOwn) {
  ASSERT_EQ(post(text("hello")).status, 202);
  ASSERT_TRUE(within([&] { return settled(); }));
  (void)events();

  job_finished("job_7");
  ASSERT_TRUE(within([&] { return drain_turns() == 1 && settled() && log_text().find("\"done\"") != std::string::npos; }));
  const std::vector<std::string> lines = log_lines();
  const auto reminders = lines_with(lines, "\"slug\":\"notification_drain\"");
  const auto batches = lines_with(lines, "\"type\":\"notification\"");
  ASSERT_EQ(reminders.size(), 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], reminders[0] + 1) << "the reminder, then the notifications";
  EXPECT_NE(lines[reminders[0]].find("\"Notification Drain\""), std::string::npos) << lines[reminders[0]];
  EXPECT_NE(lines[reminders[0]].find(std::string(kDrainReminderBody)), std::string::npos) << lines[reminders[0]];
  EXPECT_NE(lines[batches[0]].find("job job_7 completed (exit 0)"), std::string::npos) << lines[batches[0]];
  EXPECT_GT(lines_with(lines, "\"done\"").back(), batches[0]) << "then the turn";
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(sibling(), "[]");

  const std::vector<E> all = events();
  std::vector<std::string> kinds;
  for (const E& e : all) {
    if (e.get_if<E::NotificationQueued>()) kinds.push_back("queued");
    if (e.get_if<E::NotificationsDrained>()) kinds.push_back("drained");
    if (e.get_if<E::SessionIdle>()) kinds.push_back("idle");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"queued", "drained", "idle"}));
  EXPECT_EQ(only<E::NotificationsDrained>(all).at(0).count, 1u);

  // The hooks saw the batch under the drain turn's prompt, which the idle event names.
  ASSERT_EQ(hooks_->count("notification"), 1);
  boost::json::object input;
  for (const boost::json::value& v : hooks_->inputs.get())
    if (v.as_object().contains("notification_ids")) input = v.as_object();
  EXPECT_EQ(input.at("count").to_number<std::int64_t>(), 1);
  EXPECT_EQ(input.at("session_id").as_string(), app_->session_id().as_str());
  const core::Notification delivered = only<E::NotificationQueued>(all).at(0).notification;
  EXPECT_EQ(input.at("notification_ids").as_array().at(0).as_string(), delivered.id.to_string());
  EXPECT_EQ(input.at("prompt_id").as_string(), only<E::SessionIdle>(all).at(0).prompt_id.to_string());
}

// An attempt's way through the switch, the queue and the hooks. Only a suppression (also after
// a hook that failed) stops a drain; a failing or blocking hook is logged and lets it through.
// A declined attempt still announces the idle session.
TEST_F(NotificationDrain, WhatStopsAnAttemptAndWhatDoesNot) {
  struct Row {
    std::string name;
    bool switch_on = true;
    bool queue_one = true;
    std::vector<hooks::TypedHookRun> hooks;
    bool drains = true;
    std::vector<std::string> warnings;
  };
  const std::string error = "notification hook returned Error; treating as Allowed (fail-open)";
  const std::string aggregate = "notification hook aggregation returned Error; treating as Allowed (fail-open)";
  const std::vector<Row> rows = {
      {"no hooks", true, true, {}, true, {}},
      {"the switch is off", false, true, {}, false, {}},
      {"nothing is queued", true, false, {}, false, {}},
      {"a hook suppresses", true, true, {hook("quiet", {{"outcome", "suppress"}, {"reason", "later"}})}, false, {}},
      {"a failed hook, then one that suppresses", true, true, {failed_hook("flaky"), hook("quiet", {{"outcome", "suppress"}})},
       false, {error}},
      {"a hook fails", true, true, {failed_hook("flaky")}, true, {error, aggregate}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hooks_->answer("notification", row.hooks);
    app_->session.notification_autodrain.store(row.switch_on);
    if (row.queue_one) queue_quietly("job q finished");
    const std::size_t turns_before = drain_turns();
    const core::PromptId owed = core::PromptId::new_v7();
    app_->session.arbitration->pending_session_idle.set(owed);
    (void)events();
    base::log::Capture logs;

    request_drain();
    if (!row.switch_on) {
      EXPECT_FALSE(flags().requested || flags().running) << "an off switch remembers no request";
      // A release whose drain was requested earlier starts the attempt, which declines.
      app_->session.arbitration->notification_drain_state.set({.requested = true, .running = false});
      release_slot();
    }
    std::vector<E> seen;
    ASSERT_TRUE(within([&] {
      for (E& e : events()) seen.push_back(std::move(e));
      return settled() && !only<E::SessionIdle>(seen).empty();
    })) << "requested " << flags().requested << ", running " << flags().running << ", slot " << slot_busy() << ", idle events "
        << only<E::SessionIdle>(seen).size() << ", drain turns " << drain_turns() << "\n" << log_text();
    EXPECT_EQ(drain_turns(), turns_before + (row.drains ? 1 : 0));
    EXPECT_EQ(queued(), row.queue_one && !row.drains ? 1u : 0u);
    for (const std::string& warning : row.warnings) {
      const auto lines = logs.lines_with_message(warning);
      ASSERT_EQ(lines.size(), 1u) << warning;
      EXPECT_NE(lines[0].find("ostrawind_daemon::notification_drain"), std::string::npos) << lines[0];
      if (warning == error) {
        EXPECT_NE(lines[0].find("\"hook\":\"flaky\""), std::string::npos) << lines[0];
      }
    }
    if (!row.drains) {
      // The idle event owed before the attempt went out once, from the decline.
      EXPECT_EQ(app_->session.arbitration->pending_session_idle.get(), std::nullopt);
    }
    // Leave nothing for the next row.
    ASSERT_TRUE(sr::clear_and_persist_sync(session_dir(), *app_->resume.notification_queue));
  }
}

rt::Task<void> run_drain_turn(std::shared_ptr<state::AppState> app, NotificationDrainCandidate candidate) {
  turn_runner::TurnInvocation invocation{std::nullopt, 0, core::PromptId::new_v7()};
  auto runner = agent_loop::build_main_session_turn(app, std::move(invocation), std::nullopt);
  EXPECT_TRUE(runner);
  if (!runner) co_return;
  app->session.turn_slot.set(true);   // the attempt's claim
  routes::TurnBody body = [](std::shared_ptr<turn_runner::TurnRunner> r) { return agent_loop::run_main_session_turn(std::move(r)); };
  co_await notification_drain_turn_task(app, std::move(candidate), std::move(*runner), std::move(body));
}

// The commit takes the snapshot's notifications that are still queued; with none left, or with
// the durable state latched inconsistent, nothing is appended and no turn runs. Every ending
// gives the slot back.
TEST_F(NotificationDrain, TheCommitTakesWhatIsStillQueued) {
  struct Row {
    std::string name;
    std::size_t taken_meanwhile;   // of the two in the snapshot
    bool latched;
    std::size_t committed;
    std::string log;
  };
  const std::vector<Row> rows = {
      {"one of two taken meanwhile", 1, false, 1, "auto-drain notification turn completed"},
      {"both taken meanwhile", 2, false, 0, "auto-drain notification turn found no live notifications"},
      // Last: the latch never lets go.
      {"the durable state is latched", 0, true, 0, "auto-drain notification turn failed before provider run"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::NotificationId first = queue_quietly("first of two");
    const core::NotificationId second = queue_quietly("second of two");
    std::optional<NotificationDrainCandidate> candidate = snapshot_candidate(*app_);
    ASSERT_TRUE(candidate);
    ASSERT_EQ(candidate->notifications.size(), 2u);
    std::set<core::NotificationId> taken;
    if (row.taken_meanwhile >= 1) taken.insert(first);
    if (row.taken_meanwhile >= 2) taken.insert(second);
    ASSERT_TRUE(sr::drain_ids_and_persist_sync(session_dir(), *app_->resume.notification_queue, taken));
    if (row.latched) app_->latch_durable_state_inconsistent();
    const std::string before = log_text();
    (void)events();
    base::log::Capture logs;

    harness_.run(run_drain_turn(app_, std::move(*candidate)));
    ASSERT_TRUE(within([&] { return !slot_busy(); }));
    const auto logged = logs.lines_with_message(row.log);
    ASSERT_EQ(logged.size(), 1u) << row.log;
    if (row.latched) {
      EXPECT_NE(logged[0].find("session durable state is inconsistent"), std::string::npos) << logged[0];
    }
    const std::vector<E> all = events();
    const std::string added = log_text().substr(before.size());
    if (row.committed == 0) {
      EXPECT_EQ(added, "");
      EXPECT_TRUE(only<E::NotificationsDrained>(all).empty());
      EXPECT_EQ(queued(), 2 - row.taken_meanwhile);
    } else {
      const auto batches = lines_with(lines_of(added), "\"type\":\"notification\"");
      ASSERT_EQ(batches.size(), 1u) << added;
      EXPECT_NE(lines_of(added)[batches[0]].find("second of two"), std::string::npos);
      EXPECT_EQ(added.find("first of two"), std::string::npos);
      EXPECT_NE(added.find("\"done\""), std::string::npos) << "the turn ran";
      ASSERT_EQ(only<E::NotificationsDrained>(all).size(), 1u);
      EXPECT_EQ(only<E::NotificationsDrained>(all)[0].count, 1u);
      EXPECT_EQ(queued(), 0u);
      EXPECT_EQ(sibling(), "[]");
      EXPECT_NE(logged[0].find("\"count\":1"), std::string::npos) << logged[0];
    }
    ASSERT_TRUE(sr::clear_and_persist_sync(session_dir(), *app_->resume.notification_queue));
    app_->session.arbitration->notification_drain_state.set({});
  }
}

// The queue's write fails after the history took the notification: it stays queued and the
// next prompt delivers it a second time (the append is not taken back). The failed commit
// leaves no request behind, so the drain does not try again and again, appending each time.
TEST_F(NotificationDrain, AQueueWriteFailingAfterTheAppendDeliversTwice) {
  hooks_->hold.store(true);   // the attempt waits in its hook step until the fault is in place
  job_finished("job_w");
  ASSERT_TRUE(within([&] { return hooks_->held.load(); }));
  base::log::Capture logs;
  {
    history::testing::FaultyFileSystem seam({{history::testing::FsOp::rename, "log.jsonl.notifications", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    hooks_->hold.store(false);
    hooks_->release.notify_one();
    ASSERT_TRUE(within([&] { return !logs.lines_with_message("auto-drain notification turn failed before provider run").empty(); }));
    ASSERT_TRUE(within([&] { return settled(); }));
  }
  EXPECT_EQ(batches_holding("job job_w completed (exit 0)"), 1u);
  EXPECT_EQ(queued(), 1u) << "put back by the failed write";
  EXPECT_EQ(log_text().find("\"done\""), std::string::npos) << "no turn ran";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(drain_turns(), 1u) << "no second attempt";

  ASSERT_EQ(post(text("what happened")).status, 202);
  ASSERT_TRUE(within([&] { return settled() && log_text().find("what happened") != std::string::npos; }));
  EXPECT_EQ(batches_holding("job job_w completed (exit 0)"), 2u) << "delivered twice";
  EXPECT_EQ(queued(), 0u);
}

// A notification that arrives while a drain turn runs finds the slot held; the turn's release
// starts the next drain, which takes it.
TEST_F(NotificationDrain, ANotificationQueuedDuringADrainTurnIsDrainedAfterIt) {
  auto pause = std::make_shared<TurnPause>();
  install_notification_drain(*app_, pausing(pause));
  (void)events();
  job_finished("job_a");
  ASSERT_TRUE(within([&] { return pause->paused.load() == 1; }));
  job_finished("job_b");
  // Its attempt asked the hooks, then found the slot held.
  ASSERT_TRUE(within([&] { return hooks_->count("notification") == 2 && flags().requested && !flags().running; }));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(drain_turns(), 1u);
  pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return pause->paused.load() == 2; }));
  pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return settled(); }));
  const std::vector<std::string> lines = log_lines();
  const auto batches = lines_with(lines, "\"type\":\"notification\"");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_NE(lines[batches[0]].find("job_a"), std::string::npos);
  EXPECT_NE(lines[batches[1]].find("job_b"), std::string::npos);
  const std::vector<E> all = events();
  EXPECT_EQ(only<E::NotificationsDrained>(all).size(), 2u);
  EXPECT_EQ(only<E::SessionIdle>(all).size(), 1u) << "idle once, after the second";
}

// A prompt posted while a drain turn runs is queued and runs after it; a drain asked for while a
// user turn runs waits for that turn's release.
TEST_F(NotificationDrain, ADrainTurnAndAUserTurnWaitForEachOther) {
  auto drain_pause = std::make_shared<TurnPause>();
  install_notification_drain(*app_, pausing(drain_pause));
  job_finished("job_d");
  ASSERT_TRUE(within([&] { return drain_pause->paused.load() == 1; }));
  const Answer during = post(text("posted during the drain"));
  ASSERT_EQ(during.status, 202) << during.body;
  EXPECT_TRUE(rl::from_json<core::PromptAccepted>(during.body).queued_item) << during.body;
  drain_pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return settled() && log_text().find("posted during the drain") != std::string::npos; }));
  std::vector<std::string> lines = log_lines();
  EXPECT_LT(lines_with(lines, "\"type\":\"notification\"").at(0), lines_with(lines, "posted during the drain").at(0));

  auto user_pause = std::make_shared<TurnPause>();
  routes::PromptRouteServices services = routes::PromptRouteServices::production();
  services.turn = pausing(user_pause);
  ASSERT_EQ(post(text("a long user turn"), std::move(services)).status, 202);
  ASSERT_TRUE(within([&] { return user_pause->paused.load() == 1; }));
  job_finished("job_u");
  ASSERT_TRUE(within([&] { return flags().requested && !flags().running; }));
  EXPECT_EQ(drain_turns(), 1u) << "nothing drained while the user turn holds the slot";
  user_pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return drain_pause->paused.load() == 2; }));
  drain_pause->resume.notify_one();
  ASSERT_TRUE(within([&] { return settled(); }));
  lines = log_lines();
  EXPECT_LT(lines_with(lines, "a long user turn").at(0), lines_with(lines, "job job_u completed").at(0));
  EXPECT_EQ(drain_turns(), 2u);
}

// GET and POST /notification-autodrain over a real connection: the switch, the configured
// default, the event of a change, a drain once it is on again, and the framework's refusals.
TEST_F(NotificationDrain, TheSwitchRoutes) {
  OW_SKIP_WITHOUT_PEER(shell("curl --version >/dev/null 2>&1 && echo yes") == "yes\n", "curl");
  EXPECT_EQ(curl("", "/notification-autodrain"), "{\"enabled\":true,\"config_default\":true}\n200");
  (void)events();

  post_switch(R"({"enabled":false})");
  EXPECT_EQ(last_status_, "{\"enabled\":false,\"config_default\":true}\n200");
  auto switches = only<E::NotificationAutodrainSwitch>(events());
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_FALSE(switches[0].enabled);
  job_finished("job_off");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(queued(), 1u) << "stays queued while the switch is off";
  EXPECT_EQ(drain_turns(), 0u);
  EXPECT_FALSE(flags().requested || flags().running);

  // The current value changes nothing and announces nothing.
  post_switch(R"({"enabled":false})");
  EXPECT_EQ(last_status_, "{\"enabled\":false,\"config_default\":true}\n200");
  EXPECT_TRUE(only<E::NotificationAutodrainSwitch>(events()).empty());

  // Refused by the framework before the handler: the switch stays off.
  struct Refusal {
    std::string body;
    std::string headers;
    std::string status;
  };
  for (const Refusal& r : {Refusal{R"({"enabled":true})", "-H 'Content-Type: text/plain' ", "415"},
                           Refusal{R"({"enabled":tru)", "-H 'Content-Type: application/json' ", "400"},
                           Refusal{R"({"enabled":"yes"})", "-H 'Content-Type: application/json' ", "422"}}) {
    SCOPED_TRACE(r.body);
    post_switch(r.body, r.headers);
    EXPECT_TRUE(last_status_.ends_with("\n" + r.status)) << last_status_;
  }
  EXPECT_FALSE(*app_->session.notification_autodrain.load());
  EXPECT_TRUE(only<E::NotificationAutodrainSwitch>(events()).empty());

  // On again with a notification queued and the session idle: it drains.
  post_switch(R"({"enabled":true})");
  EXPECT_EQ(last_status_, "{\"enabled\":true,\"config_default\":true}\n200");
  ASSERT_TRUE(within([&] { return drain_turns() == 1 && settled(); }));
  EXPECT_EQ(queued(), 0u);
  switches = only<E::NotificationAutodrainSwitch>(events());
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_TRUE(switches[0].enabled);
}

rt::Task<void> route_uses_the_slot(std::shared_ptr<state::AppState> app) { (void)co_await take_and_give_back_the_slot(app); }

rt::Task<void> finish_job(std::shared_ptr<state::AppState> app, std::string handle) {
  co_await app->services.job_registry->enqueue_job_completion_notification(std::move(handle), 0, "done\n", 5, std::nullopt,
                                                                           app->events.event_sender);
}

// Producers enqueue from their own threads (the blocking form, as synchronous callers use it)
// and as tasks on the runtime (the job registry's path) while routes take and give back the
// slot and prompts arrive over real connections. Every notification reaches the history
// exactly once, and in the end nothing waits.
TEST_F(NotificationDrain, EnqueuesDrainsAndReleasesFromSeveralThreads) {
  OW_SKIP_WITHOUT_PEER(shell("curl --version >/dev/null 2>&1 && echo yes") == "yes\n", "curl");
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  const notifications::AutoDrainCtx delivery = main_session_delivery(app_, app_->lifecycle.notification_drain_sender.get());
  std::mutex jobs_lock;
  std::vector<rt::JoinHandle<void>> jobs;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string marker = "<n" + std::to_string(t) + "-" + std::to_string(i) + ">";
        if (t % 2 == 0) {
          core::Notification n;
          n.id = core::NotificationId::new_v7();
          n.source = "plugin";
          n.summary = marker;
          n.timestamp = base::now_utc();
          EXPECT_TRUE(notifications::enqueue_drain_and_emit_blocking(delivery, std::move(n), std::nullopt));
        } else {
          auto job = harness_.runtime().spawn(finish_job(app_, marker), "job-end");
          std::lock_guard lock(jobs_lock);
          jobs.push_back(std::move(job));
        }
        if (i % 4 == 1) {
          auto release = harness_.runtime().spawn(route_uses_the_slot(app_), "route");
          std::lock_guard lock(jobs_lock);
          jobs.push_back(std::move(release));
        }
        if (i % 6 == 3) {
          (void)curl("-H 'Content-Type: application/json' -d '{\"content\":\"prompt " + marker + "\"}' ", "/prompt");
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(within([&] {
    return std::all_of(jobs.begin(), jobs.end(), [](const rt::JoinHandle<void>& j) { return j.is_finished(); });
  }));
  ASSERT_TRUE(within([&] { return settled() && queued() == 0; }, 60s))
      << "queued " << queued() << ", requested " << flags().requested << ", running " << flags().running << ", slot "
      << slot_busy() << ", turn task " << has_turn_task() << ", pending input " << pending_input();
  const std::string log = log_text();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      const std::string marker = "<n" + std::to_string(t) + "-" + std::to_string(i) + ">";
      const std::string summary = t % 2 == 0 ? marker : "job " + marker + " completed (exit 0)";
      EXPECT_EQ(count_of(log, "\"summary\":\"" + summary + "\""), 1u) << summary;
    }
  EXPECT_EQ(sibling(), "[]");
}

}  // namespace
}  // namespace ow::daemon::notification_drain
