// The whole table of built-in system reminders, for the editors that list every one. Kept out of
// daemon.hpp, which most of the tree includes, so the table's readers alone depend on it.
#pragma once

#include <span>

#include "config/daemon.hpp"

namespace ow::config {

// Every built-in reminder, in the table's own order.
std::span<const SystemReminderDefinition> system_reminder_definitions();

}  // namespace ow::config
