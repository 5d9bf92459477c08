#include "daemon/agent_loop/tool_run/execute_tool_span.hpp"

// gcc 12 reports false bounds warnings inside std::string's copies of literals here once the
// precompiled headers change what it inlines.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <optional>

namespace ow::daemon::agent_loop::tool_run {

std::string execute_tool_span_name(std::string_view tool_name) { return telemetry::execute_tool_span_name(tool_name); }

ExecuteToolSpan::~ExecuteToolSpan() {
  if (exporter_) exporter_->export_span(std::move(record_));
}

std::shared_ptr<ExecuteToolSpan> ExecuteToolSpan::open(std::string_view tool_name, std::string_view call_id,
                                                       std::string_view session_id, std::string_view prompt_id,
                                                       std::shared_ptr<turn_runner::TurnSpanExporter> exporter,
                                                       const std::optional<telemetry::SpanParent>& parent) {
  turn_runner::TurnSpanRecord span;
  span.name = "execute_tool";
  auto add = [&](std::string name, std::optional<Value> value) { span.fields.emplace_back(std::move(name), std::move(value)); };
  add("otel.name", execute_tool_span_name(tool_name));
  add("gen_ai.operation.name", std::string("execute_tool"));
  add("gen_ai.tool.name", std::string(tool_name));
  add("gen_ai.tool.call.id", std::string(call_id));
  add("ostrawind.session.id", std::string(session_id));
  add("gen_ai.conversation.id", std::string(session_id));
  add("ostrawind.prompt.id", std::string(prompt_id));
  for (const char* late : {"otel.status_code", "error.type", "ostrawind.operation.cancelled", "ostrawind.operation.shutdown"})
    add(late, std::nullopt);
  turn_runner::start_span(span, parent);
  return std::make_shared<ExecuteToolSpan>(std::move(span), std::move(exporter));
}

void ExecuteToolSpan::record(std::string_view field, Value value) {
  std::lock_guard lock(mutex_);
  record_.record(field, std::move(value));
}

turn_runner::TurnSpanRecord ExecuteToolSpan::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

}  // namespace ow::daemon::agent_loop::tool_run
