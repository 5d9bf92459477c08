#include "core/message/system_reminder.hpp"

namespace ow::core {

std::string_view SystemReminderReason::tag() const {
  if (const auto* k = known()) return k->tag();
  return std::get<Unknown>(value_).tag;
}

std::expected<KnownSystemReminderReason, SystemReminderReason> SystemReminderReason::to_known() const {
  if (const auto* k = known()) return *k;
  return std::unexpected(*this);
}

}  // namespace ow::core
