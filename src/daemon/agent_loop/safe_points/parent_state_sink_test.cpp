#include "daemon/agent_loop/safe_points/parent_state_sink.hpp"

#include <fstream>

#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using history::testing::user_message;
using testing::HasSubstr;
using D = core::StateDelta;

TimedDelta touched(std::string path) {
  return {D{D::FileTouched{std::move(path), core::FileObservation{true, 3, 1}}}, base::now_utc()};
}

class ParentStateSinkTest : public testing::SafePointTest {
 protected:
  void SetUp() override {
    SafePointTest::SetUp();
    ASSERT_TRUE(block_on(turn_runner_impl::append_messages(runner_, {user_message("parent turn")})));
    (void)events();
    sink_ = std::make_shared<ParentStateSink>(parent_state_sink_of(app_));
  }
  bool deliver(std::vector<TimedDelta> deltas) { return block_on(deliver_parent_state_deltas(sink_, std::move(deltas))); }
  // The parent's memory is what its durable history rebuilds.
  void expect_memory_matches_log() {
    const auto log = on_disk();
    EXPECT_EQ(memory(), log);
    EXPECT_EQ(session_state(), session_resume::replay_state(log, app_->identity.session_context.project_dir));
  }

  std::shared_ptr<ParentStateSink> sink_;
};

[[noreturn]] void throwing_apply(core::DurableSessionState& state, const core::StateDelta& delta, rl::Timestamp at) {
  core::apply_delta(state, delta, at);   // half applied, as a panic would leave it
  throw std::runtime_error("apply blew up");
}

// The log the reload meets; the step below damages it with a line the strict reader refuses.
std::filesystem::path damaged_log;

[[noreturn]] void throwing_apply_on_a_damaged_log(core::DurableSessionState& state, const core::StateDelta& delta,
                                                  rl::Timestamp at) {
  std::ofstream(damaged_log, std::ios::app) << "not json at all\n";
  throwing_apply(state, delta, at);
}

TEST_F(ParentStateSinkTest, AnEmptyListIsDeliveredAtOnceWithoutTheLock) {
  auto held = block_on(sink_->delta_write_lock.lock());
  EXPECT_TRUE(deliver({}));
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(ParentStateSinkTest, DeltasAreWrittenThenApplied) {
  EXPECT_TRUE(deliver({touched("a.rs"), touched("b.rs")}));
  const auto log = on_disk();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(std::get<core::Message::StateUpdate>(log[1].value).delta, touched("a.rs").delta);
  EXPECT_TRUE(session_state().touched_files.contains("a.rs"));
  EXPECT_TRUE(session_state().touched_files.contains("b.rs"));
  EXPECT_EQ(memory(), log);
  EXPECT_TRUE(app_->ensure_session_state_consistent());
}

TEST_F(ParentStateSinkTest, AFailedTransactionReloadsTheParentsMemoryFromItsLog) {
  struct Row {
    std::string name;
    bool fail_append;
    std::string panic_text;
    std::string path;
  };
  const Row rows[] = {
      {"the apply step throws", false, "apply blew up", "thrown.rs"},
      {"the append fails", true, "append failure", "unwritten.rs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink_->apply_delta_to_state = row.fail_append ? core::apply_delta : throwing_apply;
    base::log::Capture logs;
    FaultyFileSystem seam(row.fail_append ? std::vector<history::testing::FsFault>{{FsOp::fsync, "log.jsonl", 1, EIO}}
                                          : std::vector<history::testing::FsFault>{});
    bool delivered = true;
    {
      base::ScopedFileSystem installed(seam);
      delivered = deliver({touched(row.path)});
    }
    EXPECT_FALSE(delivered);
    expect_memory_matches_log();
    if (row.fail_append) {
      EXPECT_FALSE(session_state().touched_files.contains(row.path));
      EXPECT_EQ(logs.lines_with_message("failed to persist parent state deltas").size(), 1u);
    } else {
      EXPECT_TRUE(session_state().touched_files.contains(row.path)) << "durable, so the reload has it";
    }
    const auto reconciling =
        logs.lines_with_message("parent-state sink transaction panicked; reconciling under the still-held write lock");
    ASSERT_EQ(reconciling.size(), 1u);
    EXPECT_THAT(reconciling[0], HasSubstr("\"panic\":\"" + row.panic_text + "\""));
    EXPECT_TRUE(app_->ensure_session_state_consistent()) << "reconciled, so the gate stays open";
  }
}

TEST_F(ParentStateSinkTest, WhenTheReloadFailsTooTheGateLatchesAndTheNextTurnIsRefused) {
  damaged_log = history::log_path(dir_);
  sink_->apply_delta_to_state = throwing_apply_on_a_damaged_log;
  base::log::Capture logs;
  EXPECT_FALSE(deliver({touched("d.rs")}));
  EXPECT_EQ(logs.lines_with_message(
                    "parent-state sink panic reconciliation could not reload durable history; latching durable-state gate")
                .size(),
            1u);
  auto refused = app_->ensure_session_state_consistent();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "session durable state is inconsistent");
  auto appended = block_on(turn_runner_impl::append_messages(runner_, {user_message("next turn")}));
  EXPECT_FALSE(appended) << "the session writes nothing more";
}

TEST_F(ParentStateSinkTest, ATaskThatDiedOutsideTheBoundaryLatchesTheGate) {
  for (const rt::JoinError::Kind kind : {rt::JoinError::Kind::panicked, rt::JoinError::Kind::cancelled}) {
    auto sink = std::make_shared<ParentStateSink>(parent_state_sink_of(app_));
    base::log::Capture logs;
    EXPECT_FALSE(sink_join_error_latches_gate(sink, rt::JoinError{kind, "boom", nullptr}));
    EXPECT_EQ(logs.lines_with_message(
                      "parent-state sink blocking task failed outside the catch boundary; latching durable-state gate")
                  .size(),
              1u);
    EXPECT_FALSE(app_->ensure_session_state_consistent());
  }
}

TEST(SessionStateDomainsFromDeltas, TheUnionSortedAndOnce) {
  const std::vector<core::StateDelta> deltas = {
      D{D::FileTouched{"a", {}}}, D{D::Pushd{"/x"}}, D{D::Popd{}}, D{D::TodoCreate{1, "t", "", {}}}};
  std::vector<std::string> texts;
  for (const auto& d : session_state_domains_from_deltas(deltas)) texts.push_back(d.as_str());
  EXPECT_EQ(texts, (std::vector<std::string>{"cwd", "todos"}));
  EXPECT_TRUE(session_state_domains_from_deltas({D{D::FileTouched{"a", {}}}}).empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
