// The catalogue's texts word for word, with and without a tool-name prefix, and the switches
// the configuration's list of disabled reminders sets.
#include "daemon/system_reminders/builders.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "config/effective_config.hpp"

namespace ow::daemon::system_reminders {
namespace {

const core::SystemReminder& reminder_of(const core::Message& message) {
  return std::get<core::Message::SystemReminder>(message.value).reminder;
}

// Every "$p" of a golden text stands for the tool-name prefix.
std::string with_prefix(std::string text, std::string_view prefix) {
  for (std::size_t at = text.find("$p"); at != std::string::npos; at = text.find("$p", at + prefix.size()))
    text.replace(at, 2, prefix);
  return text;
}

core::CurrentGoal goal_reiterated(std::uint32_t times) {
  core::CurrentGoal goal;
  goal.summary = "ship the parser";
  goal.continuation_count = times;
  return goal;
}

TEST(ReminderCatalogue, FixedTextsWithTheirSlugsTitlesAndReasons) {
  const core::CompactionId compaction = core::CompactionId::new_v7();
  struct Row {
    std::string name;
    std::function<std::optional<core::Message>(std::string_view prefix)> build;
    std::string slug;
    std::string title;
    std::string reason;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"goal reminder", [](std::string_view p) { return build_goal_reminder_message(goal_reiterated(24), p); },
       "goal-reminder", "Goal reminder", "goal_reminder",
       "The active goal has been automatically reiterated 24 times. Re-check whether the goal is complete, blocked, or "
       "still worth continuing. If it is complete, call $pcomplete_goal. If progress is blocked, call $pblock_goal. "
       "Otherwise, make the next concrete step toward: ship the parser"},
      {"context pressure", [](std::string_view) { return build_context_pressure_message(); }, "context-pressure",
       "Context pressure", "context_pressure",
       "Context pressure is building \u2014 compaction will happen automatically soon and your work will continue in a "
       "fresh context. If you are using todos, ensure your todo list reflects current progress (pending, in-progress, "
       "and completed tasks) so the post-compaction session can pick up cleanly."},
      {"plan verification", [](std::string_view) { return build_plan_verification_message(); }, "plan-verification",
       "Plan verification", "plan_verification",
       "If you are finishing up a task, verify that your implementation aligns with the plan and any additional "
       "operator instructions you received during this work."},
      {"task tracking", [](std::string_view p) { return build_task_tracking_nudge_message(p); }, "task-tracking-nudge",
       "Task tracking nudge", "task_tracking_nudge",
       "The task tools haven't been used recently. If you're working on tasks that would benefit from tracking "
       "progress, use $ptodo_create for new tasks, $ptodo_update with status pending/in_progress/blocked/done for "
       "state changes, and prefer $ptodo_complete when marking a task done. This is a gentle reminder \u2014 ignore "
       "if not applicable."},
      {"plan mode", [](std::string_view p) { return build_plan_mode_reinforcement_message(p); },
       "plan-mode-reinforcement", "Plan mode reinforcement", "plan_mode_reinforcement",
       "Plan mode is active. You must not make edits, run side-effecting shell commands, or otherwise change the "
       "system. Use $pshell_exec only for repository-state inspection commands that built-in tools cannot provide "
       "(git status, git log, git diff, gh). Prefer $pgrep, $pglob, and $pfile_read for file inspection. Limit "
       "actions to reading, exploring, and writing to the plan file."},
      {"conversation update", [](std::string_view p) { return build_conversation_update_nudge_message(p); },
       "conversation-update-nudge", "Conversation update nudge", "conversation_update_nudge",
       "Several turns have passed without a conversation update. If the user-visible picture has changed since your "
       "last update (a new phase started, a problem appeared or was resolved, work finished), post one with "
       "`$pconversation_update`. If nothing user-visible has changed, do not post one."},
      {"plan re-entry", [](std::string_view p) { return build_plan_reentry_todo_cleanup_message(p); },
       "plan-reentry-todo-cleanup", "Plan re-entry todo cleanup", "plan_reentry_todo_cleanup",
       "You just returned to plan mode after working in another facet. Review your todo list and clean up stale items "
       "from the previous phase: mark completed tasks done with `$ptodo_complete` and delete discarded or "
       "no-longer-relevant todos with `$ptodo_delete`. Do not add new todos for planning work."},
      {"deleted directory with an earlier one", [](std::string_view p) { return build_working_directory_deleted_message(1, p); },
       "working-directory-deleted", "Working directory deleted", "working_directory_deleted",
       "The working directory no longer exists on the filesystem. Use the `$ppopd` tool to return to a previous "
       "directory on your working directory stack, then continue from there. Do not attempt file or shell operations "
       "against the deleted path."},
      {"deleted directory, nothing to return to", [](std::string_view p) { return build_working_directory_deleted_message(0, p); },
       "working-directory-deleted", "Working directory deleted", "working_directory_deleted",
       "The working directory no longer exists on the filesystem and there are no previous directories on the working "
       "directory stack. The session cannot continue with file or shell operations. Tell the user the session is "
       "broken and they should exit."},
      {"plan review, no reviewer", [](std::string_view p) { return build_plan_review_required_message(p, false); },
       "plan-review-required", "Plan review required", "plan_review_required",
       "You just wrote or edited the active plan with `$pwrite_plan` or `$pedit_plan. If you created todos earlier in "
       "this planning session, close them out before `$phandoff_plan`: mark finished tasks done with "
       "`$ptodo_complete`, and delete todos you discarded or that no longer apply with `$ptodo_delete`. Do not call "
       "`$phandoff_plan` while you still have pending, in-progress, or blocked todos, unless the operator has directed "
       "you to leave them open."},
      {"plan review with the reviewer", [](std::string_view p) { return build_plan_review_required_message(p, true); },
       "plan-review-required", "Plan review required", "plan_review_required",
       "You just wrote or edited the active plan with `$pwrite_plan` or `$pedit_plan. Before `$phandoff_plan`, run the "
       "`plan-reviewer` subagent to catch gaps in the plan shape, code grounding, and testing strategy, unless the "
       "operator has already chosen to skip review. Do not track the plan review with a todo item. Fix every "
       "`plan-reviewer` finding with `$pedit_plan` or explicitly rebut it to the operator. If the most recent review "
       "returned any critical or high findings, repeat `plan-reviewer` after the fixes or rebuttals. If you created "
       "todos earlier in this planning session, close them out before `$phandoff_plan`: mark finished tasks done with "
       "`$ptodo_complete`, and delete todos you discarded or that no longer apply with `$ptodo_delete`. Do not call "
       "`$phandoff_plan` while you still have pending, in-progress, or blocked todos, unless the operator has directed "
       "you to leave them open."},
      {"post-compaction directory", [&](std::string_view p) {
         return build_post_compaction_cwd_message("/w/proj/sub", "/w/proj", compaction, p);
       },
       "post-compaction-cwd", "Post-compaction CWD reorientation", "post_compaction",
       "After compaction, your working directory is still `/w/proj/sub`.\nYou used `$ppushd` to relocate here from "
       "the project root `/w/proj`.\nAll relative file paths, shell commands, and tool operations resolve against "
       "`/w/proj/sub`, not the project root."},
      {"permission rule", [](std::string_view) { return build_permission_rule_message("shell_exec", "ask first"); },
       "permission-rule:shell_exec", "Permission rule message", "permission_rule_message", "ask first"},
      {"hook context", [](std::string_view) { return build_hook_additional_context_message("lint", "ran clean"); },
       "pre-model-turn:lint", "Pre-model-turn hook context", "hook_additional_context", "ran clean"},
  };
  for (const std::string_view prefix : {"", "x_"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " with prefix \"" + std::string(prefix) + "\"");
      const std::optional<core::Message> built = row.build(prefix);
      ASSERT_TRUE(built.has_value());
      const core::SystemReminder& r = reminder_of(*built);
      EXPECT_EQ(r.slug, row.slug);
      EXPECT_EQ(r.display_name, row.title);
      EXPECT_EQ(r.reason.tag(), row.reason);
      EXPECT_EQ(r.body, with_prefix(row.body, prefix));
    }
  }
  const core::SystemReminder cwd = reminder_of(*build_post_compaction_cwd_message("/a", "/b", compaction, ""));
  EXPECT_EQ(std::get<core::KnownSystemReminderReason::PostCompaction>(cwd.reason.known()->value).compaction_id, compaction);
}

