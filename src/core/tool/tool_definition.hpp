// What the model is told about one tool (ToolDefinition) and its worked input examples,
// including the fixed table of the built-in tools' examples.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

// One known-good input with a short imperative title.
struct ToolInputExample {
  std::string label;
  rl::Json input;
  static ToolInputExample create(std::string_view label, rl::Json input) {
    return ToolInputExample{std::string(label), std::move(input)};
  }
  friend bool operator==(const ToolInputExample&, const ToolInputExample&) = default;
};
OW_RL_DECLARE(ToolInputExample);

struct ToolDefinition {
  std::string name;          // the wire name the model calls
  std::string description;
  rl::Json input_schema;     // a draft 2020-12 JSON Schema of the call input
  std::optional<bool> strict;   // written only when set; unset and false differ
  std::vector<ToolInputExample> examples;   // written only when not empty
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};
OW_RL_DECLARE(ToolDefinition);

// The examples of a built-in tool, a new list per call; empty for a name not in the table
// (exact, case-sensitive comparison).
std::vector<ToolInputExample> builtin_tool_examples(std::string_view tool_name);

}  // namespace ow::core
