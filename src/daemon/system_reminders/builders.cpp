#include "daemon/system_reminders/builders.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "config/effective_config.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/system_reminders.hpp"

namespace ow::daemon::system_reminders {
namespace {

constexpr std::size_t kTodoTitleBytes = 50;
constexpr std::size_t kListedTodos = 5;
constexpr std::size_t kListedSubagents = 20;
constexpr std::size_t kSummaryChars = 200;
constexpr std::size_t kShortenedSummaryChars = 197;

std::optional<core::Message> from_table(std::string_view slug, std::string body, core::SystemReminderReason reason) {
  const config::SystemReminderDefinition* definition = config::system_reminder_definition(slug);
  if (!definition) return std::nullopt;
  return reminder_from_definition(*definition, std::move(body), std::move(reason));
}

std::string todo_label(const core::TodoSnapshot& todo) {
  std::string label = fmt::format("#{} ", todo.id);
  if (todo.title.size() <= kTodoTitleBytes) return label + todo.title;
  label.append(todo.title, 0, base::floor_char_boundary(todo.title, kTodoTitleBytes));
  label += "\u2026";
  return label;
}

// The first five labels joined by ", ", then " (+N more)" for the rest.
std::string todo_list(const std::vector<const core::TodoSnapshot*>& todos) {
  std::string out;
  for (std::size_t i = 0; i < todos.size() && i < kListedTodos; ++i) {
    if (i > 0) out += ", ";
    out += todo_label(*todos[i]);
  }
  if (todos.size() > kListedTodos) out += fmt::format(" (+{} more)", todos.size() - kListedTodos);
  return out;
}

std::string_view job_state_word(const core::JobStatus& status, std::string& unknown) {
  if (std::holds_alternative<core::JobStatus::Reserved>(status.v)) return "reserved";
  if (std::holds_alternative<core::JobStatus::Queued>(status.v)) return "queued";
  if (const auto* other = std::get_if<core::JobStatus::Unknown>(&status.v)) {
    unknown = fmt::format("unknown({})", other->status);
    return unknown;
  }
  return "running";
}

std::string_view outcome_word(core::SubagentResultKind kind) {
  switch (kind) {
    case core::SubagentResultKind::success: return "success";
    case core::SubagentResultKind::failure: return "failed";
    case core::SubagentResultKind::cancelled: return "cancelled";
    case core::SubagentResultKind::salvaged: return "salvaged";
    case core::SubagentResultKind::unknown: return "unknown";
  }
  return "unknown";
}

// The first line; past 200 characters its first 197 and "...".
std::string summary_line(std::string_view summary) {
  const std::string_view line = summary.substr(0, summary.find('\n'));
  std::size_t chars = 0;
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); i += base::decode_utf8_at(line, i).second) {
    if (chars == kShortenedSummaryChars) cut = i;
    ++chars;
  }
  if (chars <= kSummaryChars) return std::string(line);
  std::string out(line.substr(0, cut));
  out += "...";
  return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

core::Message reminder_from_definition(const config::SystemReminderDefinition& definition, std::string body,
                                       core::SystemReminderReason reason) {
  return agent_loop::system_reminder(std::string(definition.slug), std::string(definition.display_name),
                                     std::move(body), std::move(reason));
}

bool reminder_kind_enabled(const config::Config& config, std::string_view slug) {
  const config::SystemReminderDefinition* definition = config::system_reminder_definition(slug);
  if (!definition) return false;
  if (!config.daemon) return definition->default_enabled;
  return definition->default_enabled && config.daemon->system_reminders.is_enabled(slug);
}

const config::Config& unconfigured() {
  static const config::Config* const none = new config::Config();
  return *none;
}

const config::Config& config_in_force(const std::shared_ptr<const config::EffectiveConfig>& effective) {
  return effective ? effective->config : unconfigured();
}

bool context_pressure_enabled(const config::Config& c) { return reminder_kind_enabled(c, "context-pressure"); }
bool plan_verification_enabled(const config::Config& c) { return reminder_kind_enabled(c, "plan-verification"); }
bool repository_status_enabled(const config::Config& c) { return reminder_kind_enabled(c, "repository-status"); }
bool todo_status_nudge_enabled(const config::Config& c) { return reminder_kind_enabled(c, "todo-status-nudge"); }
bool lsp_server_missing_enabled(const config::Config& c) { return reminder_kind_enabled(c, "lsp-server-missing"); }
bool post_compaction_cwd_enabled(const config::Config& c) { return reminder_kind_enabled(c, "post-compaction-cwd"); }
bool task_tracking_nudge_enabled(const config::Config& c) { return reminder_kind_enabled(c, "task-tracking-nudge"); }
bool plan_review_required_enabled(const config::Config& c) { return reminder_kind_enabled(c, "plan-review-required"); }
bool compaction_continuation_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "compaction-continuation");
}
bool plan_mode_reinforcement_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "plan-mode-reinforcement");
}
bool conversation_update_nudge_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "conversation-update-nudge");
}
bool plan_reentry_todo_cleanup_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "plan-reentry-todo-cleanup");
}
bool working_directory_deleted_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "working-directory-deleted");
}
bool repository_metadata_changed_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "repository-metadata-changed");
}
bool post_compaction_running_jobs_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "post-compaction-running-jobs");
}
bool recently_touched_files_changed_enabled(const config::Config& c) {
  return reminder_kind_enabled(c, "recently-touched-files-changed");
}