TEST(ReminderCatalogue, APathThatIsNotUtf8IsShownLossily) {
  const std::string bad("/w/\xff", 4);
  const auto built = build_post_compaction_cwd_message(bad, "/w", core::CompactionId::new_v7(), "");
  ASSERT_TRUE(built);
  EXPECT_NE(reminder_of(*built).body.find("`/w/\uFFFD`"), std::string::npos) << reminder_of(*built).body;
}

core::TodoSnapshot todo(std::uint64_t id, core::TodoStatus status, std::string title = "",
                        std::vector<std::uint64_t> dependencies = {}) {
  core::TodoSnapshot t;
  t.id = id;
  t.status = status;
  t.title = title.empty() ? "t" + std::to_string(id) : std::move(title);
  t.dependencies = std::move(dependencies);
  return t;
}

TEST(ReminderCatalogue, TodoStatusNudge) {
  using S = core::TodoStatus;
  const std::string close = "Close any finished todos; mark started work in_progress.";
  std::vector<core::TodoSnapshot> seven;
  for (std::uint64_t id = 7; id >= 1; --id) seven.push_back(todo(id, S::in_progress));
  const std::string fifty(50, 'a');
  struct Row {
    std::string name;
    std::vector<core::TodoSnapshot> todos;
    std::optional<std::string> body;
  };
  const std::vector<Row> rows = {
      {"no todos", {}, std::nullopt},
      {"every todo done", {todo(1, S::done), todo(2, S::done)}, std::nullopt},
      {"in progress and next; the blocked one is left out",
       {todo(1, S::pending, "a", {3}), todo(2, S::pending, "b"), todo(3, S::in_progress, "c")},
       "In-progress: #3 c\nNext: #2 b\n" + close},
      {"seven in progress: five by id and the rest counted", seven,
       "In-progress: #1 t1, #2 t2, #3 t3, #4 t4, #5 t5 (+2 more)\n" + close},
      {"the first ready pending todo by id is next", {todo(5, S::pending), todo(4, S::pending)}, "Next: #4 t4\n" + close},
      {"a done dependency makes a todo ready", {todo(1, S::done), todo(2, S::pending, "b", {1})}, "Next: #2 b\n" + close},
      {"blocked only without in-progress and next",
       {todo(3, S::pending, "waits", {9}), todo(1, S::blocked, "stuck")}, "Blocked: #1 stuck, #3 waits\n" + close},
      {"blocked left out when a todo is next", {todo(1, S::blocked), todo(2, S::pending)}, "Next: #2 t2\n" + close},
      {"a title of 51 bytes is cut at 50", {todo(1, S::pending, fifty + "b")}, "Next: #1 " + fifty + "\u2026\n" + close},
      {"a title of exactly 50 bytes is whole", {todo(1, S::pending, fifty)}, "Next: #1 " + fifty + "\n" + close},
      {"a cut never splits a character",
       {todo(1, S::pending, std::string(49, 'a') + "\u00e9z")}, "Next: #1 " + std::string(49, 'a') + "\u2026\n" + close},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<core::Message> built = build_todo_status_nudge_message(row.todos);
    ASSERT_EQ(built.has_value(), row.body.has_value());
    if (!built) continue;
    EXPECT_EQ(reminder_of(*built).slug, "todo-status-nudge");
    EXPECT_EQ(reminder_of(*built).reason.tag(), "todo_status_nudge");
    EXPECT_EQ(reminder_of(*built).body, *row.body);
  }
}

