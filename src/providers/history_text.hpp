// How history entries read as text to a provider: the notification block a "notification"
// entry becomes, the reminder wrappers, and the user text of every daemon-injected context
// entry. Shared by the dialects and the scripted test provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/goal/notification.hpp"
#include "core/message/message.hpp"

namespace ow::providers {

// Empty without notifications; otherwise the harness notice and each notification's summary,
// XML-escaped, one per line, inside a <notification> element.
std::string render_notifications_for_provider(const std::vector<core::Notification>& notifications);

// The text unchanged between "<system-reminder>" and "</system-reminder>".
std::string wrap_system_reminder_unescaped(std::string_view text);

// The text a context entry shows the model as a user turn: a notification, a compaction
// fencepost (its re-attachment), a tool-exposure reminder, a system reminder or a local command
// (empty when not shared). Nothing for every other kind.
std::optional<std::string> context_text_for_provider(const core::Message& message);

}  // namespace ow::providers
