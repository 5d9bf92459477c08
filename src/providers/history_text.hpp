// How history entries read as text to a provider: the notification block a "notification"
// entry becomes. Shared by the dialects and the scripted test provider.
#pragma once

#include <string>
#include <vector>

#include "core/goal/notification.hpp"

namespace ow::providers {

// Empty without notifications; otherwise the harness notice and each notification's summary,
// XML-escaped, one per line, inside a <notification> element.
std::string render_notifications_for_provider(const std::vector<core::Notification>& notifications);

}  // namespace ow::providers
