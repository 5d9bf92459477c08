// The conversation and tools of a turn as Messages wire records: one wire message per history
// entry (bookkeeping kinds and blank texts never reach the wire), the tool list by loading mode,
// and the tool choice. Every conversion is total.
#pragma once

#include <optional>
#include <vector>

#include "core/content/content_block.hpp"
#include "core/event/event_types.hpp"
#include "core/message/message.hpp"
#include "core/state/tool_exposure.hpp"
#include "providers/anthropic/wire.hpp"
#include "providers/provider.hpp"

namespace ow::providers::anthropic {

inline constexpr std::string_view kLogTarget = "ostrawind_providers::anthropic";

AnthropicToolChoice to_anthropic_tool_choice(const core::ToolChoice& choice);

AnthropicTool to_anthropic_tool(const core::ToolDefinition& definition);
// `input_schema` {"type":"object","properties":{}} and `defer_loading` true.
AnthropicTool deferred_anthropic_tool(const core::ToolCatalogEntry& entry);
// Absent without a plan, for "no_tools", and when the list would be empty.
std::optional<std::vector<AnthropicTool>> anthropic_tools(const TurnRequest& request);

// At most one block; thinking without a signature and other families' reasoning are dropped.
std::optional<AnthropicBlock> to_anthropic_block(const core::ContentBlock& block);
AnthropicBlock to_anthropic_tool_result(const core::ToolResult& result);
// Every other kind than the conversational and context ones gives an empty content list.
AnthropicMessage to_anthropic_message(const core::Message& message);
// The history in order, keeping a message only when it has a block that is not text, or a text
// that is not blank.
std::vector<AnthropicMessage> to_anthropic_messages(const std::vector<core::Message>& messages);

}  // namespace ow::providers::anthropic
