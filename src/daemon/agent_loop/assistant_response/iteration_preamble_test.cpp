// The cadences of the built-in reminders, with builders that answer for every definition.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "daemon/agent_loop/assistant_response/testing/response_testing.hpp"
#include "config/effective_config.hpp"
#include "daemon/services/todo_storage.hpp"

namespace ow::daemon::agent_loop {
namespace {

using iteration_preamble::BuiltinReminder;
using testing::ResponseTest;

class AnsweringBuilders final : public iteration_preamble::BuiltinReminderBuilders {
 public:
  bool enabled(BuiltinReminder) const override { return true; }
  std::optional<core::Message> build(BuiltinReminder which, const iteration_preamble::ReminderInputs& inputs) const override {
    last_depth = inputs.stack_depth;
    core::SystemReminder r;
    r.slug = std::string(iteration_preamble::reminder_id(which));
    r.display_name = r.slug;
    r.body = "nudge";
    r.reason = core::KnownSystemReminderReason::TaskTrackingNudge{};
    r.emitted_at = base::now_utc();
    return core::Message{core::Message::SystemReminder{std::move(r)}};
  }
  mutable std::uint64_t last_depth = 0;
};

TEST_F(ResponseTest, BuiltinRemindersFireOnTheirCadencesInOrder) {
  app_->services.todo_storage = std::make_shared<services::TodoStorage>(tmp_.path() / "todos");
  struct Row {
    std::string name;
    std::uint64_t iteration;
    std::string facet;
    bool task_tools_used;
    bool exposes_conversation_update;
    std::vector<std::string> fired;
    bool task_flag_after;
  };
  const std::vector<Row> rows = {
      {"iteration 40", 40, "execute", false, true,
       {"task-tracking-nudge", "conversation-update-nudge", "todo-status-nudge"}, false},
      {"iteration 40 in plan mode", 40, "plan", false, true,
       {"conversation-update-nudge", "plan-mode-reinforcement", "todo-status-nudge"}, false},
      {"iteration 0 fires no cadence", 0, "execute", false, true, {}, false},
      {"a todo tool ran: no nudge, flag cleared", 8, "execute", true, false, {}, false},
      {"off cadence the flag stays", 7, "execute", true, true, {}, true},
      {"conversation_update not exposed", 5, "execute", false, false, {}, false},
  };
  const AnsweringBuilders builders;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_row();
    app_->session.active_facet.with([&](std::string& facet) { facet = row.facet; });
    frame_.retry.iteration = row.iteration;
    runner_->loop.task_tools_used = row.task_tools_used;
    frame_.exposed_tool_names.reset();
    if (row.exposes_conversation_update) frame_.exposed_tool_names = std::vector<std::string>{"conversation_update"};
    auto appended = block_on(iteration_preamble::append_builtin_reminders(runner_, &frame_, &builders));
    ASSERT_TRUE(appended);
    EXPECT_EQ(*appended, !row.fired.empty());
    EXPECT_EQ(reminders_written(), row.fired);
    EXPECT_EQ(runner_->loop.task_tools_used, row.task_flag_after);
  }
}

TEST_F(ResponseTest, ADeletedWorkingDirectoryIsRemindedOncePerPath) {
  const std::filesystem::path first = tmp_ / "work";
  const std::filesystem::path second = tmp_ / "work" / "nested";
  std::filesystem::create_directories(second);
  auto push = [&](const std::filesystem::path& p) {
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(p); });
  };
  struct Step {
    std::string name;
    std::function<void()> before;
    bool fired;
    std::uint64_t depth;
  };
  const std::vector<Step> steps = {
      {"an existing directory", [&] { push(first); }, false, 0},
      {"deleted", [&] { std::filesystem::remove_all(first); }, true, 1},
      {"the same path again", [] {}, false, 0},
      // Spelled differently, the same components: still the reported path.
      {"the same path with a doubled separator", [&] {
         app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.pop(); });
         push(first.parent_path().string() + "//work");
       }, false, 0},
      {"another deleted path", [&] { push(second); }, true, 2},
  };
  const AnsweringBuilders builders;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fresh_row();
    step.before();
    frame_.retry.iteration = 3;
    builders.last_depth = 0;
    auto appended = block_on(iteration_preamble::append_builtin_reminders(runner_, &frame_, &builders));
    ASSERT_TRUE(appended) << appended.error().display();
    EXPECT_EQ(reminders_written(), step.fired ? std::vector<std::string>{"working-directory-deleted"}
                                              : std::vector<std::string>{});
    if (!step.fired) continue;
    EXPECT_EQ(builders.last_depth, step.depth);
    const core::DurableSessionState state = app_->session.session_state.get();
    const auto latch = state.session_scratch.find("builtin.reminders.cwd_deleted.fired");
    ASSERT_NE(latch, state.session_scratch.end());
    EXPECT_EQ(latch->second.as_string(), state.cwd.current().string()) << "the reported path is latched";
  }
}

