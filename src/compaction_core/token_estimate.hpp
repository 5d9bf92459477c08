// Local token estimates, made before any provider reports usage: of one text for a model
// variant, of a log entry, of a tool result, and of the provider-visible part of a history.
// Never fails: every path yields a number. A text is counted by the variant's byte-pair
// encoder when the process has one, else by the character estimate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "config/model.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::compaction_core {

// One byte-pair encoding ("cl100k_base", "o200k_base"); counts the tokens of a text with
// special tokens allowed.
class TokenEncoder {
 public:
  virtual ~TokenEncoder() = default;
  virtual std::uint64_t count_tokens(std::string_view text) const = 0;
};

// The process's encoder of an encoding, built on first use; null when it could not be built,
// which then holds for the life of the process (logged once per encoding). No encoder is
// bundled yet, so every encoding is unavailable and every estimate is the character one.
std::shared_ptr<const TokenEncoder> process_encoder(std::string_view encoding);

// Unicode scalar values / 3 + 1.
std::uint64_t char_fallback(std::string_view text);

// The variant's encoding and correction factor applied to `encoder`'s count (truncated toward
// zero), or the character estimate without an encoder; at most 4294967295.
std::uint64_t estimate_tokens_with(const TokenEncoder* encoder, std::string_view text, config::ModelVariant variant);
// The same with the process's encoder of the variant.
std::uint64_t estimate_tokens(std::string_view text, config::ModelVariant variant);

std::uint64_t estimate_tool_result_tokens(const core::ToolResult& result, config::ModelVariant variant);
std::uint64_t estimate_message_tokens(const core::Message& message, config::ModelVariant variant);
// The entries from the provider-visible start to the end.
std::uint64_t estimate_history_tokens(std::span<const core::Message> history, config::ModelVariant variant);

}  // namespace ow::compaction_core
