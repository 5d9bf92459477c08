#include "cli/tui/slash_commands/slash_tasks.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "cli/tui/link/spawn_actions.hpp"

namespace ow::cli::tui::slash_commands {

namespace {

constexpr std::string_view kSlashTasksLogTarget = "ostrawind_cli::tui::slash_commands";

// Submits `text` as a prompt and sends what the answer means; `resumed` names the goal a resume
// prompt is for.
rt::Task<void> prompt_and_report(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string text,
                                 std::optional<core::GoalId> resumed) {
  auto call = transport.prompt(text, {});
  auto result = co_await std::move(call);
  TuiExternalEvent event = prompt_answer_event(std::move(result), [&](core::PromptAccepted accepted) {
    if (resumed) return TuiExternalEvent(TuiExternalEvent::GoalResumed{*resumed, std::move(text), std::move(accepted)});
    return TuiExternalEvent(TuiExternalEvent::PromptAccepted{std::move(text), std::move(accepted)});
  });
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> goal_set_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string text) {
  auto call = transport.set_goal(text);
  auto result = co_await std::move(call);
  if (!result) {
    const std::string error = result.error().display();
    OW_LOG_WARN(kSlashTasksLogTarget, "goal set failed", {"err", error});
    TuiExternalEvent event(TuiExternalEvent::PromptFailed{"Goal not set: " + error});
    co_await deliver(std::move(sender), std::move(event));
    co_return;
  }
  co_await prompt_and_report(std::move(transport), std::move(sender), std::move(text), std::nullopt);
}

rt::Task<void> goal_resume_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.resume_goal();
  auto result = co_await std::move(call);
  if (!result) {
    const std::string error = result.error().display();
    OW_LOG_WARN(kSlashTasksLogTarget, "goal resume failed", {"err", error});
    TuiExternalEvent event(TuiExternalEvent::PromptFailed{"Goal not resumed: " + error});
    co_await deliver(std::move(sender), std::move(event));
    co_return;
  }
  if (auto* queued = std::get_if<core::GoalResumeQueued>(&result->v)) {
    TuiExternalEvent event(TuiExternalEvent::GoalResumeQueued{std::move(*queued)});
    co_await deliver(std::move(sender), std::move(event));
    co_return;
  }
  core::CurrentGoal goal = std::move(std::get<core::GoalLifecycleResponse>(result->v).goal);
  co_await prompt_and_report(std::move(transport), std::move(sender), std::move(goal.summary), goal.id);
}

rt::Task<void> goal_pause_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.pause_goal();
  auto result = co_await std::move(call);
  TuiExternalEvent::GoalPaused paused{std::unexpected(std::string())};
  if (result) {
    paused.result = std::move(*result);
  } else {
    paused.result = std::unexpected(result.error().display());
    OW_LOG_WARN(kSlashTasksLogTarget, "goal pause failed", {"err", paused.result.error()});
  }
  TuiExternalEvent event(std::move(paused));
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> goal_clear_task(client::ProductionDaemonTransport transport, TuiEventSender sender) {
  auto call = transport.clear_goal();
  auto result = co_await std::move(call);
  if (!result) {
    const std::string error = result.error().display();
    OW_LOG_WARN(kSlashTasksLogTarget, "goal clear failed", {"err", error});
    TuiExternalEvent event(TuiExternalEvent::PromptFailed{"Goal not cleared: " + error});
    co_await deliver(std::move(sender), std::move(event));
    co_return;
  }
  OW_LOG_DEBUG(kSlashTasksLogTarget, "goal clear acknowledged",
               {"outcome", *result ? rl::to_json(**result) : std::string("cleared")});
  TuiExternalEvent event(TuiExternalEvent::GoalCleared{std::move(*result)});
  co_await deliver(std::move(sender), std::move(event));
}

rt::Task<void> mcp_toggle_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string server,
                               std::string action) {
  std::expected<void, client::TuiTransportError> result;
  if (action == "enable") {
    auto call = transport.enable_mcp_server(server);
    result = co_await std::move(call);
  } else {
    auto call = transport.disable_mcp_server(server);
    result = co_await std::move(call);
  }
  if (!result) {
    const std::string error = result.error().display();
    OW_LOG_WARN(kSlashTasksLogTarget, "MCP enable/disable failed", {"err", error}, {"server", server});
    // A failure shown only in the log reads as success on screen.
    TuiExternalEvent event(TuiExternalEvent::BackgroundFailed{fmt::format("MCP {} failed for {}: {}", action, server, error)});
    co_await deliver(std::move(sender), std::move(event));
  }
}

rt::Task<void> local_shell_task(client::ProductionDaemonTransport transport, TuiEventSender sender, std::string command,
                                bool visible) {
  auto call = transport.local_shell(std::move(command), visible);
  auto result = co_await std::move(call);
  std::expected<core::LocalShellResponse, std::string> outcome;
  if (result) {
    outcome = std::move(*result);
  } else {
    outcome = std::unexpected(result.error().display());
  }
  TuiExternalEvent event(TuiExternalEvent::LocalShellCompleted{std::move(outcome)});
  co_await deliver(std::move(sender), std::move(event));
}

}  // namespace

void spawn_local_shell(TaskHandles tasks, std::string command, bool visible) {
  tasks.runtime.spawn(local_shell_task(tasks.transport, tasks.sender, std::move(command), visible), "tui-local-shell");
}

void spawn_goal_set_and_prompt(TaskHandles tasks, std::string text) {
  tasks.runtime.spawn(goal_set_task(tasks.transport, tasks.sender, std::move(text)), "tui-goal-set");
}

void spawn_goal_resume_and_prompt(TaskHandles tasks) {
  tasks.runtime.spawn(goal_resume_task(tasks.transport, tasks.sender), "tui-goal-resume");
}

void spawn_goal_pause(TaskHandles tasks) { tasks.runtime.spawn(goal_pause_task(tasks.transport, tasks.sender), "tui-goal-pause"); }

void spawn_goal_clear(TaskHandles tasks) { tasks.runtime.spawn(goal_clear_task(tasks.transport, tasks.sender), "tui-goal-clear"); }

void spawn_mcp_toggle(TaskHandles tasks, std::string server, std::string action) {
  tasks.runtime.spawn(mcp_toggle_task(tasks.transport, tasks.sender, std::move(server), std::move(action)),
                      "tui-mcp-toggle");
}

}  // namespace ow::cli::tui::slash_commands
