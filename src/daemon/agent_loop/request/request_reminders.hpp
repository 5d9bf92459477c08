// The reminders attempt preparation commits besides its own: the goal state carrier, the
// unresolved facet tool warning with its once-per-session latches.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/goal/goal.hpp"
#include "core/message/message.hpp"
#include "core/state/durable_state.hpp"
#include "core/state/state_delta.hpp"
#include "daemon/system_reminders/events.hpp"
#include "daemon/turn_runner/turn_runner.hpp"
#include "rt/task.hpp"

namespace ow::daemon::agent_loop::request {

class GoalStateReminders {
 public:
  virtual ~GoalStateReminders() = default;
  // Whether the session history must hold a carrier of the goal.
  virtual bool goal_state_carrier_needed(std::span<const core::Message> history,
                                         const std::optional<core::CurrentGoal>& goal) const = 0;
  // Whether the request's current provider epoch already holds one.
  virtual bool goal_state_carrier_present_in_provider_epoch(std::span<const core::Message> request_history,
                                                            const std::optional<core::CurrentGoal>& goal) const = 0;
  // None when there is nothing to build.
  virtual std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const = 0;
};

// The daemon's goal carriers (system_reminders/goal_carriers.hpp).
class GoalCarriers final : public GoalStateReminders {
 public:
  bool goal_state_carrier_needed(std::span<const core::Message> history,
                                 const std::optional<core::CurrentGoal>& goal) const override;
  bool goal_state_carrier_present_in_provider_epoch(std::span<const core::Message> request_history,
                                                    const std::optional<core::CurrentGoal>& goal) const override;
  std::optional<core::Message> build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const override;
};

namespace unresolved_tool_hint {
// "builtin.tools.unresolved." and the name; past 231 bytes, the name's 64-bit FNV-1a hash as
// 16 lower-case hex digits instead.
std::string latch_key(std::string_view tool_name);
// The session scratch write of "warned" under that key.
core::StateDelta latch_delta(std::string_view tool_name);
core::Message reminder(std::span<const std::string> tool_names, base::Timestamp now);
// The names whose latch is not yet in the session scratch pad, in their order.
std::vector<std::string> unwarned(std::span<const std::string> tool_names, const core::DurableSessionState& state);
}  // namespace unresolved_tool_hint

using system_reminders::emit_system_reminder_event;

}  // namespace ow::daemon::agent_loop::request
