#include "daemon/agent_loop/stream_consumer/stream_types.hpp"

#include <limits>

namespace ow::daemon::agent_loop {
namespace {

template <class T>
void saturating_increment(T& n) {
  if (n != std::numeric_limits<T>::max()) ++n;
}

}  // namespace

void bump_kind_count(KindCounts& counts, const core::ContentBlockKind& kind) {
  for (KindCount& entry : counts) {
    if (entry.kind == kind) {
      saturating_increment(entry.count);
      return;
    }
  }
  counts.push_back(KindCount{kind, 1});
}

std::string_view block_kind_name(const core::ContentBlockKind& kind) {
  using K = core::ContentBlockKind;
  return std::visit(
      [](const auto& k) -> std::string_view {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, K::Text>) return "text";
        if constexpr (std::is_same_v<T, K::ToolUse>) return "tool_use";
        if constexpr (std::is_same_v<T, K::Thinking>) return "thinking";
        if constexpr (std::is_same_v<T, K::RedactedThinking>) return "redacted_thinking";
        if constexpr (std::is_same_v<T, K::OpenAiReasoningOpaque>) return "openai_reasoning_opaque";
        return "copilot_reasoning_v1";
      },
      kind.value);
}

std::string render_kind_counts(const KindCounts& counts) {
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += block_kind_name(counts[i].kind);
    if (const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&counts[i].kind.value))
      out.append("(").append(tool->id).append(" ").append(tool->name).append(")");
    out.append(": ").append(std::to_string(counts[i].count));
  }
  out += "}";
  return out;
}

StallDiagnostic StreamAccumulators::stall_diagnostic() const {
  return StallDiagnostic{block_start_by_kind, only_provider_private_content()};
}

void StreamAccumulators::capture_response_id(std::optional<std::string> id) {
  if (id) response_id = std::move(id);
}

bool StreamAccumulators::only_provider_private_content() const {
  if (started_blocks.empty()) return false;
  for (const auto& [index, kind] : started_blocks)
    if (!kind.is_reasoning()) return false;
  return true;
}

bool StreamAccumulators::observed_visible_output_or_usage() const {
  for (const auto& [index, kind] : started_blocks)
    if (!kind.is_reasoning()) return true;
  return usage.input_tokens != 0 || usage.output_tokens != 0 || usage.cache_creation_input_tokens.value_or(0) != 0 ||
         usage.cache_read_input_tokens.value_or(0) != 0;
}

void record_reasoning_block(StreamAccumulators& acc, const core::ContentBlockKind& kind) {
  using K = core::ContentBlockKind;
  if (std::holds_alternative<K::Thinking>(kind.value)) {
    saturating_increment(acc.consecutive_reasoning_blocks);
    saturating_increment(acc.thinking_blocks);
  } else if (std::holds_alternative<K::RedactedThinking>(kind.value)) {
    saturating_increment(acc.consecutive_reasoning_blocks);
    saturating_increment(acc.redacted_blocks);
  } else if (kind.is_reasoning()) {
    saturating_increment(acc.consecutive_reasoning_blocks);
    saturating_increment(acc.opaque_blocks);
  } else {
    acc.consecutive_reasoning_blocks = 0;
    acc.opaque_blocks = 0;
    acc.thinking_blocks = 0;
    acc.redacted_blocks = 0;
  }
}

}  // namespace ow::daemon::agent_loop