std::optional<core::Message> build_goal_reminder_message(const core::CurrentGoal& goal, std::string_view prefix) {
  return from_table("goal-reminder",
                    fmt::format("The active goal has been automatically reiterated {} times. Re-check whether the goal "
                                "is complete, blocked, or still worth continuing. If it is complete, call {}. If "
                                "progress is blocked, call {}. Otherwise, make the next concrete step toward: {}",
                                goal.continuation_count, core::tool_display_name(prefix, "complete_goal"),
                                core::tool_display_name(prefix, "block_goal"), goal.summary),
                    core::KnownSystemReminderReason::GoalReminder{});
}

std::optional<core::Message> build_context_pressure_message() {
  return from_table("context-pressure",
                    "Context pressure is building \u2014 compaction will happen automatically soon and your work will "
                    "continue in a fresh context. If you are using todos, ensure your todo list reflects current "
                    "progress (pending, in-progress, and completed tasks) so the post-compaction session can pick up "
                    "cleanly.",
                    core::KnownSystemReminderReason::ContextPressure{});
}

std::optional<core::Message> build_plan_verification_message() {
  return from_table("plan-verification",
                    "If you are finishing up a task, verify that your implementation aligns with the plan and any "
                    "additional operator instructions you received during this work.",
                    core::KnownSystemReminderReason::PlanVerification{});
}

std::optional<core::Message> build_task_tracking_nudge_message(std::string_view prefix) {
  return from_table(
      "task-tracking-nudge",
      fmt::format("The task tools haven't been used recently. If you're working on tasks that would benefit from "
                  "tracking progress, use {} for new tasks, {} with status pending/in_progress/blocked/done for state "
                  "changes, and prefer {} when marking a task done. This is a gentle reminder \u2014 ignore if not "
                  "applicable.",
                  core::tool_display_name(prefix, "todo_create"), core::tool_display_name(prefix, "todo_update"),
                  core::tool_display_name(prefix, "todo_complete")),
      core::KnownSystemReminderReason::TaskTrackingNudge{});
}

std::optional<core::Message> build_plan_mode_reinforcement_message(std::string_view prefix) {
  return from_table(
      "plan-mode-reinforcement",
      fmt::format("Plan mode is active. You must not make edits, run side-effecting shell commands, or otherwise "
                  "change the system. Use {} only for repository-state inspection commands that built-in tools cannot "
                  "provide (git status, git log, git diff, gh). Prefer {}, {}, and {} for file inspection. Limit "
                  "actions to reading, exploring, and writing to the plan file.",
                  core::tool_display_name(prefix, "shell_exec"), core::tool_display_name(prefix, "grep"),
                  core::tool_display_name(prefix, "glob"), core::tool_display_name(prefix, "file_read")),
      core::KnownSystemReminderReason::PlanModeReinforcement{});
}

std::optional<core::Message> build_conversation_update_nudge_message(std::string_view prefix) {
  return from_table(
      "conversation-update-nudge",
      fmt::format("Several turns have passed without a conversation update. If the user-visible picture has changed "
                  "since your last update (a new phase started, a problem appeared or was resolved, work finished), "
                  "post one with `{}`. If nothing user-visible has changed, do not post one.",
                  core::tool_display_name(prefix, "conversation_update")),
      core::KnownSystemReminderReason::ConversationUpdateNudge{});
}

