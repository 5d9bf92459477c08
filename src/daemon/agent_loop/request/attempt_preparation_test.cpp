// Attempt preparation over a real application state: the forced reminders and their latches,
// the streak crop, the exposure claim, the goal carrier, the unresolved facet tools, what is
// installed for the attempt.
#include "daemon/agent_loop/request/attempt_preparation_test_support.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

TEST_F(AttemptPreparationTest, InstallsTheShapedRequestAndItsEstimate) {
  seed_history({user("hello"), assistant({text("hi")}), user("again")});
  ASSERT_TRUE(is_continue(prepare()));
  ASSERT_TRUE(runner_->attempt.installed_request.has_value());
  const auto& capacity = runner_->attempt.installed_request->capacity;
  EXPECT_EQ(installed().messages.size(), 3u);
  ASSERT_TRUE(installed().tools.has_value());
  EXPECT_EQ(installed().tools->full_schema.size(), 2u);
  EXPECT_EQ(capacity.context_window, std::optional<std::uint32_t>(200000));
  EXPECT_EQ(capacity.model_configuration_name, "m1");
  EXPECT_GT(capacity.tool_schema_tokens, 0u);
  EXPECT_EQ(capacity.fixed_overhead_tokens, capacity.system_prompt_tokens + capacity.tool_schema_tokens);
  EXPECT_EQ(capacity.estimated_input_tokens, capacity.history_tokens + capacity.fixed_overhead_tokens);

  const auto overhead = app_->session.request_overhead->get();
  ASSERT_TRUE(overhead.has_value());
  EXPECT_EQ(overhead->key.facet, "execute");
  EXPECT_EQ(overhead->key.tool_registry, app_->services.tool_registry.load().get());
  EXPECT_EQ(overhead->key.facet_registry, app_->services.facet_registry.load().get());
  EXPECT_EQ(overhead->tool_schema_tokens, capacity.tool_schema_tokens);
  EXPECT_FALSE(has_progress_reminder(installed()));
}

TEST_F(AttemptPreparationTest, TheFrameKnowsTheToolNamesTheRequestExposes) {
  seed_history({user("hello")});
  EXPECT_FALSE(frame_.exposed_tool_names.has_value()) << "absent before the first request";
  ASSERT_TRUE(is_continue(prepare()));
  ASSERT_TRUE(installed().tools.has_value());
  std::vector<std::string> sent;
  for (const auto& tool : installed().tools->full_schema) sent.push_back(tool.name);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(frame_.exposed_tool_names, sent);
}

TEST_F(AttemptPreparationTest, ForcedExitWithAUsableToolChoiceCommitsNothing) {
  seed_history({user("hello")});
  frame_.wrap_up.force_exit_tool = true;
  frame_.exit_tool_name = "exit_tool";
  frame_.forced_tool_choice = true;
  ASSERT_TRUE(is_continue(prepare()));
  EXPECT_TRUE(system_reminders(on_disk()).empty());
  EXPECT_EQ(installed().tool_choice, std::optional<core::ToolChoice>(core::ToolChoice{core::ToolChoice::Tool{"exit_tool"}}));

  // Once the backstop rejected forcing, the reminder takes its place, once per turn.
  frame_.retry.forced_tool_choice_backstop_used = true;
  (void)drain_events();
  ASSERT_TRUE(is_continue(prepare()));
  ASSERT_TRUE(is_continue(prepare()));
  const auto committed = system_reminders(on_disk());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].slug, "forced_tool_call");
  EXPECT_EQ(committed[0].body,
            "You must now call the `exit_tool` tool with your final result. Do not produce any other output or begin "
            "new work.");
  EXPECT_EQ(events_of<core::DaemonEvent::SystemReminder>().size(), 1u);
  EXPECT_FALSE(installed().tool_choice.has_value());
  EXPECT_TRUE(frame_.exit_reminder_delivered);
}

TEST_F(AttemptPreparationTest, ProgressReminderUsesTheDisplayName) {
  seed_history({user("hello")});
  runner_->tools.tool_name_prefix = "ow_";
  frame_.force_progress = true;
  frame_.progress_tool_name = "progress_update";
  ASSERT_TRUE(is_continue(prepare()));
  const auto committed = system_reminders(on_disk());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_NE(committed[0].body.find("call only `ow_progress_update`"), std::string::npos) << committed[0].body;
  EXPECT_TRUE(has_progress_reminder(installed()));
}

