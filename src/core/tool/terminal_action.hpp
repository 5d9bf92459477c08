// What a tool call asks of the turn beyond its result. The slot is made fresh for each call and
// shared with the call's context services; the executor takes the value out after the call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/ids/uuid_ids.hpp"
#include "core/message/system_reminder.hpp"
#include "core/state/state_delta.hpp"
#include "rt/locked.hpp"

namespace ow::core {

struct ToolTerminalAction {
  // End the turn as cancelled: the operator cancelled a prompt the call was waiting on.
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  // A skill the continuation names, resolved when the hand-off was approved: its instructions
  // and the scratch record that keeps it across compaction.
  struct HandoffSkill {
    SystemReminder reminder;
    std::optional<StateDelta> scratch_write;
    friend bool operator==(const HandoffSkill&, const HandoffSkill&) = default;
  };
  // Clear the context and start over in `facet` with the plan as the new prompt.
  struct ContextClearingHandoff {
    std::string facet;
    std::filesystem::path plan_path;
    std::string continuation;   // the new prompt, skill references already resolved
    std::vector<HandoffSkill> skills;
    // The new prompt's id, which the skills' reminders already name; a fresh one when absent.
    std::optional<PromptId> prompt_id;
    friend bool operator==(const ContextClearingHandoff&, const ContextClearingHandoff&) = default;
  };
  std::variant<Cancel, ContextClearingHandoff> v;
  friend bool operator==(const ToolTerminalAction&, const ToolTerminalAction&) = default;
};

using ToolTerminalActionSlot = rt::Locked<std::optional<ToolTerminalAction>>;

inline std::shared_ptr<ToolTerminalActionSlot> new_terminal_action_slot() {
  return std::make_shared<ToolTerminalActionSlot>();
}

}  // namespace ow::core
