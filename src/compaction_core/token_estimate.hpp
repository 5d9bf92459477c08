// Local token estimates, made before any provider reports usage: of one text for a model
// variant, of a log entry, of a tool result or definition, of the provider-visible part of a
// history, and the account of a whole request. Never fails: every path yields a number. A text
// is counted by the variant's byte-pair encoder (cl100k_base or o200k_base, linked into the
// program), else by the character estimate, and remembered by digest for the process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/model.hpp"
#include "core/message/message.hpp"
#include "core/tool/tool_definition.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::compaction_core {

// One byte-pair encoding ("cl100k_base", "o200k_base"); counts the tokens of a text with
// special tokens allowed (their texts count one token each).
class TokenEncoder {
 public:
  virtual ~TokenEncoder() = default;
  virtual std::uint64_t count_tokens(std::string_view text) const = 0;
};

// The encoding a variant is counted in and the factor its count is scaled by.
struct VariantEncoding {
  std::string_view encoding;
  double factor;
};
VariantEncoding encoding_of(config::ModelVariant variant);

// The process's encoder of an encoding, built on first use from the linked table; null when
// the table failed its check, which then holds for the life of the process (logged once per
// encoding).
const TokenEncoder* process_encoder(std::string_view encoding);

// Unicode scalar values / 3 + 1.
std::uint64_t char_fallback(std::string_view text);

// The variant's factor applied to `encoder`'s count (in double, truncated toward zero), or the
// character estimate without an encoder; at most 4294967295. Not memoised.
std::uint64_t estimate_tokens_with(const TokenEncoder* encoder, std::string_view text, config::ModelVariant variant);
// The same with the process's encoder of the variant, through the process's memo.
std::uint64_t estimate_tokens(std::string_view text, config::ModelVariant variant);

std::uint64_t estimate_tool_result_tokens(const core::ToolResult& result, config::ModelVariant variant);
// The definition as the model reads it: name, line feed, description, line feed, compact
// schema JSON (empty when the schema cannot be written).
std::uint64_t estimate_tool_definition_tokens(const core::ToolDefinition& definition, config::ModelVariant variant);
std::uint64_t estimate_message_tokens(const core::Message& message, config::ModelVariant variant);

// The index of the last entry after which older entries are no longer sent (context_cleared,
// compaction fencepost, native compaction boundary, portable context transition).
std::optional<std::size_t> latest_provider_visibility_boundary(std::span<const core::Message> history);
// Where the provider-visible history begins when there is a boundary: after a context_cleared,
// at any other boundary (which itself carries context the provider sees).
std::optional<std::size_t> provider_visibility_boundary_start(std::span<const core::Message> history);
// The same, 0 without a boundary.
std::size_t provider_visibility_start(std::span<const core::Message> history);
// The entries from the provider-visible start to the end.
std::uint64_t estimate_history_tokens(std::span<const core::Message> history, config::ModelVariant variant);

// Tokens of one request, every sum saturating; the fixed overhead is the system prompt plus
// the tool definitions.
struct RequestTokenAccount {
  std::uint64_t history_tokens = 0;
  std::uint64_t system_prompt_tokens = 0;
  std::uint64_t tool_schema_tokens = 0;
  std::uint64_t fixed_overhead_tokens = 0;
  std::uint64_t estimated_input_tokens = 0;
  friend bool operator==(const RequestTokenAccount&, const RequestTokenAccount&) = default;
};
RequestTokenAccount account_request_tokens(std::span<const core::Message> history, std::string_view system_prompt,
                                           std::span<const core::ToolDefinition> tools, config::ModelVariant variant);
// For tools that lie in several lists: the references are consumed, the definitions only read.
RequestTokenAccount account_request_tokens(std::span<const core::Message> history, std::string_view system_prompt,
                                           std::vector<std::reference_wrapper<const core::ToolDefinition>> tools,
                                           config::ModelVariant variant);

}  // namespace ow::compaction_core
