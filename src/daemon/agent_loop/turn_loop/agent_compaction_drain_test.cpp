// The turn loop's drain of a compaction the model asked for: the facet switch first, then the
// compaction, its skill reminders and its skill scratch, in that order; the re-arm after a
// compaction whose history fits again; and the request consumed whatever happens.
#include <gtest/gtest.h>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "core/tool/facet_switch_outcome.hpp"
#include "daemon/agent_loop/turn_loop/turn_phases.hpp"
#include "daemon/agent_loop/turn_runner_impl/turn_runner_impl_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/turn_runner/facet_switcher_factory.hpp"

namespace ow::daemon::agent_loop {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;

// What the stand-in compaction saw: the note, and whether the skill scratch was there yet.
struct DrainCompactionCall {
  std::string note;
  bool scratch_applied = false;
};
std::vector<DrainCompactionCall>* g_drain_calls = nullptr;
std::shared_ptr<state::AppState> g_drain_app;
bool g_drain_compaction_starts = true;

bool drain_skill_scratch_applied(const state::AppState& app) {
  return app.session.session_state.with(
      [](const core::DurableSessionState& s) { return s.session_scratch.contains("builtin.skills.demo"); });
}

rt::Task<std::expected<void, std::string>> drain_recording_compaction(std::shared_ptr<turn_runner::TurnRunner> runner,
                                                                std::string note) {
  (void)runner;
  g_drain_calls->push_back(DrainCompactionCall{std::move(note), drain_skill_scratch_applied(*g_drain_app)});
  if (!g_drain_compaction_starts) co_return std::unexpected(std::string("AlreadyActive"));
  co_return std::expected<void, std::string>{};
}

// The switcher a test's factory hands out, and what it was asked.
struct DrainSwitcherScript {
  core::FacetSwitchOutcome answer{{}, false, std::nullopt};
  int built = 0;
  std::vector<std::string> asked;
};
DrainSwitcherScript* g_drain_switcher = nullptr;

class DrainScriptedSwitcher final : public core::FacetSwitcher {
 public:
  rt::Task<core::FacetSwitchOutcome> switch_facet(std::string facet) override {
    g_drain_switcher->asked.push_back(std::move(facet));
    co_return g_drain_switcher->answer;
  }
};

std::shared_ptr<core::FacetSwitcher> drain_scripted_factory(turn_runner::FacetSwitcherRequest request) {
  ++g_drain_switcher->built;
  EXPECT_EQ(request.caller, turn_runner::FacetSwitcherCaller::compact_context);
  return std::make_shared<DrainScriptedSwitcher>();
}

class AgentCompactionDrain : public turn_runner_impl::testing::TurnRunnerImplTest {
 protected:
  void SetUp() override {
    TurnRunnerImplTest::SetUp();
    g_drain_calls = &calls_;
    g_drain_app = app_;
    g_drain_compaction_starts = true;
    g_drain_switcher = &switcher_;
    app_->services.facet_switcher_factory.for_turn = &drain_scripted_factory;
    runner_->model.model.context_window = 100000;
  }
  void TearDown() override {
    app_->services.facet_switcher_factory.for_turn = nullptr;
    g_drain_switcher = nullptr;
    g_drain_calls = nullptr;
    g_drain_app.reset();
  }

  static core::PendingAgentCompaction request(std::optional<std::string> facet = std::nullopt) {
    core::PendingAgentCompaction pending;
    pending.directive = "Continue with step 4.";
    pending.path = "/project";
    core::SystemReminder skill;
    skill.slug = "skill";
    skill.display_name = "Skill";
    skill.body = "<skill>demo</skill>";
    skill.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::SkillReference{"demo", std::nullopt}};
    skill.emitted_at = base::now_utc();
    pending.skill_reminders.push_back(core::Message{core::Message::SystemReminder{std::move(skill)}});
    pending.skill_scratch.push_back(core::StateDelta{core::StateDelta::ScratchWrite{
        core::ScratchPad::session, "builtin.skills.demo", boost::json::value("demo")}});
    pending.target_facet = std::move(facet);
    return pending;
  }
  void queue(core::PendingAgentCompaction pending) {
    runner_->entry.threshold_latch->store(true);   // the tool claimed the slot
    runner_->entry.agent_compaction->with(
        [&](turn_runner::AgentCompactionTurnState& s) { s.pending = std::move(pending); });
  }
  std::expected<void, TurnError> drain() {
    return block_on(drain_pending_agent_compaction(runner_, &frame_, &drain_recording_compaction));
  }
  std::vector<core::SystemReminder> reminders() const {
    std::vector<core::SystemReminder> out;
    for (const core::Message& m : on_disk())
      if (const auto* r = std::get_if<core::Message::SystemReminder>(&m.value)) out.push_back(r->reminder);
    return out;
  }
  bool still_pending() const {
    return runner_->entry.agent_compaction->with(
        [](const turn_runner::AgentCompactionTurnState& s) { return s.pending.has_value(); });
  }

