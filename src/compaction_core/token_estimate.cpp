#include "compaction_core/token_estimate.hpp"

#include <algorithm>
#include <limits>

#include "base/record/api.hpp"
#include "base/record/builtin_ops.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<ContentBlock>
#include "compaction_core/image_estimate.hpp"
#include "compaction_core/token_estimator.hpp"

namespace ow::compaction_core {
namespace {

constexpr std::uint64_t kMaxEstimate = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// What a tool result's block costs when the list cannot be written as JSON.
constexpr std::uint64_t kUnwritableBlockTokens = 64;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

std::span<const std::uint8_t> bytes_of(const rl::Bytes& bytes) { return bytes.data; }

std::uint64_t block_tokens(const core::ContentBlock& block, config::ModelVariant variant) {
  return std::visit(
      [&](const auto& b) -> std::uint64_t {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, core::ContentBlock::Text> || std::is_same_v<B, core::ContentBlock::Thinking>) {
          return estimate_tokens(b.text, variant);
        } else if constexpr (std::is_same_v<B, core::ContentBlock::ToolUse>) {
          const std::string input = rl::to_json(b.input);
          return saturating_add(saturating_add(estimate_tokens(b.id, variant), estimate_tokens(b.name, variant)),
                                estimate_tokens(input, variant));
        } else if constexpr (std::is_same_v<B, core::ContentBlock::RedactedThinking>) {
          return b.data.size() / 4;
        } else if constexpr (std::is_same_v<B, core::ContentBlock::OpenAiReasoningOpaque>) {
          return b.data.size() / 4 + b.summary.size() / 4;
        } else {
          return 0;
        }
      },
      block.value);
}

// `tools` is any range of definitions (or of references to them), counted in order.
template <class Tools>
RequestTokenAccount account(std::span<const core::Message> history, std::string_view system_prompt,
                            const Tools& tools, config::ModelVariant variant) {
  RequestTokenAccount a;
  a.history_tokens = estimate_history_tokens(history, variant);
  a.system_prompt_tokens = estimate_tokens(system_prompt, variant);
  for (const core::ToolDefinition& tool : tools)
    a.tool_schema_tokens = saturating_add(a.tool_schema_tokens, estimate_tool_definition_tokens(tool, variant));
  a.fixed_overhead_tokens = saturating_add(a.system_prompt_tokens, a.tool_schema_tokens);
  a.estimated_input_tokens = saturating_add(a.history_tokens, a.fixed_overhead_tokens);
  return a;
}

}  // namespace

VariantEncoding encoding_of(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude: return {"cl100k_base", 1.05};
    case config::ModelVariant::openai: return {"o200k_base", 1.0};
    case config::ModelVariant::gemini:
    case config::ModelVariant::other: break;
  }
  return {"cl100k_base", 1.0};
}

std::uint64_t char_fallback(std::string_view text) {
  std::uint64_t scalars = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++scalars;
  return scalars / 3 + 1;
}

std::uint64_t estimate_tokens_with(const TokenEncoder* encoder, std::string_view text, config::ModelVariant variant) {
  if (encoder == nullptr) return std::min(char_fallback(text), kMaxEstimate);
  const double scaled = encoding_of(variant).factor * static_cast<double>(encoder->count_tokens(text));
  if (!(scaled < static_cast<double>(kMaxEstimate))) return kMaxEstimate;
  return static_cast<std::uint64_t>(scaled);
}

std::uint64_t estimate_tokens(std::string_view text, config::ModelVariant variant) {
  return process_token_estimator().estimate(text, variant);
}

std::uint64_t estimate_tool_result_tokens(const core::ToolResult& result, config::ModelVariant variant) {
  const auto& content = result.content.value;
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content)) return estimate_tokens(*text, variant);
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content)) {
    auto json = rl::try_to_json(*blocks);
    return json ? estimate_tokens(*json, variant) : kUnwritableBlockTokens * blocks->size();
  }
  return image_token_estimate(bytes_of(std::get<core::ToolResultContent::kImage>(content).data));
}

