#include "compaction_core/token_estimate.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/builtin_ops.hpp"
#include "base/record/define.hpp"  // codecs of std::vector<ContentBlock>

namespace ow::compaction_core {
namespace {

constexpr std::string_view kTokenEstimateTarget = "ostrawind_daemon::compaction_core::tokenizer";
constexpr std::uint64_t kMaxEstimate = std::numeric_limits<std::uint32_t>::max();
// What an image costs when its size cannot be read from its header.
constexpr std::uint64_t kImageFallbackTokens = 16384;

struct VariantEncoding {
  std::string_view encoding;
  double factor;
};

VariantEncoding encoding_of(config::ModelVariant variant) {
  switch (variant) {
    case config::ModelVariant::claude: return {"cl100k_base", 1.05};
    case config::ModelVariant::openai: return {"o200k_base", 1.0};
    default: return {"cl100k_base", 1.0};
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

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

}  // namespace

std::shared_ptr<const TokenEncoder> process_encoder(std::string_view encoding) {
  static std::once_flag cl100k;
  static std::once_flag o200k;
  std::call_once(encoding == "o200k_base" ? o200k : cl100k, [&] {
    OW_LOG_WARN(kTokenEstimateTarget, "tokenizer could not be initialised; using the character estimate",
                {"encoding", encoding}, {"err", "no encoder data bundled"});
  });
  return nullptr;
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
  const auto encoder = process_encoder(encoding_of(variant).encoding);
  return estimate_tokens_with(encoder.get(), text, variant);
}

std::uint64_t estimate_tool_result_tokens(const core::ToolResult& result, config::ModelVariant variant) {
  const auto& content = result.content.value;
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content)) return estimate_tokens(*text, variant);
  if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content)) {
    auto json = rl::try_to_json(*blocks);
    return json ? estimate_tokens(*json, variant) : 64 * blocks->size();
  }
  return kImageFallbackTokens;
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
          return kImageFallbackTokens;
        } else {
          return 0;
        }
      },
      message.value);
}

std::uint64_t estimate_history_tokens(std::span<const core::Message> history, config::ModelVariant variant) {
  std::uint64_t sum = 0;
  for (std::size_t i = core::provider_visible_start(history); i < history.size(); ++i)
    sum = saturating_add(sum, estimate_message_tokens(history[i], variant));
  return sum;
}

}  // namespace ow::compaction_core
