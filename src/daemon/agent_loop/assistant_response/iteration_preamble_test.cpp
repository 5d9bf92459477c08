// The cadences of the built-in reminders, with builders that answer for every definition.
#include <gtest/gtest.h>

#include "daemon/agent_loop/assistant_response/response_testing.hpp"
#include "daemon/services/todo_storage.hpp"

namespace ow::daemon::agent_loop {
namespace {

using iteration_preamble::BuiltinReminder;
using testing::ResponseTest;

class AnsweringBuilders final : public iteration_preamble::BuiltinReminderBuilders {
 public:
  bool enabled(BuiltinReminder) const override { return true; }
  std::optional<core::Message> build(BuiltinReminder which, const iteration_preamble::ReminderInputs&) const override {
    core::SystemReminder r;
    r.slug = std::string(iteration_preamble::reminder_id(which));
    r.display_name = r.slug;
    r.body = "nudge";
    r.reason = core::KnownSystemReminderReason::TaskTrackingNudge{};
    r.emitted_at = base::now_utc();
    return core::Message{core::Message::SystemReminder{std::move(r)}};
  }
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

TEST_F(ResponseTest, WithoutDefinitionsNoBuiltinReminderIsAppended) {
  frame_.retry.iteration = 40;
  frame_.exposed_tool_names = std::vector<std::string>{"conversation_update"};
  auto appended = block_on(
      iteration_preamble::append_builtin_reminders(runner_, &frame_, &iteration_preamble::builtin_reminder_builders()));
  ASSERT_TRUE(appended);
  EXPECT_FALSE(*appended);
  EXPECT_TRUE(written_by_row().empty());
}

}  // namespace
}  // namespace ow::daemon::agent_loop
