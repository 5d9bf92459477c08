// The post-tool reminder and discovery seams: the daemon's builders give the plan carriers, the
// inert discovery finds nothing, and what a builder does build reaches the batch's deferred items
// in the order the post-batch step must publish them.
#include <gtest/gtest.h>

#include "daemon/agent_loop/tool_batch/post_tool_services.hpp"
#include "daemon/agent_loop/tool_batch/terminal_actions.hpp"
#include "daemon/agent_loop/tool_batch/testing/tool_batch_test_support.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/system_reminders/builders.hpp"

namespace ow::daemon::agent_loop::tool_batch {
namespace {

using testing::use;

core::Message note(std::string text) {
  return core::Message{core::Message::User{std::move(text), core::PromptId::new_v7(), core::MessageUserKind::human,
                                           base::Timestamp{1'700'000'000, 0}}};
}

class BuildingReminders final : public PostToolReminders {
 public:
  std::optional<core::Message> active_plan_updated(const std::filesystem::path& plan,
                                                   std::string_view content) const override {
    return note("updated " + plan.filename().string() + ": " + std::string(content));
  }
  std::optional<core::Message> active_plan_replacement(const std::filesystem::path&, std::string_view old_text,
                                                       std::string_view new_text) const override {
    return note("replaced " + std::string(old_text) + " with " + std::string(new_text));
  }
  std::optional<core::Message> plan_review_required(std::string_view, bool can_start_reviewer) const override {
    return note(can_start_reviewer ? "review with a reviewer" : "review");
  }
  std::vector<DeferredBatchItem> lsp_hints(const turn_runner::TurnRunner&, const std::filesystem::path&,
                                           const std::filesystem::path&,
                                           std::set<std::string, std::less<>>&) const override {
    return {};
  }
};

// A user message by its text, a reminder by its slug and the first line of its body.
std::vector<std::string> deferred_texts(const ToolBatchState& state) {
  std::vector<std::string> all;
  for (const auto& item : state.deferred) {
    const auto* user = item.message ? std::get_if<core::Message::User>(&item.message->value) : nullptr;
    const auto* reminder = item.message ? std::get_if<core::Message::SystemReminder>(&item.message->value) : nullptr;
    if (user) {
      all.push_back(user->content);
    } else if (reminder) {
      const std::string& body = reminder->reminder.body;
      all.push_back(reminder->reminder.slug + ": " + body.substr(0, body.find('\n')));
    } else {
      all.push_back("<other>");
    }
  }
  return all;
}

TEST(PostToolServices, TheDaemonBuildsPlanCarriersAndTheInertDiscoveryFindsNothing) {
  const auto reminders = daemon_post_tool_reminders();
  EXPECT_TRUE(reminders->active_plan_updated("/p/plan.md", "x"));
  EXPECT_FALSE(reminders->active_plan_updated("/p/plan.md", " \n"));
  EXPECT_TRUE(reminders->active_plan_replacement("/p/plan.md", "a", "b"));
  const std::optional<core::Message> review = reminders->plan_review_required("", true);
  ASSERT_TRUE(review);
  EXPECT_EQ(std::get<core::Message::SystemReminder>(review->value).reminder.slug, "plan-review-required");
  rt::Runtime runtime({.worker_threads = 1});
  std::vector<DeferredBatchItem> deferred;
  EXPECT_TRUE(runtime.block_on(empty_post_tool_context_discovery()->discover_post_tool_context(
      nullptr, "file_read", boost::json::object{{"path", "a.rs"}}, false, core::ReadRecord{"/p/a.rs", "h", true},
      nullptr, &deferred)));
  EXPECT_TRUE(deferred.empty());
  // Without a registry there is no sub-agent to wait for.
  EXPECT_TRUE(runtime.block_on(wait_for_jobs_until(nullptr, kSubagentFinalizeWait)).has_value());
}

// The daemon's plan review reminder as `deferred_texts` shows it.
std::string review_line(bool with_reviewer) {
  const std::optional<core::Message> review = system_reminders::build_plan_review_required_message("", with_reviewer);
  const std::string& body = std::get<core::Message::SystemReminder>(review->value).reminder.body;
  return "plan-review-required: " + body.substr(0, body.find('\n'));
}

class PlanReminderTest : public testing::ToolBatchTest {
 protected:
  ToolBatchOutcome run_with(std::shared_ptr<const PostToolReminders> reminders,
                            std::vector<core::ContentBlock::ToolUse> uses) {
    app_->services.tool_registry.exchange(std::make_shared<const core::ToolMap>(tools_));
    ToolBatchPlan plan = plan_tool_batch(uses, tools_, 16, "");
    state_ = ToolBatchState{};
    ToolBatchInput input{std::move(uses), std::nullopt, std::move(plan), std::move(reminders), nullptr};
    return block_on(execute_tool_batch_sequentially(runner_, &frame_, std::move(input), &state_));
  }
};

TEST_F(PlanReminderTest, APlanToolLeavesItsCarrierBeforeItsReviewWhileAPlanIsActive) {
  script_tool({.name = "write_plan"});
  script_tool({.name = "edit_plan"});
  const std::vector<core::ContentBlock::ToolUse> calls = {
      use("w", "write_plan", boost::json::object{{"content", "step 1"}}),
      use("e", "edit_plan", boost::json::object{{"old_string", "1"}, {"new_string", "2"}})};
  struct Row {
    std::string_view label;
    bool active;
    std::shared_ptr<const PostToolReminders> reminders;
    std::vector<std::string> deferred;
  };
  const Row rows[] = {
      {"building builders and an active plan", true, std::make_shared<BuildingReminders>(),
       {"updated plan.md: step 1", "review", "replaced 1 with 2", "review"}},
      {"no active plan: no carriers", false, std::make_shared<BuildingReminders>(), {"review", "review"}},
      {"the daemon's builders", true, nullptr,
       {"active-plan-update: The active plan at `" + (tmp_ / "plan.md").string() + "` was updated. The body below is the "
        "complete current plan, and it supersedes all earlier plan content in history.",
        review_line(false),
        "active-plan-update: The active plan at `" + (tmp_ / "plan.md").string() + "` was edited. Apply this "
        "replacement against the latest full plan text in history:",
        review_line(false)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    core::PlanEpoch epoch;
    if (row.active) {
      epoch.phase = core::PlanEpoch::Phase::draft;
      epoch.path = (tmp_ / "plan.md").string();
    }
    app_->session.plan_epoch.set(epoch);
    ToolBatchOutcome outcome = run_with(row.reminders, calls);
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
    EXPECT_EQ(deferred_texts(state_), row.deferred);
  }
}

// The review follows the reminder switch, and names the reviewer only when the sub-agent tool is
// exposed and a "plan-reviewer" definition exists.
TEST_F(PlanReminderTest, ThePlanReviewFollowsItsSwitchAndTheReviewer) {
  script_tool({.name = "write_plan"});
  services::SubagentDefinition reviewer;
  reviewer.name = "plan-reviewer";
  reviewer.description = "Reviews plans.";
  struct Row {
    std::string_view label;
    bool disabled;
    bool subagent_tool;
    bool reviewer_defined;
    std::vector<std::string> deferred;
  };
  const Row rows[] = {
      {"no sub-agent tool, no reviewer", false, false, false, {review_line(false)}},
      {"a reviewer but no sub-agent tool", false, false, true, {review_line(false)}},
      {"the sub-agent tool but no reviewer", false, true, false, {review_line(false)}},
      {"the sub-agent tool and a reviewer", false, true, true, {review_line(true)}},
      {"switched off", true, true, true, {}},
  };
  const std::shared_ptr<const config::EffectiveConfig> original = app_->models.config.load();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto config = std::make_shared<config::EffectiveConfig>(*original);
    if (row.disabled) {
      config->config.daemon = config::DaemonConfig{};
      config->config.daemon->system_reminders.disabled = {"plan-review-required"};
    }
    app_->models.config.store(config);
    if (row.subagent_tool) script_tool({.name = "subagent"});
    else tools_.erase("subagent");
    app_->services.subagent_registry.exchange(std::make_shared<const services::InMemorySubagentRegistry>(
        row.reviewer_defined ? std::vector<services::SubagentDefinition>{reviewer} : std::vector<services::SubagentDefinition>{}));
    app_->session.plan_epoch.set(core::PlanEpoch{});
    ToolBatchOutcome outcome = run_with(nullptr, {use("w", "write_plan", boost::json::object{{"content", "step 1"}})});
    ASSERT_TRUE(std::holds_alternative<ToolBatchOutcome::Continue>(outcome.v));
    EXPECT_EQ(deferred_texts(state_), row.deferred);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_batch
