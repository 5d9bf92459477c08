#include "daemon/agent_loop/stream_consumer/stream_sync.hpp"

#include <chrono>
#include <limits>

#include "base/log/log.hpp"
#include "core/state/secret_scrub.hpp"

namespace ow::daemon::agent_loop {
namespace {

constexpr std::string_view kStreamSyncTarget = "ostrawind_daemon::agent_loop::stream_consumer::stream_sync";
constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "\u2026";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Length of a text in double quotes with quotes, backslashes and control characters escaped.
std::uint64_t quoted_size(std::string_view text) {
  std::uint64_t n = 2;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\0') {
      n += 2;
    } else if (u < 0x20 || u == 0x7f) {
      n += 6;   // \u{1b}
    } else {
      n += 1;
    }
  }
  return n;
}

// "Name { field: value, ... }" from the sizes of the rendered values.
std::uint64_t record_size(std::string_view name, std::initializer_list<std::pair<std::string_view, std::uint64_t>> fields) {
  std::uint64_t n = name.size() + 3 + 2;   // " { " and " }"
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) n += 2;
    first = false;
    n = saturating_add(n, field.size() + 2 + value);
  }
  return n;
}

std::string bounded(std::string text) {
  if (text.size() <= kSyncDeltaLimit) return text;
  std::size_t cut = kSyncDeltaLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kEllipsis);
  return text;
}

std::uint64_t whole_millis_stream_sync(rt::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string stream_key(const core::PromptId& prompt_id, std::uint32_t index) {
  return prompt_id.to_string() + ":" + std::to_string(index);
}

std::string sync_stream_delta(const core::BlockDeltaPayload& delta, const core::CredentialInventory& scrubber) {
  using P = core::BlockDeltaPayload;
  std::string text = std::visit(
      [&](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, P::Text> || std::is_same_v<T, P::Thinking> ||
                      std::is_same_v<T, P::CopilotReasoningText>) {
          return core::scrub_text(d.text, scrubber);
        } else if constexpr (std::is_same_v<T, P::ToolUseInput>) {
          return core::scrub_text(d.partial_json, scrubber);
        } else {
          return std::string(kRedacted);
        }
      },
      delta.value);
  return bounded(std::move(text));
}

std::uint64_t delta_byte_size(const core::BlockDeltaPayload& delta) {
  using P = core::BlockDeltaPayload;
  return std::visit(
      [](const auto& d) -> std::uint64_t {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, P::Text>) {
          return record_size("Text", {{"text", quoted_size(d.text)}});
        } else if constexpr (std::is_same_v<T, P::ToolUseInput>) {
          return record_size("ToolUseInput", {{"partial_json", quoted_size(d.partial_json)}});
        } else if constexpr (std::is_same_v<T, P::Thinking>) {
          return record_size("Thinking", {{"text", quoted_size(d.text)}});
        } else if constexpr (std::is_same_v<T, P::SignatureDelta>) {
          return record_size("SignatureDelta", {{"signature", quoted_size(d.signature)}});
        } else if constexpr (std::is_same_v<T, P::RedactedThinking>) {
          return record_size("RedactedThinking", {{"data", quoted_size(d.data)}});
        } else if constexpr (std::is_same_v<T, P::OpenAiReasoningOpaque>) {
          const std::uint64_t id = d.id.empty() ? 4 : quoted_size(d.id) + 6;   // None / Some(...)
          return record_size("OpenAiReasoningOpaque", {{"id", id}, {"data", quoted_size(d.data)}});
        } else if constexpr (std::is_same_v<T, P::OpenAiReasoningSummary>) {
          return record_size("OpenAiReasoningSummary", {{"text", quoted_size(d.text)}});
        } else if constexpr (std::is_same_v<T, P::CopilotReasoningEvidence>) {
          return record_size("CopilotReasoningEvidenceV1", {{"payload", d.payload.debug_string().size()}});
        } else {
          return record_size("CopilotReasoningTextV1", {{"text", quoted_size(d.text)}});
        }
      },
      delta.value);
}

core::SyncRecordKindV1 stream_block_started_record(const core::PromptId& prompt_id, std::uint32_t index,
                                                   const core::ContentBlockKind& kind) {
  return core::SyncRecordKindV1{
      core::SyncRecordKindV1::StreamBlockStarted{stream_key(prompt_id, index), std::string(block_kind_name(kind))}};
}

core::SyncRecordKindV1 stream_block_delta_record(const core::PromptId& prompt_id, std::uint32_t index,
                                                 std::string delta) {
  return core::SyncRecordKindV1{core::SyncRecordKindV1::StreamBlockDelta{stream_key(prompt_id, index), std::move(delta)}};
}

core::SyncRecordKindV1 stream_block_completed_record(const core::PromptId& prompt_id, std::uint32_t index) {
  return core::SyncRecordKindV1{core::SyncRecordKindV1::StreamBlockCompleted{stream_key(prompt_id, index), std::nullopt}};
}

void update_telemetry_timing(StreamAccumulators& acc, rt::Instant now) {
  if (acc.last_chunk_at) {
    const std::uint64_t gap = whole_millis_stream_sync(now - *acc.last_chunk_at);
    if (gap > acc.max_inter_chunk_gap_ms) acc.max_inter_chunk_gap_ms = gap;
  }
  if (!acc.first_chunk_at) acc.first_chunk_at = now;
  acc.last_chunk_at = now;
}

void emit_stream_telemetry(const StreamAccumulators& acc, rt::Instant attempt_start, std::string_view outcome,
                           const TelemetryIdentity& identity) {
  auto offset = [&](const std::optional<rt::Instant>& at) -> std::uint64_t {
    return at ? whole_millis_stream_sync(*at - attempt_start) : 0;
  };
  OW_LOG_INFO(kStreamSyncTarget, "provider stream telemetry", {"event", "provider.stream.telemetry"},
              {"session_id", identity.session_id}, {"prompt_id", identity.prompt_id},
              {"subagent_handle", identity.subagent_handle}, {"model", identity.model}, {"provider", identity.provider},
              {"chunk_count", acc.chunk_count}, {"block_start_count", acc.block_start_count},
              {"block_stop_count", acc.block_stop_count}, {"usage_count", acc.usage_count},
              {"block_start_by_kind", render_kind_counts(acc.block_start_by_kind)},
              {"delta_by_kind", render_kind_counts(acc.delta_by_kind)},
              {"first_chunk_offset_ms", offset(acc.first_chunk_at)}, {"last_chunk_offset_ms", offset(acc.last_chunk_at)},
              {"max_inter_chunk_gap_ms", acc.max_inter_chunk_gap_ms}, {"total_delta_bytes", acc.total_delta_bytes},
              {"response_id", acc.response_id.value_or("")}, {"outcome", outcome});
}

std::optional<std::vector<core::ThinkingRunDuration>> finish_thinking_runs_and_attach(core::ThinkingRunTracker& tracker,
                                                                                       rt::Instant now) {
  std::vector<core::ThinkingRunDuration> runs = tracker.finish(now);
  if (runs.empty()) return std::nullopt;
  return runs;
}

SubagentFailoverFields subagent_failover_fields(const core::SelectionRoutingSnapshotV1& next,
                                                const core::SelectionRoutingSnapshotV1* previous) {
  SubagentFailoverFields out;
  out.to_selector = next.current();
  if (const auto* group = std::get_if<core::SelectionTargetV1::Group>(&next.route.target.v)) out.group = group->group.as_str();
  if (previous != nullptr) out.from_selector = previous->current();
  return out;
}

}  // namespace ow::daemon::agent_loop
