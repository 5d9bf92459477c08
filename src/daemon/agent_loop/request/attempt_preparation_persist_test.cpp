// Through the real iteration loop and a Messages provider behind a fake server: no request goes
// out when a reminder of it cannot be persisted, and one goes out once every reminder lands.
#include "base/log/log.hpp"
#include "daemon/agent_loop/request/attempt_preparation_test_support.hpp"
#include "daemon/agent_loop/request/testing/preparation_phases.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

class PersistBeforeSendTest : public AttemptPreparationTest {
 protected:
  void SetUp() override {
    AttemptPreparationTest::SetUp();
    runner_->identity.max_tool_turns = 4;
    runner_->session.environment = std::make_shared<config::MapEnvironment>();
    phases_->provider = provider();
    runner_->session.phases = phases_;
  }
  TurnResult run_turn() {
    return block_on(run_with_compaction_inner(runner_, std::make_shared<SessionCompaction>()));
  }

 public:
  PreparationPhases& phases() { return *phases_; }
  const std::shared_ptr<turn_runner::TurnRunner>& runner() { return runner_; }
  const std::shared_ptr<state::AppState>& app() { return app_; }
  using RequestTest::set_facet_tools;

 protected:
  std::shared_ptr<PreparationPhases> phases_ = std::make_shared<PreparationPhases>();
};

TEST_F(PersistBeforeSendTest, ARequestGoesOutWhenEveryReminderLands) {
  seed_history({user("hello")});
  app_->session.exposure_ledger.arm_exposure_discontinuity(facet_changed());
  phases_->before_assembly = [](TurnLoopFrame& frame) {
    frame.force_progress = true;
    frame.progress_tool_name = "progress_update";
  };
  int preparations = 0;
  // The first preparation finds the trace prefix moved and shapes again.
  phases_->before_preparation = [&] {
    if (preparations++ == 0)
      app_->session.exposure_ledger.restore_exposure_discontinuities(
          {tool_registry::ExposureDiscontinuityEntry{facet_changed(), 99}});
  };
  const TurnResult result = run_turn();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(preparations, 2);
  EXPECT_EQ(system_reminders(on_disk()).size(), 1u) << "the progress reminder once, across the restart";
  EXPECT_EQ(count_on_disk<Message::ToolExposureReminder>(), 2u);
  // The request carried what was committed.
  const auto sent = server_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("progress_update"), std::string::npos);
}

// One reminder kind that cannot be persisted: either the turn's error names its label, or a
// model error's message starts with it.
struct UnpersistedKind {
  std::string name;
  void (*setup)(PersistBeforeSendTest&);
  bool turn_error;
  std::string text;
};

class NothingIsSentTest : public PersistBeforeSendTest, public ::testing::WithParamInterface<UnpersistedKind> {
 public:
  FixtureGoals goals;
  std::string streak_signature;
};

void force_exit(PersistBeforeSendTest& t) {
  t.phases().before_assembly = [](TurnLoopFrame& frame) {
    frame.wrap_up.force_exit_tool = true;
    frame.exit_tool_name = "exit_tool";
  };
}
void force_progress(PersistBeforeSendTest& t) {
  t.phases().before_assembly = [](TurnLoopFrame& frame) {
    frame.force_progress = true;
    frame.progress_tool_name = "progress_update";
  };
}
void need_goal(PersistBeforeSendTest& t) { t.phases().services.goals = &static_cast<NothingIsSentTest&>(t).goals; }
void repeat_streak(PersistBeforeSendTest& t) {
  t.runner()->model.model.flaky_model_containment = true;
  t.phases().before_assembly = [signature = static_cast<NothingIsSentTest&>(t).streak_signature](TurnLoopFrame& frame) {
    frame.retry.recent_reply_signatures.assign(3, signature);
  };
}
void arm_trace(PersistBeforeSendTest& t) { t.app()->session.exposure_ledger.arm_exposure_discontinuity(facet_changed()); }
void unresolved_tool(PersistBeforeSendTest& t) { t.set_facet_tools({"grep", "no_such_tool"}); }
// The first iteration of a session with no edit format locked writes the lock before any reminder.
void unlocked_format(PersistBeforeSendTest& t) {
  t.app()->session.session_state.with([](core::DurableSessionState& s) { s.edit_format.reset(); });
}

TEST_P(NothingIsSentTest, WhenAReminderCannotBePersisted) {
  const UnpersistedKind& kind = GetParam();
  streak_signature = seed_streak();
  // Locked already, so that the failing write is the reminder's rather than the lock's.
  app_->session.session_state.with([](core::DurableSessionState& s) {
    s.edit_format = "search_replace";
    s.edit_format_source = core::LockSource::initial;
  });
  kind.setup(*this);
  (void)drain_events();
  daemon::history::testing::FaultyFileSystem seam({{daemon::history::testing::FsOp::write, "log.jsonl", 0, EIO}});
  TurnResult result;
  {
    base::ScopedFileSystem installed(seam);
    result = run_turn();
  }
  EXPECT_EQ(requests_.load(), 0);
  std::vector<core::DaemonEvent::ModelError> errors;
  for (const auto& e : drain_events()) {
    if (const auto* error = e.get_if<core::DaemonEvent::ModelError>()) errors.push_back(*error);
    EXPECT_FALSE(e.get_if<core::DaemonEvent::SystemReminder>()) << "nothing announced";
    EXPECT_FALSE(e.get_if<core::DaemonEvent::ToolExposureChanged>()) << "nothing announced";
  }
  if (kind.turn_error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find(kind.text), std::string::npos) << result.error().display();
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(errors.size(), 1u);
    const auto& transport = std::get<core::ProviderError::Transport>(errors[0].error.v);
    EXPECT_TRUE(transport.message.starts_with(kind.text)) << transport.message;
  }
  EXPECT_TRUE(system_reminders(on_disk()).empty());
  EXPECT_EQ(count_on_disk<Message::ToolExposureReminder>(), 0u);
  if (kind.name == "exposure") {
    EXPECT_EQ(app_->session.exposure_ledger.snapshot_exposure_discontinuities().entries.size(), 1u)
        << "the discontinuities are given back";
  }
  if (kind.name == "edit_format_lock") {
    EXPECT_FALSE(app_->session.session_state.with([](const core::DurableSessionState& s) { return s.edit_format; }))
        << "a lock that did not land is not taken: the next turn tries again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    ReminderKinds, NothingIsSentTest,
    ::testing::Values(UnpersistedKind{"exit_tool", force_exit, true, "failed to persist exit-tool reminder: "},
                      UnpersistedKind{"progress_update", force_progress, true, "failed to persist progress-update reminder: "},
                      UnpersistedKind{"goal_state", need_goal, true, "failed to persist goal state reminder: "},
                      UnpersistedKind{"crop", repeat_streak, false, "failed to persist repeated-attempt crop reminder: "},
                      UnpersistedKind{"exposure", arm_trace, false, "failed to persist tool exposure reminder: "},
                      UnpersistedKind{"unresolved_facet_tool", unresolved_tool, false,
                                      "failed to persist unresolved facet tool reminder: "},
                      UnpersistedKind{"edit_format_lock", unlocked_format, true,
                                      "failed to persist edit-format lock state update: "}),
    [](const ::testing::TestParamInfo<UnpersistedKind>& info) { return info.param.name; });

}  // namespace
}  // namespace ow::daemon::agent_loop::request