core::JobSnapshot job(std::string handle, std::string tool, core::JobStatus status) {
  core::JobSnapshot j;
  j.handle = std::move(handle);
  j.tool_name = std::move(tool);
  j.status = std::move(status);
  return j;
}

std::vector<CompletedSubagent> subagents(std::size_t n) {
  std::vector<CompletedSubagent> out;
  for (std::size_t i = 1; i <= n; ++i) out.push_back({"s" + std::to_string(i), core::SubagentResultKind::success, "ok"});
  return out;
}

TEST(ReminderCatalogue, PostCompactionRunningJobs) {
  const std::string jobs_end =
      "Do not call `$plist_jobs` unless you have reason to believe one of these jobs has changed state (completed, "
      "failed, or new jobs were started since compaction).";
  const std::string subagents_end =
      "These subagent reports finished before compaction ran and are named here so no waiting on them is needed; any "
      "result already returned in a tool result was removed by compaction, and any queued completion notification "
      "may still drain later this turn.";
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "  - handle: s" + std::to_string(i) + "  outcome: success  summary: ok\n";
  const std::string e200(200, 'e');
  std::string accented;
  for (int i = 0; i < 201; ++i) accented += "\u00e9";
  std::string accented_cut;
  for (int i = 0; i < 197; ++i) accented_cut += "\u00e9";
  struct Row {
    std::string name;
    std::vector<core::JobSnapshot> jobs;
    std::vector<CompletedSubagent> done;
    std::optional<std::string> body;
  };
  const std::vector<Row> rows = {
      {"nothing to list", {}, {}, std::nullopt},
      {"state words of live jobs",
       {job("j1", "shell_exec", {core::JobStatus::Reserved{}}), job("j2", "subagent", {core::JobStatus::Running{}}),
        job("j3", "shell_exec", {core::JobStatus::Queued{}}), job("j4", "shell_exec", {core::JobStatus::Unknown{"7"}})},
       {},
       "Running background jobs:\n  - handle: j1  tool: $pshell_exec  status: reserved\n  - handle: j2  tool: $psubagent  "
       "status: running\n  - handle: j3  tool: $pshell_exec  status: queued\n  - handle: j4  tool: $pshell_exec  status: "
       "unknown(7)\n" + jobs_end},
      {"three sub-agents and no jobs",
       {},
       {{"a", core::SubagentResultKind::failure, "broke"}, {"b", core::SubagentResultKind::cancelled, "stop"},
        {"c", core::SubagentResultKind::salvaged, "part"}},
       "Subagents that completed before compaction:\n  - handle: a  outcome: failed  summary: broke\n  - handle: b  "
       "outcome: cancelled  summary: stop\n  - handle: c  outcome: salvaged  summary: part\n" + subagents_end},
      {"twenty-three sub-agents", {}, subagents(23),
       "Subagents that completed before compaction:\n" + twenty + "+3 more subagents completed before compaction\n" +
           subagents_end},
      {"both lists", {job("j1", "shell_exec", {core::JobStatus::Running{}})}, subagents(1),
       "Running background jobs:\n  - handle: j1  tool: $pshell_exec  status: running\n" + jobs_end +
           "\nSubagents that completed before compaction:\n  - handle: s1  outcome: success  summary: ok\n" +
           subagents_end},
      {"a summary of 201 characters", {}, {{"a", core::SubagentResultKind::unknown, accented}},
       "Subagents that completed before compaction:\n  - handle: a  outcome: unknown  summary: " + accented_cut + "...\n" +
           subagents_end},
      {"a summary of 200 characters", {}, {{"a", core::SubagentResultKind::success, e200}},
       "Subagents that completed before compaction:\n  - handle: a  outcome: success  summary: " + e200 + "\n" +
           subagents_end},
      {"only the first line of a summary", {}, {{"a", core::SubagentResultKind::success, "a\nb"}},
       "Subagents that completed before compaction:\n  - handle: a  outcome: success  summary: a\n" + subagents_end},
  };
  const core::CompactionId compaction = core::CompactionId::new_v7();
  for (const std::string_view prefix : {"", "x_"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name + " with prefix \"" + std::string(prefix) + "\"");
      const auto built = build_post_compaction_running_jobs_message(row.jobs, row.done, compaction, prefix);
      ASSERT_EQ(built.has_value(), row.body.has_value());
      if (!built) continue;
      EXPECT_EQ(reminder_of(*built).slug, "post-compaction-running-jobs");
      EXPECT_EQ(reminder_of(*built).display_name, "Post-compaction running jobs");
      EXPECT_EQ(reminder_of(*built).body, with_prefix(*row.body, prefix));
    }
  }
}

