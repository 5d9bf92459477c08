// What a tool call asks of the turn beyond its result. The slot is made fresh for each call and
// shared with the call's context services; the executor takes the value out after the call.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "rt/locked.hpp"

namespace ow::core {

struct ToolTerminalAction {
  // End the turn as cancelled: the operator cancelled a prompt the call was waiting on.
  struct Cancel {
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  std::variant<Cancel> v;
  friend bool operator==(const ToolTerminalAction&, const ToolTerminalAction&) = default;
};

using ToolTerminalActionSlot = rt::Locked<std::optional<ToolTerminalAction>>;

inline std::shared_ptr<ToolTerminalActionSlot> new_terminal_action_slot() {
  return std::make_shared<ToolTerminalActionSlot>();
}

}  // namespace ow::core