std::optional<core::Message> build_plan_reentry_todo_cleanup_message(std::string_view prefix) {
  return from_table(
      "plan-reentry-todo-cleanup",
      fmt::format("You just returned to plan mode after working in another facet. Review your todo list and clean up "
                  "stale items from the previous phase: mark completed tasks done with `{}` and delete discarded or "
                  "no-longer-relevant todos with `{}`. Do not add new todos for planning work.",
                  core::tool_display_name(prefix, "todo_complete"), core::tool_display_name(prefix, "todo_delete")),
      core::KnownSystemReminderReason::PlanReentryTodoCleanup{});
}

std::optional<core::Message> build_working_directory_deleted_message(std::uint64_t depth, std::string_view prefix) {
  std::string body =
      depth != 0
          ? fmt::format("The working directory no longer exists on the filesystem. Use the `{}` tool to return to a "
                        "previous directory on your working directory stack, then continue from there. Do not attempt "
                        "file or shell operations against the deleted path.",
                        core::tool_display_name(prefix, "popd"))
          : std::string("The working directory no longer exists on the filesystem and there are no previous "
                        "directories on the working directory stack. The session cannot continue with file or shell "
                        "operations. Tell the user the session is broken and they should exit.");
  return from_table("working-directory-deleted", std::move(body),
                    core::KnownSystemReminderReason::WorkingDirectoryDeleted{});
}

std::optional<core::Message> build_plan_review_required_message(std::string_view prefix, bool review_available) {
  const std::string handoff = core::tool_display_name(prefix, "handoff_plan");
  const std::string edit = core::tool_display_name(prefix, "edit_plan");
  std::string review;
  if (review_available) {
    review = fmt::format(
        " Before `{}`, run the `plan-reviewer` subagent to catch gaps in the plan shape, code grounding, and testing "
        "strategy, unless the operator has already chosen to skip review. Do not track the plan review with a todo "
        "item. Fix every `plan-reviewer` finding with `{}` or explicitly rebut it to the operator. If the most recent "
        "review returned any critical or high findings, repeat `plan-reviewer` after the fixes or rebuttals.",
        handoff, edit);
  }
  return from_table(
      "plan-review-required",
      fmt::format("You just wrote or edited the active plan with `{}` or `{}.{} If you created todos earlier in this "
                  "planning session, close them out before `{}`: mark finished tasks done with `{}`, and delete todos "
                  "you discarded or that no longer apply with `{}`. Do not call `{}` while you still have pending, "
                  "in-progress, or blocked todos, unless the operator has directed you to leave them open.",
                  core::tool_display_name(prefix, "write_plan"), edit, review, handoff,
                  core::tool_display_name(prefix, "todo_complete"), core::tool_display_name(prefix, "todo_delete"),
                  handoff),
      core::KnownSystemReminderReason::PlanReviewRequired{});
}

std::optional<core::Message> build_post_compaction_cwd_message(const std::filesystem::path& cwd,
                                                               const std::filesystem::path& project_root,
                                                               const core::CompactionId& compaction_id,
                                                               std::string_view prefix) {
  const std::string dir = base::utf8_lossy(cwd.native());
  const std::string root = base::utf8_lossy(project_root.native());
  std::string body = fmt::format("After compaction, your working directory is still `{}`.", dir);
  body += fmt::format("\nYou used `{}` to relocate here from the project root `{}`.",
                      core::tool_display_name(prefix, "pushd"), root);
  body += fmt::format(
      "\nAll relative file paths, shell commands, and tool operations resolve against `{}`, not the project root.", dir);
  return from_table("post-compaction-cwd", std::move(body),
                    core::KnownSystemReminderReason::PostCompaction{compaction_id});
}

