// What a tool call hands over when it moves a running shell or tool-flow call to the
// background: the rest of the call as a task, and how the job is to be named and shown.
#pragma once

#include <cstdint>
#include <mutex>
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

// The completion detail of one tool call: a shell run stopped by its time limit records the
// limit here, and whoever turns the call into a job result (the tool-call run after a promotion,
// or a background job body) reads it. Shared by the call, its run and the job.
class CompletionDetail {
 public:
  void set_timed_out_after_secs(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    timed_out_after_secs_ = seconds;
  }
  std::optional<std::uint64_t> timed_out_after_secs() const {
    std::lock_guard lock(mutex_);
    return timed_out_after_secs_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> timed_out_after_secs_;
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
