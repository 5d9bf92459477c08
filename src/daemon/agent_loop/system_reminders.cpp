#include "daemon/agent_loop/system_reminders.hpp"

#include "base/timestamp.hpp"

namespace ow::daemon::agent_loop {

core::Message system_reminder(std::string slug, std::string display_name, std::string body,
                              core::SystemReminderReason reason) {
  core::SystemReminder reminder;
  reminder.slug = std::move(slug);
  reminder.display_name = std::move(display_name);
  reminder.body = std::move(body);
  reminder.reason = std::move(reason);
  reminder.emitted_at = base::now_utc();
  return core::Message{core::Message::SystemReminder{std::move(reminder)}};
}

}  // namespace ow::daemon::agent_loop
