// Turning one turn request into Responses request bodies: the conversation as input items, the
// tools of the tool exposure plan, the body of an ordinary turn, the body of a native
// compaction with the user-side messages the compacted context keeps, the prompt cache key, and
// the warm body that keeps a cached prefix alive. All pure; posting belongs to the callers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/state/tool_exposure.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_responses/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::openai_responses {

// Characters (Unicode scalar values), not bytes.
inline constexpr std::uint64_t kInstructionsLimitChars = 1048576;
inline constexpr std::uint64_t kRetainedMessageCeilingTokens = 64000;
inline constexpr std::uint64_t kImageCostTokens = 64000;
inline constexpr std::string_view kIncludeEncryptedReasoning = "reasoning.encrypted_content";
inline constexpr std::string_view kWarmUserText = "Reply only OK.";

// The provider-bound history as input items, oldest first. Cannot fail.
std::vector<InputItem> lower_history_to_input_items(const std::vector<core::Message>& messages);

// "strict" false, no "defer_loading", the schema copied.
OpenAiFunctionTool full_schema_function_tool(const core::ToolDefinition& definition);
// An empty object schema, "defer_loading" true, "strict" false.
OpenAiFunctionTool deferred_function_tool(const core::ToolCatalogEntry& entry);
// Nothing when the body carries no "tools"; a present list is never empty.
std::optional<std::vector<OpenAiTool>> responses_tools_from_plan(const TurnRequest& request);

// The first 32 hex digits of BLAKE3 of "{session}:{context}"; nothing without an identity or
// with a blank context.
std::optional<std::string> derive_prompt_cache_key(const std::optional<ProviderTurnIdentity>& identity);

// instructions_too_large with the character count, or nothing when within the limit.
std::optional<core::ProviderError> check_instructions(const std::optional<std::string>& instructions);

std::expected<OpenAiRequest, core::ProviderError> build_openai_request(
    const TurnRequest& request, std::optional<std::uint32_t> max_output_tokens, std::optional<std::string> instructions,
    bool prompt_cache_key_in_body, const lowering::LoweredRequestOptions& options);

// The compaction body (ending with the compaction trigger) and the retained user-side messages
// in chronological order.
std::expected<std::pair<NativeOpenAiRequest, std::vector<rl::Json>>, core::ProviderError>
build_native_compaction_request(const TurnRequest& request);

// The retention budget and the messages it keeps, from the lowered item values.
std::uint64_t retention_budget(const std::optional<std::uint32_t>& context_window);
std::vector<rl::Json> select_retained_messages(const std::vector<rl::Json>& items, std::uint64_t budget);

// The captured input with the user message "Reply only OK." appended, tool choice "none" and
// the given output cap (removed when none); everything else as captured.
OpenAiRequest warm_request_body(OpenAiRequest captured, std::optional<std::uint32_t> max_output_tokens);

}  // namespace ow::providers::openai_responses
