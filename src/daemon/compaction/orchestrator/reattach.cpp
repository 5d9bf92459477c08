#include "daemon/compaction/orchestrator/reattach.hpp"

#include <algorithm>

#include "base/timestamp.hpp"

#include "core/tool/tool_output.hpp"
#include "daemon/tool_registry/tool_metadata.hpp"

namespace ow::daemon::compaction {

std::set<std::filesystem::path> literal_read_paths(std::span<const core::Message> messages,
                                                   const std::filesystem::path& project_dir,
                                                   const std::filesystem::path& base_dir) {
  std::set<std::filesystem::path> out;
  const tool_registry::ReadPathContext context{project_dir, base_dir, nullptr};
  for (const core::Message& message : messages) {
    const auto* assistant = std::get_if<core::Message::Assistant>(&message.value);
    if (!assistant) continue;
    for (const core::ContentBlock& block : assistant->blocks) {
      const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
      if (!use || (use->name != "file_read" && use->name != "file_read_hashline")) continue;
      const auto* input = use->input.if_object();
      if (!input) continue;
      const auto* path = input->if_contains("path");
      if (!path || !path->is_string()) continue;
      if (std::optional<std::filesystem::path> resolved =
              tool_registry::resolve_existing_read_path(context, std::string_view(path->get_string())))
        out.insert(std::move(*resolved));
    }
  }
  return out;
}

core::Message skill_reinjection_index_message(std::vector<std::string> names, rl::Timestamp emitted_at,
                                              const std::optional<std::string>& tool_name_prefix) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string body = "These skills were activated earlier in this session (chained references included):\n";
  for (const std::string& name : names) body.append("\n- ").append(name);
  body.append("\n\nCompaction no longer reloads these skills' instruction bodies automatically.\n");
  body.append("When a listed skill's guidance is relevant to the work ahead, call the `");
  body.append(core::tool_display_name(tool_name_prefix.value_or(""), "skill"));
  body.append("`\ntool with its name to read the instructions again.");
  core::SystemReminder reminder;
  reminder.slug = "skill-reinjection";
  reminder.display_name = "Skill reinjection index";
  reminder.body = std::move(body);
  reminder.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::SkillReferenceIndex{std::move(names)}};
  reminder.emitted_at = emitted_at;
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

std::vector<system_reminders::CompletedSubagent> select_undelivered_subagent_completions(
    std::span<const core::Message> history) {
  std::size_t start = 0;
  for (std::size_t i = history.size(); i > 0; --i) {
    const auto& v = history[i - 1].value;
    if (std::holds_alternative<core::Message::ContextCleared>(v) ||
        std::holds_alternative<core::Message::CompactionFencepost>(v) ||
        std::holds_alternative<core::Message::NativeCompactionBoundaryV1>(v)) {
      start = i;
      break;
    }
  }
  const auto delivered_after = [&](std::size_t at, const std::string& handle) {
    for (std::size_t j = at + 1; j < history.size(); ++j) {
      const auto* batch = std::get_if<core::Message::Notification>(&history[j].value);
      if (!batch) continue;
      for (const core::Notification& n : batch->notifications) {
        const auto* done = std::get_if<core::NotificationType::SubagentComplete>(&n.notification_type.v);
        if (done && done->handle == handle) return true;
      }
    }
    return false;
  };
  std::vector<system_reminders::CompletedSubagent> out;
  for (std::size_t i = start; i < history.size(); ++i) {
    const auto* complete = std::get_if<core::Message::SubagentComplete>(&history[i].value);
    if (!complete || delivered_after(i, complete->handle)) continue;
    out.push_back(system_reminders::CompletedSubagent{complete->handle, complete->outcome.kind, complete->result_summary});
  }
  return out;
}

std::optional<core::Message> compaction_continuation_message(const core::CompactionId& compaction_id,
                                                             core::CompactionReason reason,
                                                             const std::optional<std::string>& continuation_note,
                                                             const config::Config& config) {
  std::string body(
      "Automatic context compaction occurred. Continue working on the current task seamlessly without acknowledging "
      "the compaction.");
  if (reason == core::CompactionReason::agent_requested) {
    if (continuation_note) body.append("\n\n").append(*continuation_note);
  } else if (reason != core::CompactionReason::threshold || !system_reminders::compaction_continuation_enabled(config)) {
    return std::nullopt;
  }
  core::SystemReminder reminder;
  reminder.slug = "compaction-continuation";
  reminder.display_name = "Compaction continuation";
  reminder.body = std::move(body);
  reminder.reason = core::KnownSystemReminderReason{core::KnownSystemReminderReason::PostCompaction{compaction_id}};
  reminder.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

}  // namespace ow::daemon::compaction