TEST_F(AttemptPreparationTest, MissingExitTool) {
  struct Row {
    std::optional<std::string> configured;
    std::string message;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "structured exit forced <unset> iteration but the tool is no longer registered"},
      {"exit_tool", "structured exit forced exit_tool iteration but the tool is no longer registered"},
  };
  seed_history({user("hello")});
  for (const Row& row : rows) {
    runner_->identity.required_exit_tool = row.configured;
    frame_.wrap_up.force_exit_tool = true;
    frame_.exit_tool_name.reset();
    const PhaseResult result = prepare();
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<LoopControl::Return>(result->value));
    const auto errors = events_of<core::DaemonEvent::ModelError>();
    ASSERT_EQ(errors.size(), 1u);
    const auto& other = std::get<core::ProviderError::Other>(errors[0].error.v);
    EXPECT_EQ(other.code, "missing_exit_tool_call");
    EXPECT_EQ(other.message, row.message);
  }
}

TEST_F(AttemptPreparationTest, StreakCrop) {
  const std::string signature = seed_streak();
  struct Row {
    std::string name;
    bool containment;
    std::vector<std::string> signatures;
    bool cropped;
  };
  const std::vector<Row> rows = {
      {"two entries", true, {signature, signature}, false},
      {"one differs", true, {signature, "other", signature}, false},
      {"setting off", false, {signature, signature, signature}, false},
      {"three equal", true, {signature, signature, signature}, true},
  };
  for (const Row& row : rows) {
    runner_->model.model.flaky_model_containment = row.containment;
    frame_.retry.recent_reply_signatures.assign(row.signatures.begin(), row.signatures.end());
    const std::size_t before = system_reminders(on_disk()).size();
    ASSERT_TRUE(is_continue(prepare())) << row.name;
    const auto after = system_reminders(on_disk());
    if (row.cropped) {
      ASSERT_EQ(after.size(), before + 1) << row.name;
      EXPECT_EQ(after.back().slug, "loop_streak_crop");
      EXPECT_EQ(after.back().display_name, "Repeated Attempts Removed");
      // Only the user message and the reminder are left to send.
      ASSERT_EQ(installed().messages.size(), 2u) << row.name;
      EXPECT_EQ(reminder_of(installed().messages[1]).slug, "loop_streak_crop");
    } else {
      EXPECT_EQ(after.size(), before) << row.name;
      EXPECT_EQ(installed().messages.size(), 5u) << row.name;
    }
  }
}

TEST_F(AttemptPreparationTest, ExposureRemindersAreCommittedThenAnnounced) {
  seed_history({user("hello")});
  app_->session.exposure_ledger.arm_exposure_discontinuity(facet_changed());
  ASSERT_TRUE(is_continue(prepare()));
  EXPECT_EQ(count_on_disk<Message::ToolExposureReminder>(), 1u);
  EXPECT_TRUE(app_->session.exposure_ledger.snapshot_exposure_discontinuities().entries.empty()) << "claimed";
  ASSERT_EQ(installed().messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Message::ToolExposureReminder>(installed().messages[1].value));
  EXPECT_EQ(events_of<core::DaemonEvent::ToolExposureChanged>().size(), 1u);
  EXPECT_EQ(preparation_.exposure_traces, std::vector<core::ExposurePlanDiscontinuityTrace>{facet_changed()});
}

TEST_F(AttemptPreparationTest, RefusedClaimRestartsWithoutPersistingTheShape) {
  const std::string signature = seed_streak();
  runner_->model.model.flaky_model_containment = true;
  frame_.retry.recent_reply_signatures.assign(3, signature);
  frame_.force_progress = true;
  frame_.progress_tool_name = "progress_update";
  app_->session.exposure_ledger.arm_exposure_discontinuity(facet_changed());
  preparation_ = turn_runner::RequestPreparationContext::make(runner_->identity.prompt_id, 1);
  ASSERT_TRUE(is_continue(assemble()));
  // Another writer moves the trace prefix between the snapshot and the claim.
  app_->session.exposure_ledger.restore_exposure_discontinuities(
      {tool_registry::ExposureDiscontinuityEntry{facet_changed(), 99}});
  const PhaseResult restarted = shape();
  ASSERT_TRUE(restarted.has_value());
  EXPECT_TRUE(std::holds_alternative<LoopControl::Restart>(restarted->value));
  const auto committed = system_reminders(on_disk());
  ASSERT_EQ(committed.size(), 1u) << "the progress reminder stays, latched";
  EXPECT_EQ(committed[0].slug, "forced_tool_call");
  EXPECT_TRUE(frame_.progress_reminder_delivered);
  EXPECT_EQ(count_on_disk<Message::ToolExposureReminder>(), 0u);
  EXPECT_EQ(app_->session.exposure_ledger.snapshot_exposure_discontinuities().entries.size(), 2u);

  ASSERT_TRUE(is_continue(prepare()));
  const auto after = system_reminders(on_disk());
  ASSERT_EQ(after.size(), 2u) << "no second progress reminder, one crop reminder";
  EXPECT_EQ(after[1].slug, "loop_streak_crop");
  EXPECT_EQ(count_on_disk<Message::ToolExposureReminder>(), 2u);
}