  std::vector<DrainCompactionCall> calls_;
  DrainSwitcherScript switcher_;
  TurnLoopFrame frame_;
};

TEST_F(AgentCompactionDrain, NothingPendingDoesNothing) {
  ASSERT_TRUE(drain());
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(frame_.retry.stream_compaction_tried);
}

TEST_F(AgentCompactionDrain, ARequestWithoutAFacetCompactsThenAppendsItsRemindersThenAppliesItsScratch) {
  queue(request());
  const std::size_t before = on_disk().size();
  ASSERT_TRUE(drain());
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].note, "Continue with step 4.");
  EXPECT_FALSE(calls_[0].scratch_applied) << "the scratch comes after the compaction";
  EXPECT_EQ(switcher_.built, 0) << "no facet: no switcher";
  const std::vector<core::Message> log = on_disk();
  ASSERT_EQ(log.size(), before + 2) << "the reminder, then the scratch's state update";
  EXPECT_TRUE(std::holds_alternative<core::Message::SystemReminder>(log[before].value));
  EXPECT_TRUE(std::holds_alternative<core::Message::StateUpdate>(log[before + 1].value));
  EXPECT_TRUE(drain_skill_scratch_applied(*app_));
  EXPECT_FALSE(still_pending());
}

TEST_F(AgentCompactionDrain, ACompactionThatDoesNotStartStillLeavesTheRemindersAndScratchAndTheTurnGoesOn) {
  g_drain_compaction_starts = false;
  queue(request());
  base::log::Capture logs;
  ASSERT_TRUE(drain());
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(logs.lines_with_message("agent-requested compaction did not start; continuing turn").size(), 1u);
  ASSERT_EQ(reminders().size(), 1u);
  EXPECT_EQ(reminders()[0].slug, "skill");
  EXPECT_TRUE(drain_skill_scratch_applied(*app_));
  EXPECT_TRUE(logs.lines_with_message("agent-requested compaction re-armed after calibrated estimate fell below admission")
                  .empty())
      << "no compaction ran, so nothing re-arms";
  EXPECT_TRUE(runner_->entry.threshold_latch->load());
  EXPECT_FALSE(still_pending());
}

TEST_F(AgentCompactionDrain, TwoReArmsPerTurnThenTheSlotStaysClaimed) {
  base::log::Capture logs;
  const std::string rearmed = "agent-requested compaction re-armed after calibrated estimate fell below admission";
  for (int round = 1; round <= 3; ++round) {
    queue(request());
    ASSERT_TRUE(drain());
    EXPECT_EQ(runner_->entry.threshold_latch->load(), round == 3) << "round " << round;
  }
  EXPECT_EQ(calls_.size(), 3u);
  EXPECT_EQ(logs.lines_with_message(rearmed).size(), 2u);
  EXPECT_EQ(frame_.retry.stream_compaction_rearm_budget, 0u);
}

