#include "daemon/source_control/refresh/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/json/value.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/source_control/repo_latch.hpp"
#include "daemon/source_control/source_control_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/sync/recording_authority_testing.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::source_control {
namespace {

namespace fs = std::filesystem;
namespace sct = source_control::testing;
using namespace std::chrono_literals;

struct Session {
  std::shared_ptr<state::AppState> app;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;
};

Session make_session(const fs::path& project) {
  state::AppStateArgs args;
  args.context = state::SessionContext{core::SessionId::random(), project, "untitled", base::Timestamp{1'700'000'000, 0}};
  args.credential = std::make_shared<const std::string>("secret");
  args.selection.model = "m1";
  state::AppStateEffects effects;
  auto authority = std::make_shared<sync::testing::RecordingAuthority>();
  effects.start_sync_authority = [authority](const core::SessionId&, rt::mpsc::Sender<core::DaemonEvent>) {
    return std::shared_ptr<sync::SyncAuthority>(authority);
  };
  auto built = state::new_with_context_and_routes(std::move(args), std::move(effects));
  built.state->session.session_state.with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project); });
  return Session{std::move(built.state), std::move(built.event_receiver)};
}

// The session's event path with its dispatch actor, and what clients received through it.
class EventPath {
 public:
  explicit EventPath(Session& session) : app_(session.app) {
    auto drain_rx = app_->events.drain_request_receiver.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
    received_ = app_->events.event_broadcast.subscribe();
    actor_ = rt::spawn(dispatch::dispatch_actor(app_->session_id(), std::move(*session.events), app_->events.event_broadcast,
                                                std::move(*app_->events.events_drained), std::move(*drain_rx),
                                                app_->events.seq));
    session.events.reset();
  }
  // The envelopes broadcast since the last call, as their JSON.
  rt::Task<std::vector<std::string>> published() {
    co_await dispatch::request_drain(app_->events.drain_requests);
    std::vector<std::string> out;
    for (;;) {
      auto next = received_->try_recv();
      if (!next) break;
      out.push_back((*next)->json);
    }
    co_return out;
  }
  rt::Task<void> close() {
    app_->events.event_input_close.close();
    co_await actor_->join();
  }

 private:
  std::shared_ptr<state::AppState> app_;
  std::optional<dispatch::EnvelopeReceiver> received_;
  std::optional<rt::JoinHandle<void>> actor_;
};

std::optional<std::string> slot_label(const state::AppState& app) {
  auto value = app.session.source_control->get();
  return value ? std::optional<std::string>(value->label) : std::nullopt;
}

void push_cwd(state::AppState& app, const fs::path& dir) {
  app.session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(dir); });
}
void pop_cwd(state::AppState& app) {
  app.session.session_state.with([](core::DurableSessionState& s) { s.cwd.pop(); });
}
void set_latch(state::AppState& app, bool on) {
  app.session.session_state.with([&](core::DurableSessionState& s) {
    if (on) {
      s.session_scratch[std::string(kRepoHooksDisabledKey)] = boost::json::value(true);
    } else {
      s.session_scratch.erase(std::string(kRepoHooksDisabledKey));
    }
  });
}

struct Step {
  std::string name;
  std::function<void(state::AppState&)> before;
  std::optional<std::string> label;   // the slot afterwards
  std::size_t events;                 // published by this refresh
};

rt::Task<void> run_steps(Session* session, std::vector<Step> steps) {
  EventPath path(*session);
  state::AppState& app = *session->app;
  for (const Step& step : steps) {
    step.before(app);
    co_await refresh_source_control(session->app);
    const std::vector<std::string> events = co_await path.published();
    EXPECT_EQ(slot_label(app), step.label) << step.name;
    EXPECT_EQ(events.size(), step.events) << step.name;
    for (const std::string& json : events) {
      EXPECT_NE(json.find(R"("type":"session_state_changed","domains":["source_control"])"), std::string::npos)
          << step.name << ": " << json;
      EXPECT_EQ(json.find("source_subagent_handle"), std::string::npos) << step.name << ": " << json;
    }
  }
  co_await path.close();
}

TEST(RefreshSourceControl, PublishesOnlyWhatChanged) {
  base::TempDir tmp;
  const fs::path project = tmp.path() / "project";
  sct::init_repository(project);
  fs::create_directories(tmp.path() / "outside");
  fs::create_directories(project / "sub/.jj");
  Session session = make_session(project);
  auto nothing = [](state::AppState&) {};
  std::vector<Step> steps = {
      {"first refresh", nothing, "main", 1},
      {"unchanged repository", nothing, "main", 0},
      {"branch switch", [&](state::AppState&) { sct::git(project, "checkout -q -b x"); }, "x", 1},
      {"left the repository", [&](state::AppState& app) { push_cwd(app, tmp.path() / "outside"); }, std::nullopt, 1},
      {"still outside", nothing, std::nullopt, 0},
      {"back in the project", [](state::AppState& app) { pop_cwd(app); }, "x", 1},
      {"latched", [](state::AppState& app) { set_latch(app, true); }, std::nullopt, 1},
      {"latch lifted", [](state::AppState& app) { set_latch(app, false); }, "x", 1},
      {"jj working copy under a git project", [&](state::AppState& app) { push_cwd(app, project / "sub"); },
       std::nullopt, 1},
  };
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(run_steps(&session, std::move(steps)));
}

rt::Task<void> overlapping(Session* session) {
  EventPath path(*session);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto entered = std::make_shared<std::atomic<bool>>(false);
  SnapshotProbe slow = [released, entered](const fs::path&) -> std::optional<core::SourceControlSnapshot> {
    entered->store(true);
    released.wait();
    return core::SourceControlSnapshot{core::SourceControlKind::git, "old", false, std::nullopt, std::nullopt};
  };
  SnapshotProbe fast = [](const fs::path&) -> std::optional<core::SourceControlSnapshot> {
    return core::SourceControlSnapshot{core::SourceControlKind::git, "new", true, std::nullopt, std::nullopt};
  };
  auto older = rt::spawn(refresh_source_control(session->app, slow));
  while (!entered->load()) co_await rt::sleep(1ms);
  co_await refresh_source_control(session->app, fast);
  release.set_value();
  co_await older.join();
  EXPECT_EQ(slot_label(*session->app), std::optional<std::string>("new"));
  EXPECT_EQ((co_await path.published()).size(), 1u) << "only the newer run publishes";
  co_await path.close();
}

TEST(RefreshSourceControl, AnOlderSlowerRunNeverOverwritesANewerValue) {
  base::TempDir tmp;
  Session session = make_session(tmp.path());
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(overlapping(&session));
}

rt::Task<void> refresh_once(std::shared_ptr<state::AppState> app) { co_await refresh_source_control(std::move(app)); }

TEST(RefreshSourceControl, AClosedEventChannelIsLoggedAndTheValueKept) {
  base::TempDir tmp;
  sct::init_repository(tmp.path() / "project");
  Session session = make_session(tmp.path() / "project");
  session.events.reset();   // the daemon is going away: nobody receives events any more
  base::log::Capture logs;
  rt::Runtime runtime({.worker_threads = 2});
  runtime.block_on(refresh_once(session.app));
  EXPECT_EQ(slot_label(*session.app), std::optional<std::string>("main"));
  const auto lines = logs.lines_with_message("source-control refresh: event channel closed, dropping event");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"err\""), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace ow::daemon::source_control
