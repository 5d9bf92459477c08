// One finished span as the exporter sees it, and the names and values the agent's spans use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ow::telemetry {

inline constexpr std::string_view kOtelTarget = "ostrawind.otel";
inline constexpr std::string_view kLogTarget = "ostrawind.telemetry";

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// The wire's numbering.
enum class SpanKind : std::uint8_t { internal = 1, server = 2, client = 3 };
enum class StatusCode : std::uint8_t { unset = 0, ok = 1, error = 2 };

using AttributeValue = std::variant<std::string, std::int64_t, bool>;

struct SpanData {
  TraceId trace_id{};
  SpanId span_id{};
  std::optional<SpanId> parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::internal;
  std::uint64_t start_unix_nanos = 0;
  std::uint64_t end_unix_nanos = 0;
  std::vector<std::pair<std::string, AttributeValue>> attributes;
  StatusCode status = StatusCode::unset;
};

// Where a child span hangs: the trace and the parent's span id.
struct SpanParent {
  TraceId trace_id{};
  SpanId span_id{};
};

TraceId random_trace_id();
SpanId random_span_id();
std::uint64_t now_unix_nanos();

// "invoke_agent", or "invoke_agent <name>" for a non-empty agent name.
std::string invoke_agent_span_name(std::optional<std::string_view> agent_name);
std::string chat_span_name(std::string_view model);
std::string execute_tool_span_name(std::string_view tool_name);
// The usage attributes' value: absent counts as 0.
std::int64_t tokens_to_i64(std::optional<std::uint32_t> tokens);

}  // namespace ow::telemetry
