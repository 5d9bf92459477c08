#include "daemon/system_reminders/plan_carriers.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/tool/no_go_dirs.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/system_reminders.hpp"

namespace ow::daemon::system_reminders {
namespace {

namespace fs = std::filesystem;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool carries_plan_as_text(const core::Message::ContextCleared& cleared, const std::string& plan) {
  return cleared.plan_path && path_text(*cleared.plan_path) == plan;
}

bool is_compaction_boundary(const core::Message& m) {
  return std::holds_alternative<core::Message::CompactionFencepost>(m.value) ||
         std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(m.value);
}

bool is_plan_carrier_of(const core::Message& m, const std::string& plan) {
  const auto* reminder = std::get_if<core::Message::SystemReminder>(&m.value);
  if (!reminder) return false;
  const auto* known = reminder->reminder.reason.known();
  if (!known) return false;
  const auto* updated = std::get_if<core::KnownSystemReminderReason::ActivePlanUpdated>(&known->value);
  return updated && updated->path == plan;
}

core::Message plan_carrier(std::string body, const fs::path& plan) {
  return agent_loop::system_reminder("active-plan-update", "Active plan updated", std::move(body),
                                     core::KnownSystemReminderReason::ActivePlanUpdated{path_text(plan)});
}

}  // namespace

std::optional<core::Message> build_active_plan_updated_message(const fs::path& plan, std::string_view text) {
  if (blank(text)) return std::nullopt;
  return plan_carrier(fmt::format("The active plan at `{}` was updated. The body below is the complete current plan, "
                                  "and it supersedes all earlier plan content in history.\n\n<active-plan>\n{}\n"
                                  "</active-plan>",
                                  path_text(plan), text),
                      plan);
}

std::optional<core::Message> build_active_plan_replacement_message(const fs::path& plan, std::string_view old_text,
                                                                   std::string_view new_text) {
  if (blank(old_text)) return std::nullopt;
  return plan_carrier(fmt::format("The active plan at `{}` was edited. Apply this replacement against the latest full "
                                  "plan text in history:\n\n<plan-replacement>\n<old>\n{}\n</old>\n<new>\n{}\n</new>\n"
                                  "</plan-replacement>",
                                  path_text(plan), old_text, new_text),
                      plan);
}

core::Message build_todo_storage_rewound_message(std::string_view prefix) {
  return agent_loop::system_reminder(
      "todo-storage-rewound", "Todo storage rewound",
      fmt::format("The todo storage was rewound to match an earlier history point. Some todo IDs may have been removed "
                  "or changed. Run {} to see the current todo IDs before using {}, {}, or {}. Todo IDs are scoped to "
                  "the current session; subagents have isolated todo stores.",
                  core::tool_display_name(prefix, "todo_list"), core::tool_display_name(prefix, "todo_update"),
                  core::tool_display_name(prefix, "todo_complete"), core::tool_display_name(prefix, "todo_delete")),
      core::KnownSystemReminderReason::TodoStorageRewound{});
}

bool active_plan_carrier_needed_after_rewind(std::span<const core::Message> prefix, const fs::path& plan) {
  if (prefix.empty()) return false;
  const auto* cleared = std::get_if<core::Message::ContextCleared>(&prefix.back().value);
  return cleared && cleared->plan_path && core::same_path_components(*cleared->plan_path, plan);
}

bool active_plan_carrier_present_in_provider_epoch(std::span<const core::Message> conversation, const fs::path& plan) {
  const std::string wanted = path_text(plan);
  const std::size_t start = agent_loop::provider_history::provider_visibility_start(conversation);
  if (start > 0 && start <= conversation.size()) {
    const auto* cleared = std::get_if<core::Message::ContextCleared>(&conversation[start - 1].value);
    const bool opens_with_boundary = start < conversation.size() && is_compaction_boundary(conversation[start]);
    if (cleared && carries_plan_as_text(*cleared, wanted) && !opens_with_boundary) return true;
  }
  for (std::size_t i = start; i < conversation.size(); ++i)
    if (is_plan_carrier_of(conversation[i], wanted)) return true;
  return false;
}

}  // namespace ow::daemon::system_reminders