TEST_F(AgentCompactionDrain, TheFacetStepDecidesWhetherTheCompactionRuns) {
  const std::string declined_body =
      "The switch to facet 'plan' was declined (operation not available in this context: facet transition "
      "'execute' -> 'plan' is not allowed). The session remains in the current facet, and no compaction was run.";
  struct Row {
    const char* what;
    core::FacetSwitchOutcome answer;
    std::size_t compactions;
    std::vector<std::string> reminder_slugs;
    std::size_t declined_warnings;
  };
  using Unavailable = core::ToolError::Unavailable;
  const Row rows[] = {
      {"switched", {{}, false, std::nullopt}, 1, {"skill"}, 0},
      {"declined", {std::unexpected(core::ToolError{Unavailable{"facet transition 'execute' -> 'plan' is not allowed"}}), false, std::nullopt},
       0, {"facet-switch-declined"}, 1},
      {"cancelled while confirming",
       {std::unexpected(core::ToolError{Unavailable{"turn cancelled while waiting for facet confirmation"}}), true, std::nullopt},
       0, {}, 0},
      {"unresolved pin",
       {std::unexpected(core::ToolError{Unavailable{"unresolved facet model pin: ghost"}}), false, std::string("ghost")},
       0, {"facet-switch-declined"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    calls_.clear();
    switcher_ = DrainSwitcherScript{};
    switcher_.answer = row.answer;
    app_->session.session_state.with([](core::DurableSessionState& s) { s.session_scratch.clear(); });
    const std::size_t before = reminders().size();
    queue(request("plan"));
    base::log::Capture logs;
    ASSERT_TRUE(drain());
    EXPECT_EQ(switcher_.asked, std::vector<std::string>{"plan"});
    EXPECT_EQ(calls_.size(), row.compactions);
    std::vector<std::string> slugs;
    const std::vector<core::SystemReminder> all = reminders();
    for (std::size_t i = before; i < all.size(); ++i) slugs.push_back(all[i].slug);
    EXPECT_EQ(slugs, row.reminder_slugs);
    EXPECT_EQ(logs.lines_with_message("compact_context facet switch declined").size(), row.declined_warnings);
    EXPECT_FALSE(still_pending());
    if (std::string_view(row.what) == "declined") {
      ASSERT_EQ(all.size(), before + 1);
      const core::SystemReminder& r = all.back();
      EXPECT_EQ(r.display_name, "Facet Switch Declined");
      EXPECT_EQ(r.body, declined_body);
      EXPECT_EQ(r.reason, core::SystemReminderReason(core::KnownSystemReminderReason{
                              core::KnownSystemReminderReason::FacetSwitchDeclined{"plan"}}));
      EXPECT_FALSE(drain_skill_scratch_applied(*app_)) << "a declined request's scratch is dropped";
    }
    if (std::string_view(row.what) == "unresolved pin") {
      ASSERT_EQ(all.size(), before + 1);
      EXPECT_NE(all.back().body.find("(unknown facet model 'ghost')"), std::string::npos) << all.back().body;
    }
  }
}

TEST_F(AgentCompactionDrain, ARunnerWithoutStateDropsTheRequestWithAWarning) {
  std::shared_ptr<turn_runner::TurnRunner> detached = main_runner();
  detached->session.app = nullptr;
  detached->entry.agent_compaction->with(
      [&](turn_runner::AgentCompactionTurnState& s) { s.pending = request("plan"); });
  base::log::Capture logs;
  ASSERT_TRUE(block_on(drain_pending_agent_compaction(detached, &frame_, &drain_recording_compaction)));
  EXPECT_EQ(logs.lines_with_message("pending agent compaction has no app state; dropping request").size(), 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(switcher_.built, 0);
  EXPECT_FALSE(frame_.retry.stream_compaction_tried);
  EXPECT_FALSE(detached->entry.agent_compaction->with(
      [](const turn_runner::AgentCompactionTurnState& s) { return s.pending.has_value(); }));
}

TEST_F(AgentCompactionDrain, AFailedDeclinedSwitchReminderEndsTheTurn) {
  switcher_.answer = {std::unexpected(core::ToolError{core::ToolError::Unavailable{"no"}}), false, std::nullopt};
  queue(request("plan"));
  FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
  std::expected<void, TurnError> drained;
  {
    base::ScopedFileSystem installed(seam);
    drained = drain();
  }
  ASSERT_FALSE(drained);
  const core::ProviderError* provider = drained.error().provider_error();
  ASSERT_NE(provider, nullptr);
  const auto* other = std::get_if<core::ProviderError::Other>(&provider->v);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->code, "facet_switch_correction_failed");
  EXPECT_FALSE(other->message.empty());
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop
