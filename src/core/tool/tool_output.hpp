// ToolOutput: what a tool's execute gives back to the tool-call executor, and the shared
// constructors of error outputs. Texts written for the model name tools by their display
// name: the turn's tool-name prefix followed by the tool name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/error/tool_error.hpp"
#include "core/state/state_delta.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::core {

struct ToolOutput {
  std::vector<StateDelta> deltas;   // never sent to clients; empty in every error output
  ToolResultContent content;
  std::optional<rl::Box<ToolLiveDisplayContent>> live_display;
  bool is_error = false;

  // An error output: no deltas, a single text, no live display.
  static ToolOutput error(std::string text);
  static ToolOutput success(std::string text);

  // True when this is an error whose single text begins with the invalid-input prefix of
  // (prefix, name).
  bool is_invalid_input_rejection_with_display(std::string_view prefix, std::string_view name) const;
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// The prefix immediately followed by the name ("wrap_" + "file_read").
std::string tool_display_name(std::string_view prefix, std::string_view name);
// "{display name} invalid input: ".
std::string invalid_tool_input_prefix_with_display(std::string_view prefix, std::string_view name);

// The same output with its deltas replaced.
ToolOutput with_deltas(ToolOutput output, std::vector<StateDelta> deltas);
// The invalid-input prefix followed by the message, without recovery guidance.
ToolOutput invalid_tool_input_output(std::string_view prefix, std::string_view name, std::string_view message);
ToolOutput tool_error(const ToolError& error);
// Write tools get the write-scope denial for a path outside the session scope, and an
// `.agentblock` denial gets its own sentence; otherwise the error's display text.
ToolOutput tool_error_for_tool(std::optional<std::string_view> name, const ToolError& error);

// How a blocking-pool task of a tool ended abnormally.
struct BlockingTaskFailure {
  enum class Kind { panicked, cancelled };
  Kind kind = Kind::panicked;
  std::string description;
};
// "internal error: {display name} blocking operation {panicked|was cancelled}: {description}".
ToolOutput blocking_panic_error(std::string_view prefix, std::string_view name, const BlockingTaskFailure& failure);

}  // namespace ow::core