TEST_F(ResponseTest, ReturningToPlanModeWithOpenTodosRemindsOnceToCleanThemUp) {
  app_->services.todo_storage = std::make_shared<services::TodoStorage>(tmp_.path() / "todos");
  auto switch_to = [&](std::string from, std::string to) {
    core::Message m{core::Message::FacetSwitch{std::move(from), std::move(to), runner_->identity.prompt_id, base::now_utc()}};
    ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, std::move(m))));
  };
  auto todos = [&](std::vector<core::TodoStatus> statuses) {
    app_->session.session_state.with([&](core::DurableSessionState& s) {
      s.todos.clear();
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        core::Todo t;
        t.id = i + 1;
        t.title = "t";
        t.status = statuses[i];
        s.todos[t.id] = t;
      }
    });
  };
  auto set_latch = [&](rl::Json value) {
    app_->session.session_state.with(
        [&](core::DurableSessionState& s) { s.session_scratch["builtin.reminders.plan_reentry.fired"] = std::move(value); });
  };
  using S = core::TodoStatus;
  struct Step {
    std::string name;
    std::function<void()> before;
    std::uint64_t iteration;
    bool fired;
  };
  const std::vector<Step> steps = {
      {"only done todos", [&] { switch_to("execute", "plan"); todos({S::done}); }, 1, false},
      {"an open todo after the move into plan", [&] { todos({S::done, S::in_progress}); }, 1, true},
      {"latched", [] {}, 1, false},
      {"a cleared latch", [&] { set_latch(boost::json::object{{"__ostrawind_clear_latch", true}}); }, 1, true},
      {"not the first iteration", [&] { set_latch(boost::json::object{{"__ostrawind_clear_latch", true}}); }, 2, false},
      {"the latest switch stayed in plan", [&] { switch_to("plan", "plan"); }, 1, false},
  };
  const AnsweringBuilders builders;
  app_->session.active_facet.with([](std::string& facet) { facet = "plan"; });
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    fresh_row();
    step.before();
    mark_log();
    frame_.retry.iteration = step.iteration;
    auto appended = block_on(iteration_preamble::append_builtin_reminders(runner_, &frame_, &builders));
    ASSERT_TRUE(appended) << appended.error().display();
    EXPECT_EQ(reminders_written(), step.fired ? std::vector<std::string>{"plan-reentry-todo-cleanup"}
                                              : std::vector<std::string>{});
    if (step.fired) {
      const core::DurableSessionState state = app_->session.session_state.get();
      EXPECT_EQ(state.session_scratch.at("builtin.reminders.plan_reentry.fired"), boost::json::value(true));
    }
  }
}

config::Config disabling(std::vector<std::string> slugs) {
  config::Config c;
  c.daemon.emplace();
  c.daemon->system_reminders.disabled = std::move(slugs);
  return c;
}

std::string body_of(const core::Message& m) {
  return std::get<core::Message::SystemReminder>(m.value).reminder.body;
}

