#include "providers/history_text.hpp"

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

}  // namespace ow::providers
