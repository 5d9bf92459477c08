// How the provider-bound history classifies an entry, and the repair that closes every tool
// use left without a result (a crash or a cancellation between the model's tool call and its
// answer) by inserting failed results right after the assistant message that made the call.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "base/timestamp.hpp"
#include "core/message/message.hpp"

namespace ow::core {

enum class HistoryVisibility { Conversation, ContextCleared, Reminder, Hidden };

// Reminders: notification, tool_exposure_reminder, system_reminder. Hidden: every kind that is
// never sent as itself (portable transitions and unshared local commands included).
HistoryVisibility history_visibility(const Message& message);
inline bool is_reminder_entry(const Message& m) { return history_visibility(m) == HistoryVisibility::Reminder; }
inline bool is_hidden_entry(const Message& m) { return history_visibility(m) == HistoryVisibility::Hidden; }

inline constexpr std::string_view kCancelledToolResultText = "tool execution cancelled by user";
// What a resumed session records for a call its earlier daemon never answered: that daemon
// stopped or lost the result while the tool ran, and nobody can say what the tool did.
inline constexpr std::string_view kUnknownToolOutcomeText =
    "tool outcome unknown: the session's daemon stopped, or could not save the result, while this tool was running; "
    "its effects may or may not have happened";

// Inserts, directly after each assistant message whose tool uses are not all answered before
// the exchange is closed by a later conversation entry, one tool_result message (time `now`,
// the assistant's prompt) with an error result of `text` per unanswered id, in the ids' order.
// Returns the number of messages inserted; 0 leaves the list untouched.
std::size_t repair_all_dangling_tool_uses(std::vector<Message>& history, base::Timestamp now,
                                          std::string_view text = kCancelledToolResultText);

}  // namespace ow::core
