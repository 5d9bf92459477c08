// The goal carrier: the whole current goal (or the statement that there is none) restated for
// the model once compaction, a clear or a restart removed the messages that set it, and the
// predicates that say whether a conversation needs one and whether the provider sees one.
// Pure; carriers have no switch in the configuration.
#pragma once

#include <optional>
#include <span>

#include "core/goal/goal.hpp"
#include "core/message/message.hpp"

namespace ow::daemon::system_reminders {

core::Message build_goal_state_message(const std::optional<core::CurrentGoal>& goal);
// With a current goal; otherwise once the conversation recorded a goal, its clearing or its
// completion. A session that never had a goal needs none.
bool goal_state_carrier_needed(std::span<const core::Message> conversation, const std::optional<core::CurrentGoal>& goal);
// The last goal carrier the provider sees states exactly this goal.
bool goal_state_carrier_present_in_provider_epoch(std::span<const core::Message> conversation,
                                                  const std::optional<core::CurrentGoal>& goal);

}  // namespace ow::daemon::system_reminders
