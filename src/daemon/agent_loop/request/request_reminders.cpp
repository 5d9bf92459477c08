#include "daemon/agent_loop/request/request_reminders.hpp"

#include <fmt/format.h>

#include "base/digest.hpp"
#include "daemon/system_reminders/goal_carriers.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

constexpr std::string_view kUnresolvedPrefix = "builtin.tools.unresolved.";
constexpr std::size_t kLongestUnhashedName = 231;

}  // namespace

bool GoalCarriers::goal_state_carrier_needed(std::span<const core::Message> history,
                                             const std::optional<core::CurrentGoal>& goal) const {
  return system_reminders::goal_state_carrier_needed(history, goal);
}

bool GoalCarriers::goal_state_carrier_present_in_provider_epoch(std::span<const core::Message> request_history,
                                                               const std::optional<core::CurrentGoal>& goal) const {
  return system_reminders::goal_state_carrier_present_in_provider_epoch(request_history, goal);
}

std::optional<core::Message> GoalCarriers::build_goal_state_message(const std::optional<core::CurrentGoal>& goal) const {
  return system_reminders::build_goal_state_message(goal);
}

namespace unresolved_tool_hint {

std::string latch_key(std::string_view tool_name) {
  std::string key(kUnresolvedPrefix);
  if (tool_name.size() > kLongestUnhashedName) {
    key += fmt::format("{:016x}", base::fnv1a64(tool_name));
  } else {
    key += tool_name;
  }
  return key;
}

core::StateDelta latch_delta(std::string_view tool_name) {
  return core::StateDelta{core::StateDelta::ScratchWrite{core::ScratchPad::session, latch_key(tool_name), "warned"}};
}

core::Message reminder(std::span<const std::string> tool_names, base::Timestamp now) {
  core::SystemReminder r;
  r.slug = "unresolved-facet-tool";
  r.display_name = "Unresolved facet tool";
  std::string names;
  for (std::size_t i = 0; i < tool_names.size(); ++i) {
    if (i > 0) names += ", ";
    names += tool_names[i];
  }
  r.body = "The active facet declares tool names that are not present in the tool registry: " + names +
           ". Calling them will fail. This is usually a typo in the facet's `ostrawind.tools` list or a tool that is "
           "not loaded in this configuration (for example an extension or MCP tool).";
  r.reason = core::KnownSystemReminderReason::UnresolvedFacetTool{};
  r.emitted_at = now;
  return core::Message{core::Message::SystemReminder{std::move(r)}};
}

std::vector<std::string> unwarned(std::span<const std::string> tool_names, const core::DurableSessionState& state) {
  std::vector<std::string> out;
  for (const std::string& name : tool_names)
    if (!state.session_scratch.contains(latch_key(name))) out.push_back(name);
  return out;
}

}  // namespace unresolved_tool_hint

}  // namespace ow::daemon::agent_loop::request
