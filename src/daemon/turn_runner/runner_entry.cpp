#include "daemon/turn_runner/runner_entry.hpp"

#include "telemetry/provider.hpp"

namespace ow::daemon::turn_runner {
namespace {

class ProviderSpanExporter : public TurnSpanExporter {
 public:
  explicit ProviderSpanExporter(std::shared_ptr<telemetry::TracerProvider> provider) : provider_(std::move(provider)) {}
  void export_span(TurnSpanRecord span) override { provider_->on_end(to_span_data(std::move(span))); }

 private:
  std::shared_ptr<telemetry::TracerProvider> provider_;
};

}  // namespace

TurnEntryState::TurnEntryState()
    : terminal_confirmation(std::make_shared<rt::Locked<std::optional<core::PromptId>>>()),
      agent_compaction(std::make_shared<rt::Locked<AgentCompactionTurnState>>()),
      span_exporter(process_span_exporter()),
      turn_span(std::make_shared<rt::Locked<std::optional<telemetry::SpanParent>>>()),
      threshold_latch(std::make_shared<std::atomic<bool>>(false)) {
  agent_compaction->with([&](AgentCompactionTurnState& state) { state.slot_claimed = threshold_latch; });
}

std::optional<telemetry::SpanParent> TurnEntryState::open_turn_span() const {
  if (!turn_span) return std::nullopt;
  return turn_span->with([](const std::optional<telemetry::SpanParent>& open) { return open; });
}

void start_span(TurnSpanRecord& span, const std::optional<telemetry::SpanParent>& parent) {
  span.trace_id = parent ? parent->trace_id : telemetry::random_trace_id();
  span.span_id = telemetry::random_span_id();
  if (parent) span.parent_span_id = parent->span_id;
  span.start_unix_nanos = telemetry::now_unix_nanos();
}

std::shared_ptr<TurnSpanExporter> process_span_exporter() {
  std::shared_ptr<telemetry::TracerProvider> provider = telemetry::process_provider();
  if (!provider) return nullptr;
  return std::make_shared<ProviderSpanExporter>(std::move(provider));
}

telemetry::SpanData to_span_data(TurnSpanRecord span) {
  telemetry::SpanData out;
  out.trace_id = span.trace_id;
  out.span_id = span.span_id;
  out.parent_span_id = span.parent_span_id;
  out.start_unix_nanos = span.start_unix_nanos;
  out.end_unix_nanos = span.end_unix_nanos != 0 ? span.end_unix_nanos : telemetry::now_unix_nanos();
  out.name = std::move(span.name);
  for (auto& [field, value] : span.fields) {
    if (!value) continue;
    const auto* text = std::get_if<std::string>(&*value);
    if (field == "otel.name" && text) {
      out.name = *text;
    } else if (field == "otel.kind" && text) {
      if (*text == "client") out.kind = telemetry::SpanKind::client;
      else if (*text == "server") out.kind = telemetry::SpanKind::server;
    } else if (field == "otel.status_code" && text) {
      if (*text == "error") out.status = telemetry::StatusCode::error;
      else if (*text == "ok") out.status = telemetry::StatusCode::ok;
    } else if (text) {
      out.attributes.emplace_back(std::move(field), std::move(*text));
    } else if (const auto* number = std::get_if<std::uint64_t>(&*value)) {
      // Token counts are 32-bit; anything wider is clamped rather than wrapped negative.
      out.attributes.emplace_back(std::move(field), static_cast<std::int64_t>(std::min<std::uint64_t>(*number, INT64_MAX)));
    } else {
      out.attributes.emplace_back(std::move(field), std::get<bool>(*value));
    }
  }
  return out;
}

}  // namespace ow::daemon::turn_runner
