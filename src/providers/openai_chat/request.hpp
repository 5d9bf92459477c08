// A turn request as a Chat Completions body: the conversation as chat messages, the tools of the
// exposure plan, the tool choice and the scalar members. The generic builder is here; vendor
// builders reuse the pieces and change only their documented hooks (pre-checks, lowering route,
// the two conversion switches, reasoning and extra-body members, usage reporting, token limit).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/provider.hpp"
#include "core/content/content_block.hpp"
#include "core/message/message.hpp"
#include "providers/openai_chat/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::openai_chat {

inline constexpr std::string_view kLogTarget = "ostrawind_providers::openai_chat";

struct ChatConversion {
  std::vector<ChatMessage> messages;
  std::uint64_t messages_considered = 0;          // assistant messages met
  std::uint64_t thinking_messages_stripped = 0;   // of those, with thinking left out
};

// `include_reasoning`: thinking text goes out as `reasoning_content` (else dropped and counted).
// `images_in_tool_results`: each image result also follows its tool messages as a user image.
ChatConversion to_chat_messages(const std::vector<core::Message>& messages, std::string_view system_prompt,
                                bool include_reasoning, bool images_in_tool_results);
// The entry points by use.
ChatConversion to_chat_messages_default(const std::vector<core::Message>& messages, std::string_view system_prompt);
std::vector<ChatMessage> to_chat_messages_with_reasoning(const std::vector<core::Message>& messages,
                                                         std::string_view system_prompt);
ChatConversion to_chat_messages_with_images(const std::vector<core::Message>& messages, std::string_view system_prompt);
std::vector<ChatMessage> to_chat_messages_with_reasoning_and_images(const std::vector<core::Message>& messages,
                                                                    std::string_view system_prompt);
ChatConversion to_chat_messages_explicit(const std::vector<core::Message>& messages, std::string_view system_prompt,
                                         bool include_reasoning);

bool history_has_tool_result_image(const std::vector<core::Message>& messages);
// The "text" blocks' texts concatenated.
std::string join_text_blocks(const std::vector<core::ContentBlock>& blocks);
std::optional<ChatToolCallMessage> chat_tool_call_from_block(const core::ContentBlock& block);
ChatTool chat_tool_from_definition(const core::ToolDefinition& definition);
// Full-schema tools, plus revealed ones under deferred loading; never the deferred catalog.
std::optional<std::vector<ChatTool>> chat_tools_from_plan(const TurnRequest& request);

// The generic dialect: no reasoning control, no usage request.
std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request,
                                                                             config::ApiType api_type);

}  // namespace ow::providers::openai_chat