std::uint64_t estimate_tool_definition_tokens(const core::ToolDefinition& definition, config::ModelVariant variant) {
  std::string text = definition.name;
  text += '\n';
  text += definition.description;
  text += '\n';
  if (auto schema = rl::try_to_json(definition.input_schema)) text += *schema;
  return estimate_tokens(text, variant);
}

std::uint64_t estimate_message_tokens(const core::Message& message, config::ModelVariant variant) {
  return std::visit(
      [&](const auto& m) -> std::uint64_t {
        using M = std::decay_t<decltype(m)>;
        std::uint64_t sum = 0;
        if constexpr (std::is_same_v<M, core::Message::User>) {
          return estimate_tokens(m.content, variant);
        } else if constexpr (std::is_same_v<M, core::Message::Assistant>) {
          for (const auto& block : m.blocks) sum = saturating_add(sum, block_tokens(block, variant));
          return sum;
        } else if constexpr (std::is_same_v<M, core::Message::ToolResult>) {
          for (const auto& r : m.results) sum = saturating_add(sum, estimate_tool_result_tokens(r, variant));
          return sum;
        } else if constexpr (std::is_same_v<M, core::Message::Notification>) {
          for (const auto& n : m.notifications) sum = saturating_add(sum, estimate_tokens(n.summary, variant));
          return sum;
        } else if constexpr (std::is_same_v<M, core::Message::CompactionFencepost>) {
          if (m.continuation_prompt && !m.continuation_prompt->empty())
            return estimate_tokens(*m.continuation_prompt, variant);
          sum = estimate_tokens(m.summary, variant);
          for (const auto& tail : m.reattachment.tail_messages)
            sum = saturating_add(sum, estimate_message_tokens(tail, variant));
          return sum;
        } else if constexpr (std::is_same_v<M, core::Message::ToolExposureReminder>) {
          return estimate_tokens(m.text, variant);
        } else if constexpr (std::is_same_v<M, core::Message::SystemReminder>) {
          return estimate_tokens(m.reminder.body, variant);
        } else if constexpr (std::is_same_v<M, core::Message::ImageReference>) {
          return image_token_estimate(bytes_of(m.data));
        } else {
          return 0;
        }
      },
      message.value);
}

std::optional<std::size_t> latest_provider_visibility_boundary(std::span<const core::Message> history) {
  for (std::size_t i = history.size(); i-- > 0;)
    if (core::kind_visibility(history[i]).boundary) return i;
  return std::nullopt;
}

std::optional<std::size_t> provider_visibility_boundary_start(std::span<const core::Message> history) {
  const std::optional<std::size_t> boundary = latest_provider_visibility_boundary(history);
  if (!boundary) return std::nullopt;
  return std::holds_alternative<core::Message::ContextCleared>(history[*boundary].value) ? *boundary + 1 : *boundary;
}

std::size_t provider_visibility_start(std::span<const core::Message> history) {
  return provider_visibility_boundary_start(history).value_or(0);
}

std::uint64_t estimate_history_tokens(std::span<const core::Message> history, config::ModelVariant variant) {
  std::uint64_t sum = 0;
  for (std::size_t i = provider_visibility_start(history); i < history.size(); ++i)
    sum = saturating_add(sum, estimate_message_tokens(history[i], variant));
  return sum;
}

RequestTokenAccount account_request_tokens(std::span<const core::Message> history, std::string_view system_prompt,
                                           std::span<const core::ToolDefinition> tools, config::ModelVariant variant) {
  return account(history, system_prompt, tools, variant);
}

RequestTokenAccount account_request_tokens(std::span<const core::Message> history, std::string_view system_prompt,
                                           std::vector<std::reference_wrapper<const core::ToolDefinition>> tools,
                                           config::ModelVariant variant) {
  return account(history, system_prompt, tools, variant);
}

}  // namespace ow::compaction_core
