// The contracts of the services the safe points stand in for, run against every implementation
// in their tables: the minimal ones now, the owners' when they land.
#include <functional>

#include "daemon/agent_loop/safe_points/goal_services.hpp"
#include "daemon/agent_loop/safe_points/pasted_images.hpp"
#include "daemon/agent_loop/safe_points/testing/safe_points_testing.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::agent_loop::safe_points {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using GoalServicesFactory = std::function<std::shared_ptr<GoalServices>()>;
using MintingFactory = std::function<std::shared_ptr<const PastedImageMinting>()>;

const std::vector<std::pair<std::string, GoalServicesFactory>>& goal_services() {
  static const std::vector<std::pair<std::string, GoalServicesFactory>> all = {
      {"minimal", [] { return std::make_shared<SessionGoalServices>(); }},
  };
  return all;
}

const std::vector<std::pair<std::string, MintingFactory>>& mintings() {
  static const std::vector<std::pair<std::string, MintingFactory>> all = {
      {"checked", [] { return std::make_shared<CheckedPastedImageMinting>(); }},
  };
  return all;
}

class GoalServicesContract : public testing::SafePointTest {};

TEST_F(GoalServicesContract, PendingControlsFindOnlyTheGoalTheyName) {
  for (const auto& [name, make] : goal_services()) {
    SCOPED_TRACE(name);
    auto services = make();
    const core::GoalId g1("g1");
    EXPECT_FALSE(services->goal_for_pending_clear(std::nullopt, g1));
    EXPECT_FALSE(services->goal_for_pending_resume(std::nullopt, g1));
    EXPECT_FALSE(services->goal_for_pending_clear(goal("g2", core::GoalLifecycleKnown::active), g1));
    EXPECT_TRUE(services->goal_for_pending_clear(goal("g1", core::GoalLifecycleKnown::complete), g1));
    for (const core::GoalLifecycleKnown lifecycle :
         {core::GoalLifecycleKnown::active, core::GoalLifecycleKnown::paused, core::GoalLifecycleKnown::blocked,
          core::GoalLifecycleKnown::complete}) {
      const bool resumable = lifecycle == core::GoalLifecycleKnown::paused || lifecycle == core::GoalLifecycleKnown::blocked;
      EXPECT_EQ(services->goal_for_pending_resume(goal("g1", lifecycle), g1).has_value(), resumable);
    }
    const base::Timestamp at{1'700'000'100, 0};
    const core::CurrentGoal active =
        services->apply_lifecycle_transition(goal("g1", core::GoalLifecycleKnown::blocked), core::GoalLifecycleKnown::active, at);
    EXPECT_EQ(active.lifecycle, core::GoalLifecycleKnown::active);
    EXPECT_EQ(active.updated_at, at);
    EXPECT_FALSE(active.blocked_at);
  }
}

TEST_F(GoalServicesContract, LatchKeysAreDistinctPerGoalAndReason) {
  for (const auto& [name, make] : goal_services()) {
    SCOPED_TRACE(name);
    auto services = make();
    const core::GoalId id("g1");
    EXPECT_EQ(services->goal_fuel_exhaustion_latch_key(id), "goal/g1/fuel_exhausted_notified");
    EXPECT_NE(services->goal_empty_response_pause_latch_key(id), services->goal_fuel_exhaustion_latch_key(id));
    EXPECT_NE(services->goal_empty_response_pause_latch_key(id),
              services->goal_empty_response_pause_latch_key(core::GoalId("g2")));
  }
}

TEST_F(GoalServicesContract, BuildersGiveTheirReminderUnlessTheKindIsDisabled) {
  config::Config disabled;
  disabled.daemon.emplace();
  disabled.daemon->system_reminders.disabled = {"goal-fuel-exhausted", "goal-empty-response-paused"};
  for (const auto& [name, make] : goal_services()) {
    SCOPED_TRACE(name);
    auto services = make();
    const core::CurrentGoal g = goal("g1", core::GoalLifecycleKnown::active);
    const std::pair<std::string, std::optional<core::Message>> built[] = {
        {"goal-fuel-exhausted", services->build_goal_fuel_exhausted_message(system_reminders::unconfigured(), g, 50)},
        {"goal-empty-response-paused", services->build_goal_empty_response_paused_message(system_reminders::unconfigured())},
        {"goal-reminder", services->build_goal_reminder_message(g, "")},
        {"goal-state", services->build_goal_state_message(g)},
        {"goal-state", services->build_goal_state_message(std::nullopt)}};
    for (const auto& [slug, message] : built) {
      ASSERT_TRUE(message) << slug;
      const auto* reminder = std::get_if<core::Message::SystemReminder>(&message->value);
      ASSERT_NE(reminder, nullptr) << slug;
      EXPECT_EQ(reminder->reminder.slug, slug);
    }
    EXPECT_FALSE(services->build_goal_fuel_exhausted_message(disabled, g, 50));
    EXPECT_FALSE(services->build_goal_empty_response_paused_message(disabled));
  }
}

TEST_F(GoalServicesContract, AGoalUpdateIsAppliedOnlyOnceItIsDurable) {
  for (const auto& [name, make] : goal_services()) {
    SCOPED_TRACE(name);
    auto services = make();
    app_->session.session_state.set({});
    GoalDriverUpdate update;
    update.goal = goal("g1", core::GoalLifecycleKnown::active);
    update.transition = core::GoalTransitionKnown::resumed;
    update.at = base::now_utc();
    update.continuation = history::testing::user_message("go on");
    const std::size_t before = on_disk().size();
    {
      FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}});
      base::ScopedFileSystem installed(seam);
      EXPECT_FALSE(block_on(services->commit_goal_driver_update(runner_, update)));
    }
    EXPECT_FALSE(session_state().goal);
    EXPECT_EQ(on_disk().size(), before);

    ASSERT_TRUE(block_on(services->commit_goal_driver_update(runner_, update)));
    ASSERT_TRUE(session_state().goal);
    EXPECT_EQ(session_state().goal->id.as_str(), "g1");
    const auto log = on_disk();
    ASSERT_FALSE(log.empty());
    // The batch: the goal record, the continuation right after it, then the companions.
    std::size_t change = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
      const auto* s = std::get_if<core::Message::StateUpdate>(&log[i].value);
      if (s && std::holds_alternative<core::StateDelta::GoalMetadataChanged>(s->delta.v)) change = i;
    }
    ASSERT_LT(change + 1, log.size());
    EXPECT_EQ(log[change + 1], *update.continuation) << "the continuation follows the goal change";
    EXPECT_EQ(session_resume::replay_state(log, app_->identity.session_context.project_dir).goal, session_state().goal);
  }
}

