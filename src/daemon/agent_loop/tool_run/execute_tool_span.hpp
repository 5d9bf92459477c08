// The execute_tool span of one tool call. The run, the tool's task and, after a promotion, the
// background job each hold it; fields may be recorded from any of them, and the span is handed
// to the runner's exporter when the last holder lets go.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "daemon/turn_runner/runner_entry.hpp"

namespace ow::daemon::agent_loop::tool_run {

inline constexpr std::string_view kOtelTarget = "ostrawind.otel";

// "execute_tool <tool name>".
std::string execute_tool_span_name(std::string_view tool_name);

class ExecuteToolSpan {
 public:
  using Value = turn_runner::TurnSpanRecord::Value;
  ExecuteToolSpan(turn_runner::TurnSpanRecord record, std::shared_ptr<turn_runner::TurnSpanExporter> exporter)
      : record_(std::move(record)), exporter_(std::move(exporter)) {}
  ExecuteToolSpan(const ExecuteToolSpan&) = delete;
  ExecuteToolSpan& operator=(const ExecuteToolSpan&) = delete;
  ~ExecuteToolSpan();

  // The span of a call with its fields in order, the late ones empty.
  static std::shared_ptr<ExecuteToolSpan> open(std::string_view tool_name, std::string_view call_id,
                                               std::string_view session_id, std::string_view prompt_id,
                                               std::shared_ptr<turn_runner::TurnSpanExporter> exporter,
                                               const std::optional<telemetry::SpanParent>& parent = std::nullopt);

  void record(std::string_view field, Value value);
  turn_runner::TurnSpanRecord snapshot() const;

 private:
  mutable std::mutex mutex_;
  turn_runner::TurnSpanRecord record_;
  std::shared_ptr<turn_runner::TurnSpanExporter> exporter_;
};

}  // namespace ow::daemon::agent_loop::tool_run
