// What a tool call hands over when it moves a running shell or tool-flow call to the
// background: the rest of the call as a task, and how the job is to be named and shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/tool/tool_output.hpp"
#include "rt/detail/waker.hpp"

namespace ow::core {

// The end of a background call: its output and, for a shell call stopped by its time limit,
// the limit in seconds.
struct BackgroundJobOutput {
  ToolOutput output;
  std::optional<std::uint64_t> timed_out_after_secs;
};

struct BackgroundJobRequest {
  std::optional<std::string> tool_name;     // absent: "shell" or "tool_flow" by `is_tool_flow`
  std::optional<std::string> output_stem;   // stem of the job's output files
  std::optional<std::string> label;         // makes the handle readable; not kept
  std::optional<std::string> command_line;
  std::optional<std::string> owner;         // the sub-agent whose turn runs the call
  rt::Task<BackgroundJobOutput> task;
  bool is_tool_flow = false;
};

}  // namespace ow::core
