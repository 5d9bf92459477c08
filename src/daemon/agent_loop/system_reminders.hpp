// A system reminder message stamped now: what every reminder the loop writes is built from.
#pragma once

#include <string>

#include "core/message/message.hpp"
#include "core/message/system_reminder.hpp"

namespace ow::daemon::agent_loop {

core::Message system_reminder(std::string slug, std::string display_name, std::string body,
                              core::SystemReminderReason reason);

}  // namespace ow::daemon::agent_loop