config::Config with_disabled(std::vector<std::string> slugs) {
  config::Config c;
  c.daemon.emplace();
  c.daemon->system_reminders.disabled = std::move(slugs);
  return c;
}

TEST(ReminderCatalogue, EnableChecksReadTheDisabledList) {
  using Check = bool (*)(const config::Config&);
  const std::vector<std::pair<std::string, Check>> checks = {
      {"context-pressure", context_pressure_enabled},
      {"plan-verification", plan_verification_enabled},
      {"repository-status", repository_status_enabled},
      {"todo-status-nudge", todo_status_nudge_enabled},
      {"lsp-server-missing", lsp_server_missing_enabled},
      {"post-compaction-cwd", post_compaction_cwd_enabled},
      {"task-tracking-nudge", task_tracking_nudge_enabled},
      {"plan-review-required", plan_review_required_enabled},
      {"compaction-continuation", compaction_continuation_enabled},
      {"plan-mode-reinforcement", plan_mode_reinforcement_enabled},
      {"conversation-update-nudge", conversation_update_nudge_enabled},
      {"plan-reentry-todo-cleanup", plan_reentry_todo_cleanup_enabled},
      {"working-directory-deleted", working_directory_deleted_enabled},
      {"repository-metadata-changed", repository_metadata_changed_enabled},
      {"post-compaction-running-jobs", post_compaction_running_jobs_enabled},
      {"recently-touched-files-changed", recently_touched_files_changed_enabled},
  };
  struct Row {
    std::string name;
    config::Config config;
    std::string off;   // the one kind switched off, if any
  };
  const std::vector<Row> rows = {
      {"no daemon block", config::Config{}, ""},
      {"a daemon block disabling nothing", with_disabled({}), ""},
      {"plan-verification disabled", with_disabled({"plan-verification"}), "plan-verification"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [slug, check] : checks) {
      EXPECT_EQ(check(row.config), slug != row.off) << slug;
      EXPECT_EQ(reminder_kind_enabled(row.config, slug), slug != row.off) << slug;
    }
    EXPECT_FALSE(reminder_kind_enabled(row.config, "no-such-reminder")) << "an unknown slug is never enabled";
    EXPECT_FALSE(reminder_kind_enabled(row.config, "permission-rule:shell_exec"));
  }
  EXPECT_FALSE(reminder_kind_enabled(with_disabled({"goal-reminder"}), "goal-reminder"));
  EXPECT_TRUE(reminder_kind_enabled(unconfigured(), "goal-reminder"));
}

}  // namespace
}  // namespace ow::daemon::system_reminders