// The catalogue's texts with the runner's prefix, and each kind switched off by the configuration.
TEST_F(ResponseTest, TheCatalogueBuildsEachDueReminderUnlessItIsDisabled) {
  app_->services.todo_storage = std::make_shared<services::TodoStorage>(tmp_.path() / "todos");
  app_->session.session_state.with([](core::DurableSessionState& s) {
    core::Todo t;
    t.id = 1;
    t.title = "write the parser";
    t.status = core::TodoStatus::in_progress;
    s.todos[t.id] = t;
  });
  struct Row {
    std::string name;
    config::Config config;
    std::vector<std::string> fired;
  };
  const std::vector<Row> rows = {
      {"nothing disabled", config::Config{}, {"task-tracking-nudge", "conversation-update-nudge", "todo-status-nudge"}},
      {"task tracking disabled", disabling({"task-tracking-nudge"}), {"conversation-update-nudge", "todo-status-nudge"}},
      {"todo nudge disabled", disabling({"todo-status-nudge"}), {"task-tracking-nudge", "conversation-update-nudge"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_row();
    runner_->tools.tool_name_prefix = "x_";
    mark_log();
    frame_.retry.iteration = 40;
    frame_.exposed_tool_names = std::vector<std::string>{"conversation_update"};
    const iteration_preamble::CatalogReminderBuilders builders(&row.config);
    auto appended = block_on(iteration_preamble::append_builtin_reminders(runner_, &frame_, &builders));
    ASSERT_TRUE(appended);
    EXPECT_EQ(reminders_written(), row.fired);
    if (!row.config.daemon) {
      std::vector<std::string> written;
      for (const core::Message& m : written_by_row())
        if (std::holds_alternative<core::Message::SystemReminder>(m.value)) written.push_back(body_of(m));
      ASSERT_EQ(written.size(), 3u);
      EXPECT_NE(written[0].find("use x_todo_create for new tasks"), std::string::npos) << written[0];
      EXPECT_NE(written[1].find("post one with `x_conversation_update`"), std::string::npos) << written[1];
      EXPECT_EQ(written[2], "In-progress: #1 write the parser\nClose any finished todos; mark started work in_progress.");
    }
  }
}

// The countdown runs whether or not a plan is active; the reminder needs one.
TEST_F(ResponseTest, PlanVerificationFollowsAGitDiffWhileAPlanIsActive) {
  auto ran = [&](std::string command) {
    core::Message::Assistant a;
    a.prompt_id = runner_->identity.prompt_id;
    a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{
        "c1", "shell_exec", boost::json::object{{"command", std::move(command)}}, std::nullopt}});
    ASSERT_TRUE(block_on(turn_runner_impl::append_message(runner_, core::Message{std::move(a)})));
  };
  auto plan = [&](bool active) {
    app_->session.plan_epoch.with([&](core::PlanEpoch& epoch) {
      epoch.phase = active ? core::PlanEpoch::Phase::draft : core::PlanEpoch::Phase::none;
      epoch.path = active ? "/plans/p.md" : "";
    });
  };
  struct Step {
    std::string name;
    std::function<void()> before;
    std::uint64_t countdown;
    bool fired;
    std::uint64_t countdown_after;
  };
  const std::vector<Step> steps = {
      {"git diff with a plan", [&] { ran("git diff --stat"); plan(true); }, 0, true, 10},
      {"still counting down", [] {}, 10, false, 9},
      {"the last step of the countdown", [] {}, 1, true, 10},
      {"no plan: the countdown restarts without a reminder", [&] { plan(false); }, 0, false, 10},
      {"a command that only mentions git", [&] { plan(true); ran("echo gitdiff"); }, 0, false, 0},
      {"git status after a separator", [&] { ran("cd sub && git status"); }, 0, true, 10},
  };
  const iteration_preamble::CatalogReminderBuilders builders(nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    fresh_row();
    step.before();
    mark_log();
    frame_.retry.iteration = 3;
    runner_->loop.plan_verification_countdown = step.countdown;
    auto appended = block_on(iteration_preamble::append_builtin_reminders(runner_, &frame_, &builders));
    ASSERT_TRUE(appended);
    EXPECT_EQ(reminders_written(), step.fired ? std::vector<std::string>{"plan-verification"} : std::vector<std::string>{});
    EXPECT_EQ(runner_->loop.plan_verification_countdown, step.countdown_after);
  }
}

}  // namespace
}  // namespace ow::daemon::agent_loop
