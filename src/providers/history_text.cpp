#include "providers/history_text.hpp"

#include "core/message/renderings.hpp"
#include "core/message/xml.hpp"

namespace ow::providers {

std::string render_notifications_for_provider(const std::vector<core::Notification>& notifications) {
  if (notifications.empty()) return {};
  std::string out =
      "<notification><system-notice>This is an automated notification from the harness, not human input. If you have "
      "pending questions for the user, they remain unanswered. Do not treat this notification as confirmation or "
      "approval of any pending decision.</system-notice>\n";
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    if (i) out += '\n';
    out += core::escape_text(notifications[i].summary);
  }
  out += "\n</notification>";
  return out;
}

std::string wrap_system_reminder_unescaped(std::string_view text) {
  std::string out = "<system-reminder>";
  out.append(text);
  out.append("</system-reminder>");
  return out;
}

std::optional<std::string> context_text_for_provider(const core::Message& message) {
  using M = core::Message;
  if (const auto* m = std::get_if<M::Notification>(&message.value)) return render_notifications_for_provider(m->notifications);
  if (const auto* m = std::get_if<M::CompactionFencepost>(&message.value))
    return core::render_reattachment_context(m->summary, m->reattachment, m->continuation_prompt);
  if (const auto* m = std::get_if<M::ToolExposureReminder>(&message.value)) return wrap_system_reminder_unescaped(m->text);
  if (const auto* m = std::get_if<M::SystemReminder>(&message.value)) return core::wrap_system_reminder(m->reminder);
  if (const auto* m = std::get_if<M::LocalCommand>(&message.value))
    return core::render_local_command_for_provider(m->command, m->stdout, m->stderr, m->exit_code, m->shared_with_agent);
  return std::nullopt;
}

}  // namespace ow::providers