std::optional<core::Message> build_todo_status_nudge_message(std::span<const core::TodoSnapshot> todos) {
  if (std::ranges::all_of(todos, [](const core::TodoSnapshot& t) { return t.status == core::TodoStatus::done; }))
    return std::nullopt;
  const config::SystemReminderDefinition* definition = config::system_reminder_definition("todo-status-nudge");
  if (!definition) return std::nullopt;

  std::vector<const core::TodoSnapshot*> by_id;
  by_id.reserve(todos.size());
  for (const core::TodoSnapshot& todo : todos) by_id.push_back(&todo);
  std::ranges::stable_sort(by_id, {}, &core::TodoSnapshot::id);
  std::set<std::uint64_t> done;
  for (const core::TodoSnapshot* todo : by_id)
    if (todo->status == core::TodoStatus::done) done.insert(todo->id);

  std::vector<const core::TodoSnapshot*> in_progress;
  std::vector<const core::TodoSnapshot*> blocked;
  const core::TodoSnapshot* next = nullptr;
  for (const core::TodoSnapshot* todo : by_id) {
    switch (todo->status) {
      case core::TodoStatus::in_progress: in_progress.push_back(todo); break;
      case core::TodoStatus::blocked: blocked.push_back(todo); break;
      case core::TodoStatus::pending: {
        const bool ready = std::ranges::all_of(todo->dependencies, [&](std::uint64_t id) { return done.contains(id); });
        if (!ready) {
          blocked.push_back(todo);
        } else if (!next) {
          next = todo;
        }
        break;
      }
      case core::TodoStatus::done: break;
    }
  }

  std::vector<std::string> lines;
  if (!in_progress.empty()) lines.push_back("In-progress: " + todo_list(in_progress));
  if (next) lines.push_back("Next: " + todo_label(*next));
  if (!blocked.empty() && in_progress.empty() && !next) lines.push_back("Blocked: " + todo_list(blocked));
  lines.emplace_back("Close any finished todos; mark started work in_progress.");
  return reminder_from_definition(*definition, joined_lines(lines), core::KnownSystemReminderReason::TodoStatusNudge{});
}

std::optional<core::Message> build_post_compaction_running_jobs_message(std::span<const core::JobSnapshot> jobs,
                                                                        std::span<const CompletedSubagent> completed,
                                                                        const core::CompactionId& compaction_id,
                                                                        std::string_view prefix) {
  if (jobs.empty() && completed.empty()) return std::nullopt;
  const config::SystemReminderDefinition* definition =
      config::system_reminder_definition("post-compaction-running-jobs");
  if (!definition) return std::nullopt;

  std::vector<std::string> lines;
  if (!jobs.empty()) {
    lines.emplace_back("Running background jobs:");
    for (const core::JobSnapshot& job : jobs) {
      std::string unknown;
      lines.push_back(fmt::format("  - handle: {}  tool: {}  status: {}", job.handle,
                                  core::tool_display_name(prefix, job.tool_name), job_state_word(job.status, unknown)));
    }
    lines.push_back(fmt::format("Do not call `{}` unless you have reason to believe one of these jobs has changed "
                                "state (completed, failed, or new jobs were started since compaction).",
                                core::tool_display_name(prefix, "list_jobs")));
  }
  if (!completed.empty()) {
    lines.emplace_back("Subagents that completed before compaction:");
    for (std::size_t i = 0; i < completed.size() && i < kListedSubagents; ++i) {
      lines.push_back(fmt::format("  - handle: {}  outcome: {}  summary: {}", completed[i].handle,
                                  outcome_word(completed[i].outcome), summary_line(completed[i].result_summary)));
    }
    if (completed.size() > kListedSubagents)
      lines.push_back(fmt::format("+{} more subagents completed before compaction", completed.size() - kListedSubagents));
    lines.emplace_back(
        "These subagent reports finished before compaction ran and are named here so no waiting on them is needed; "
        "any result already returned in a tool result was removed by compaction, and any queued completion "
        "notification may still drain later this turn.");
  }
  return reminder_from_definition(*definition, joined_lines(lines),
                                  core::KnownSystemReminderReason::PostCompaction{compaction_id});
}

core::Message build_permission_rule_message(std::string_view tool_name, std::string text) {
  std::string slug = "permission-rule:";
  slug += tool_name;
  return agent_loop::system_reminder(std::move(slug), "Permission rule message", std::move(text),
                                     core::KnownSystemReminderReason::PermissionRuleMessage{std::string(tool_name)});
}

core::Message build_hook_additional_context_message(std::string_view hook_name, std::string text) {
  std::string slug = "pre-model-turn:";
  slug += hook_name;
  return agent_loop::system_reminder(std::move(slug), "Pre-model-turn hook context", std::move(text),
                                     core::KnownSystemReminderReason::HookAdditionalContext{std::string(hook_name)});
}

}  // namespace ow::daemon::system_reminders
