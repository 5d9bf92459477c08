#include "daemon/agent_loop/stream_attempt/chat_span.hpp"

// gcc 12 reports false bounds warnings inside std::string's copies of literals here once the
// precompiled headers change what it inlines.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include <optional>
#include <string>

namespace ow::daemon::agent_loop {

turn_runner::TurnSpanRecord open_chat_span(const turn_runner::TurnRunner& runner) {
  using Value = turn_runner::TurnSpanRecord::Value;
  turn_runner::TurnSpanRecord span;
  span.name = "chat";
  auto add = [&](std::string name, std::optional<Value> value) { span.fields.emplace_back(std::move(name), std::move(value)); };
  const std::string& model = runner.model.model.name;
  add("otel.name", Value(telemetry::chat_span_name(model)));
  add("otel.kind", Value(std::string("client")));
  add("gen_ai.operation.name", Value(std::string("chat")));
  add("gen_ai.provider.name", Value(runner.model.model.provider));
  add("gen_ai.request.model", Value(model));
  add("ostrawind.session.id", Value(std::string(runner.identity.session_id.as_str())));
  add("gen_ai.conversation.id", Value(std::string(runner.identity.session_id.as_str())));
  add("ostrawind.prompt.id", Value(runner.identity.prompt_id.to_string()));
  for (const char* empty : {"gen_ai.usage.input_tokens", "gen_ai.usage.output_tokens",
                            "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.cache_read.input_tokens",
                            "otel.status_code", "error.type", "ostrawind.operation.cancelled",
                            "ostrawind.operation.shutdown"})
    add(empty, std::nullopt);
  turn_runner::start_span(span, runner.entry.open_turn_span());
  return span;
}

std::string_view span_error_type(const core::ProviderError& error) {
  if (std::holds_alternative<core::ProviderError::RateLimited>(error.v)) return "rate_limit";
  if (const auto* transport = std::get_if<core::ProviderError::Transport>(&error.v))
    return transport->kind == core::TransportKind::timeout ? "timeout" : "transport_error";
  return "provider_error";
}

void record_span_error(turn_runner::TurnSpanRecord& span, std::string_view error_type) {
  span.record("otel.status_code", std::string("error"));
  span.record("error.type", std::string(error_type));
}

void close_chat_span(const turn_runner::TurnRunner& runner, turn_runner::TurnSpanRecord span) {
  if (runner.entry.span_exporter) runner.entry.span_exporter->export_span(std::move(span));
}

}  // namespace ow::daemon::agent_loop