TEST_F(GoalServicesContract, TheRepositoryLatchDeltaSetsWhatTheProbeReads) {
  for (const auto& [name, make] : goal_services()) {
    SCOPED_TRACE(name);
    auto services = make();
    core::DurableSessionState state;
    EXPECT_FALSE(services->repo_latch_probe(state, tmp_.path()).latch_held);
    core::apply_delta(state, services->repo_latch_disable_delta(), base::now_utc());
    const RepoLatchProbe probe = services->repo_latch_probe(state, tmp_.path());
    EXPECT_TRUE(probe.latch_held);
    EXPECT_TRUE(probe.resolve().skip_refire);
    EXPECT_FALSE(probe.resolve().disable_latch) << "written once";
  }
}

TEST(PastedImageMintingContract, ImagesBecomeLabelledReferencesOrAreRefused) {
  const core::PromptId prompt = core::PromptId::new_v7();
  const std::vector<core::PromptImagePart> two = {{"image/png", rl::Bytes{{1, 2, 3}}}, {"image/jpeg", rl::Bytes{{4, 5}}}};
  for (const auto& [name, make] : mintings()) {
    SCOPED_TRACE(name);
    auto minting = make();
    const base::Timestamp now = base::now_utc();

    prompt::ImageCounters counters{1, 10};
    std::uint64_t next_label = 7;
    auto none = minting->validate_and_mint_pasted_images_with_counter({}, prompt, false, "text-only", counters, next_label, now);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(next_label, 7u);

    auto refused = minting->validate_and_mint_pasted_images_with_counter(two, prompt, false, "text-only", counters,
                                                                          next_label, now);
    ASSERT_FALSE(refused);
    const auto* vision = std::get_if<services::PromptError::ImageRequiresVision>(&refused.error().v);
    ASSERT_NE(vision, nullptr);
    EXPECT_EQ(vision->model, "text-only");
    EXPECT_EQ(next_label, 7u) << "a refusal changes nothing";
    EXPECT_EQ(counters, (prompt::ImageCounters{1, 10}));

    auto minted = minting->validate_and_mint_pasted_images_with_counter(two, prompt, true, "vision", counters, next_label, now);
    ASSERT_TRUE(minted);
    ASSERT_EQ(minted->size(), 2u);
    const auto& first = std::get<core::Message::ImageReference>((*minted)[0].value);
    const auto& second = std::get<core::Message::ImageReference>((*minted)[1].value);
    EXPECT_EQ(first.path, "pasted-image-7.png");
    EXPECT_EQ(second.path, "pasted-image-8.jpeg");
    EXPECT_EQ(first.prompt_id, prompt);
    EXPECT_EQ(second.file_size_bytes, 2u);
    EXPECT_EQ(next_label, 9u);
    EXPECT_EQ(counters, (prompt::ImageCounters{3, 15}));
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::safe_points
