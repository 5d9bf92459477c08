// propose_goal against a real application state with its history on disk (the routes'
// in-process harness): the acceptance that cannot record its goal is taken back from memory and
// from the log, and a question left unanswered when the call goes (a cancelled turn) is
// withdrawn. Each row ends with what the log holds, which is what the next start replays.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "base/fs_seam.hpp"
#include "base/record/api.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/routes/testing/route_harness_testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/tools/goal/goal_tools.hpp"

namespace ow::daemon::tools::goal {
namespace {

using history::testing::FsOp;

// Lets the first `appends` appends to the log through (each ends in its fsync), then fails every
// later write to it; the rewrite of a rollback replaces the log through a file of its own.
// With `rewrite_fails`, the rollback's replace of the log (a rename onto it) fails too.
class LogWritesFailAfter final : public history::testing::TrackingFileSystem {
 public:
  LogWritesFailAfter(int appends, bool rewrite_fails) : appends_(appends), rewrite_fails_(rewrite_fails) {}

 protected:
  Action before(const Call& call) override {
    if (!call.path.ends_with("/log.jsonl")) return {};
    if (call.op == FsOp::fsync) synced_.fetch_add(1);
    if (call.op == FsOp::write && synced_.load() >= appends_) return {EIO, false};
    if (call.op == FsOp::rename && rewrite_fails_) return {EIO, false};
    return {};
  }

 private:
  const int appends_;
  const bool rewrite_fails_;
  std::atomic<int> synced_{0};
};

class ProposeGoal : public ::testing::Test {
 protected:
  ProposeGoal() { fresh_session(); }
  // A new daemon over a new session.
  void fresh_session() {
    harness_.reset();
    harness_ = std::make_unique<routes::testing::RouteHarness>();
    session_store::SessionStorage storage(app()->sessions_dir());
    storage.create_new_session(app()->session_id(), base::now_utc()).value();
    storage.release_ownership();
    log_ = storage.resolve_dir(app()->session_id()) / "log.jsonl";
  }
  const std::shared_ptr<state::AppState>& app() const { return harness_->state(); }
  template <class T>
  T run(rt::Task<T> task) {
    return harness_->run(std::move(task));
  }
  void auto_accept() {
    auto config = std::make_shared<config::EffectiveConfig>(*app()->models.config.load());
    if (!config->config.daemon) config->config.daemon.emplace();
    config->config.daemon->goal_driver.agent_goal_auto_accept = true;
    app()->models.config.store(config);
  }
  rt::Task<core::ToolOutput> propose(std::string summary) {
    auto tool = std::make_shared<ProposeGoalTool>(app());
    core::ToolContext context(app()->identity.session_context.project_dir, {}, nullptr,
                              std::string(app()->session_id().as_str()), "main");
    boost::json::value input = boost::json::object{{"summary", std::move(summary)}};
    co_return co_await tool->execute(std::move(input), context);
  }
  // The goal transitions the log holds, in order.
  std::vector<std::string> logged_transitions() const {
    std::vector<std::string> out;
    auto messages = history::load_history_snapshot_from_path(log_);
    if (!messages) return out;
    for (const core::Message& m : *messages) {
      const auto* update = std::get_if<core::Message::StateUpdate>(&m.value);
      if (!update) continue;
      const auto* changed = std::get_if<core::StateDelta::GoalMetadataChanged>(&update->delta.v);
      if (!changed) continue;
      const boost::json::value wire = boost::json::parse(rl::to_json(update->delta));
      out.emplace_back(wire.at("transition").as_string());
    }
    return out;
  }
  std::size_t pending_questions() const {
    return app()->permission_state.interrogatives.pending->with([](const auto& pending) { return pending.size(); });
  }

  std::unique_ptr<routes::testing::RouteHarness> harness_;
  std::filesystem::path log_;
};

// The goal's `created` record cannot be written after its `accepted` one: the acceptance is taken
// back from memory and from the log; when the log cannot be put back either, the session
// latches, since the next start would replay an acceptance memory no longer holds.
TEST_F(ProposeGoal, AnAcceptanceWhoseGoalCannotBeRecordedIsTakenBack) {
  struct Row {
    const char* name;
    bool rewrite_fails;
    std::vector<std::string> logged;
  };
  const Row rows[] = {{"taken back", false, {"proposed"}}, {"the log cannot follow", true, {"proposed", "accepted"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_session();
    auto_accept();
    LogWritesFailAfter seam(2, row.rewrite_fails);   // proposed, accepted; created fails
    core::ToolOutput out;
    {
      const base::ScopedFileSystem failing(seam);
      out = run(propose("Ship the parser"));
    }
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(logged_transitions(), row.logged);
    if (!row.rewrite_fails) {
      const std::vector<core::Message> in_memory = app()->session.session_history.messages->with(
          [](const history::HistoryLog& log) { return log.messages(); });
      EXPECT_EQ(in_memory, *history::load_history_snapshot_from_path(log_)) << "memory and log agree";
    }
    EXPECT_FALSE(app()->session.session_state.with([](const core::DurableSessionState& s) {
      return s.goal.has_value() && s.goal->lifecycle == core::GoalLifecycleKnown::active;
    }));
    EXPECT_EQ(app()->session.durable_state_inconsistent.load(), row.rewrite_fails);
  }
}

TEST_F(ProposeGoal, AQuestionLeftOpenByACancelledTurnIsWithdrawn) {
  rt::JoinHandle<core::ToolOutput> call = harness_->runtime().spawn(propose("Ship the parser"), "propose-goal");
  bool asked = false;
  for (int i = 0; i < 2000 && !asked; ++i) {
    asked = pending_questions() == 1;
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(asked);
  call.abort();   // the turn's cancellation drops the call
  (void)run(call.join());
  EXPECT_EQ(pending_questions(), 0u);
  EXPECT_EQ(logged_transitions(), std::vector<std::string>{"proposed"}) << "no answer was recorded";
}

}  // namespace
}  // namespace ow::daemon::tools::goal