TEST_F(AttemptPreparationTest, GoalCarrierIsCommittedOnlyWhenTheEpochLacksOne) {
  seed_history({user("hello")});
  FixtureGoals goals;
  goals.present = true;
  ASSERT_TRUE(is_continue(prepare(AttemptPreparationServices{&goals, nullptr})));
  EXPECT_TRUE(system_reminders(on_disk()).empty());
  goals.present = false;
  ASSERT_TRUE(is_continue(prepare(AttemptPreparationServices{&goals, nullptr})));
  const auto committed = system_reminders(on_disk());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].slug, "goal");
  EXPECT_EQ(reminder_of(installed().messages.back()).slug, "goal");
  // The inert goal service never asks for a carrier.
  ASSERT_TRUE(is_continue(prepare()));
  EXPECT_EQ(system_reminders(on_disk()).size(), 1u);
}

TEST_F(AttemptPreparationTest, UnresolvedFacetToolsAreWarnedOncePerSession) {
  seed_history({user("hello")});
  set_facet_tools({"grep", "no_such_tool"});
  ASSERT_TRUE(is_continue(prepare()));
  auto committed = system_reminders(on_disk());
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].slug, "unresolved-facet-tool");
  EXPECT_NE(committed[0].body.find("not present in the tool registry: no_such_tool. Calling them will fail."),
            std::string::npos);
  EXPECT_TRUE(app_->session.session_state.get().session_scratch.contains("builtin.tools.unresolved.no_such_tool"));
  ASSERT_TRUE(is_continue(prepare()));
  EXPECT_EQ(system_reminders(on_disk()).size(), 1u);
}

TEST_F(AttemptPreparationTest, ChangedCancellationReturnsTheCancelledResult) {
  seed_history({user("hello")});
  auto [sender, receiver] = rt::watch::channel<std::uint64_t>(0);
  runner_->signals.turn_cancel.emplace(receiver);
  sender.send(1);
  const PhaseResult result = prepare();
  ASSERT_TRUE(result.has_value());
  const auto* returned = std::get_if<LoopControl::Return>(&result->value);
  ASSERT_NE(returned, nullptr);
  ASSERT_TRUE(returned->result.has_value());
  EXPECT_TRUE(returned->result->cancelled);
}

TEST(CapacityRecoveryWatermark, RefreshedOnlyForExactlyTheCommittedReminders) {
  const CapacityCheckpoint x{5, 10};
  struct Row {
    std::optional<CapacityCheckpoint> checkpoint;
    std::optional<CapacityCheckpoint> observation;
    std::uint64_t progress, length, committed;
    std::optional<CapacityCheckpoint> expected;
  };
  const std::vector<Row> rows = {
      {x, x, 7, 12, 2, CapacityCheckpoint{7, 12}},
      {x, x, 5, 10, 0, CapacityCheckpoint{5, 10}},
      {x, x, 7, 13, 2, std::nullopt},   // more than the reminders arrived
      {x, x, 4, 12, 2, std::nullopt},   // the counter went back
      {x, CapacityCheckpoint{6, 10}, 7, 12, 2, std::nullopt},
      {x, std::nullopt, 7, 12, 2, std::nullopt},
      {std::nullopt, x, 7, 12, 2, std::nullopt},
      {CapacityCheckpoint{0, UINT64_MAX}, CapacityCheckpoint{0, UINT64_MAX}, 1, 0, 1, std::nullopt},   // no overflow
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(refreshed_capacity_recovery_watermark(r.checkpoint, r.observation, r.progress, r.length, r.committed),
              r.expected)
        << "row " << i;
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request
