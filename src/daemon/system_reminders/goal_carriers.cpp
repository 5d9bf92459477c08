#include "daemon/system_reminders/goal_carriers.hpp"

#include "base/timestamp.hpp"
#include "daemon/agent_loop/history/provider_history.hpp"
#include "daemon/agent_loop/system_reminders.hpp"
#include "daemon/agents_md_reminders/agents_md_reminders.hpp"

namespace ow::daemon::system_reminders {
namespace {

constexpr std::string_view kGoalStateSlug = "goal-state";

bool records_a_goal_change(const core::Message& m) {
  const auto* update = std::get_if<core::Message::StateUpdate>(&m.value);
  if (!update) return false;
  const auto* changed = std::get_if<core::StateDelta::GoalMetadataChanged>(&update->delta.v);
  if (!changed) return false;
  return changed->goal || changed->transition == core::GoalTransitionKnown::cleared ||
         changed->transition == core::GoalTransitionKnown::completed;
}

}  // namespace

core::Message build_goal_state_message(const std::optional<core::CurrentGoal>& goal) {
  return agent_loop::system_reminder(std::string(kGoalStateSlug), "Current goal state",
                                     agents_md::goal_state_reminder_body(goal),
                                     core::KnownSystemReminderReason::GoalReminder{});
}

bool goal_state_carrier_needed(std::span<const core::Message> conversation, const std::optional<core::CurrentGoal>& goal) {
  if (goal) return true;
  for (const core::Message& m : conversation)
    if (records_a_goal_change(m)) return true;
  return false;
}

bool goal_state_carrier_present_in_provider_epoch(std::span<const core::Message> conversation,
                                                  const std::optional<core::CurrentGoal>& goal) {
  const std::string rendered = agents_md::goal_state_reminder_body(goal);
  const agent_loop::provider_history::ProviderHistory seen =
      agent_loop::provider_history::filter_history_for_provider(conversation, base::now_utc());
  for (auto it = seen.messages.rbegin(); it != seen.messages.rend(); ++it) {
    const auto* reminder = std::get_if<core::Message::SystemReminder>(&it->value);
    if (reminder && reminder->reminder.slug == kGoalStateSlug) return reminder->reminder.body == rendered;
  }
  return false;
}

}  // namespace ow::daemon::system_reminders
