// How a reminder the daemon wrote reaches clients and the durable history: the system_reminder
// event of a reminder message, its emission, and the drain of the pending daemon message queue
// (messages parked while the conversation ended with tool calls still waiting for results).
#pragma once

#include <memory>
#include <optional>

#include "core/event/daemon_event.hpp"
#include "core/message/message.hpp"
#include "rt/task.hpp"

namespace ow::daemon::turn_runner {
struct TurnRunner;
}

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::system_reminders {

// The system_reminder event of a reminder message, its sub-agent handle left for the scoped
// sender to fill; none for any other message.
std::optional<core::DaemonEvent> message_to_event(const core::Message& message);

// Sends the event of a reminder already in the durable history; a failed send is logged, not
// returned. Other messages are ignored.
rt::Task<void> emit_system_reminder_event(std::shared_ptr<turn_runner::TurnRunner> runner, core::Message reminder);

// Appends every queued message, in queue order, through a main-session runner built for the
// drain, and only then removes them from the front of the queue; messages queued meanwhile
// stay behind. Never fails its caller: a failure is logged and the queue is left as it was.
// Call it only where every tool call of the conversation has its result.
rt::Task<void> drain_pending_daemon_messages(std::shared_ptr<state::AppState> app);

}  // namespace ow::daemon::system_reminders
