// A tool's deltas in the main session: the pushd's directory and repository status, the nested
// latch write, the goal state reminder.
#include "daemon/agent_loop/safe_points/tool_deltas_test_support.hpp"

namespace ow::daemon::agent_loop::safe_points::tool_deltas_test {
namespace {

TEST_F(ToolDeltasTest, AMainSessionPushdPublishesTheDirectoryAndMayAddARepositoryStatus) {
  auto goals = std::make_shared<testing::AnsweringGoalServices>();
  goals->repository_status = true;
  services_->goals = goals;

  auto done = apply({pushd("/work/sub")});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(std::get<core::Message::SystemReminder>((*done)[0].value).reminder.body, "status of /work/sub");
  wait_for_records<core::SyncRecordKindV1::CwdChanged>(1);
  std::optional<core::SyncRecordKindV1::CwdChanged> published;
  for (const auto& r : authority_->records()) {
    if (const auto* c = std::get_if<core::SyncRecordKindV1::CwdChanged>(&r.v)) published = *c;
  }
  ASSERT_TRUE(published);
  EXPECT_EQ(published->depth, 1u);
  EXPECT_EQ(published->current, "/work/sub");

  // Across source-control kinds the latch is written once through a nested call, with no reminder.
  goals->directories_differ = true;
  done = apply({pushd("/elsewhere")});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty());
  EXPECT_TRUE(session_state().session_scratch.contains(std::string(kRepoHooksDisabledKey)));
  EXPECT_EQ(state_updates(on_disk()).back(), goals->repo_latch_disable_delta());
  EXPECT_EQ(goals->repository_builds.load(), 1);
  wait_for_records<core::SyncRecordKindV1::CwdChanged>(2);

  auto sub = logged_subagent("agent", true);
  const std::size_t published_before = authority_->count<core::SyncRecordKindV1::CwdChanged>();
  ASSERT_EQ(published_before, 2u);
  done = apply(sub, {pushd("/work/other")});
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->empty()) << "a sub-agent's pushd re-fires nothing";
  EXPECT_EQ(goals->repository_builds.load(), 1);
  EXPECT_EQ(authority_->count<core::SyncRecordKindV1::CwdChanged>(), published_before);
}

// The outer call holds the session's delta write lock from the start (a session scratch write)
// and the relocation then writes the latch through a nested call that takes the same lock. On
// a current-thread runtime whose clock moves only when nothing can run, the hour-long bound can
// only elapse if the nested call waits for a lock nobody will release.
TEST_F(ToolDeltasTest, TheNestedLatchWriteTakesTheLockTheOuterCallReleased) {
  auto goals = std::make_shared<testing::AnsweringGoalServices>();
  goals->directories_differ = true;   // the repository-status reminder stays disabled
  services_->goals = goals;
  const core::StateDelta note{D::ScratchWrite{core::ScratchPad::session, "note", rl::Json(1)}};

  rt::TestRuntime deterministic;
  auto run = [&](std::vector<core::StateDelta> deltas) {
    auto applying = apply_tool_deltas(runner_, std::move(deltas));
    auto bounded = rt::timeout(deterministic.clock(), std::chrono::hours(1), std::move(applying));
    return deterministic.block_on(std::move(bounded));
  };
  auto done = run({note, pushd("/elsewhere")});
  ASSERT_TRUE(done) << "the nested call never got the lock";
  ASSERT_TRUE(*done);
  EXPECT_TRUE(done->value().empty());
  // A second move across kinds finds the latch held: no second write.
  done = run({pushd("/elsewhere/deeper")});
  ASSERT_TRUE(done && *done);

  const core::StateDelta latch = goals->repo_latch_disable_delta();
  EXPECT_EQ(state_updates(on_disk()), (std::vector<core::StateDelta>{note, pushd("/elsewhere"), latch,
                                                                     pushd("/elsewhere/deeper")}));
  EXPECT_TRUE(session_state().session_scratch.contains(std::string(kRepoHooksDisabledKey)));
  EXPECT_EQ(goals->repository_builds.load(), 0);
  EXPECT_TRUE(app_->session.delta_write_lock.try_lock().has_value()) << "the lock was left held";
}

TEST_F(ToolDeltasTest, AGoalChangeInTheMainSessionGivesTheGoalStateReminder) {
  services_->goals = std::make_shared<testing::AnsweringGoalServices>();
  core::CurrentGoal g = goal("g1", core::GoalLifecycleKnown::active);
  auto done = apply({D{D::GoalMetadataChanged{core::GoalTransitionKnown::created, g}}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), 1u);
  EXPECT_EQ(std::get<core::Message::SystemReminder>((*done)[0].value).reminder.body, "ship it");
  EXPECT_EQ(session_state().goal, g);
  EXPECT_EQ(domain_texts(of<core::DaemonEvent::SessionStateChanged>(events())[0].domains),
            (std::vector<std::string>{"goals"}));
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points::tool_deltas_test
