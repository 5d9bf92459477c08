// Conversation data as plain text for the clipboard and for summary lines: a count of items,
// content blocks, one message's content and a whole list of entries.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cli/tui/state/conversation_entry.hpp"
#include "core/content/content_block.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::cli::tui {

// "conversation is empty", "1 conversation item", "{n} conversation items".
std::string conversation_count_label(std::size_t count);

// Each block numbered from 1: "[n] text" and its lines ("(empty)" for no text), "[n] tool use:
// {name}", "[n] thinking" (its text is not copied), "[n] thinking (redacted)", "[n] reasoning"
// and its summary's lines; "(no blocks)" for an empty list.
std::vector<std::string> content_block_copy_lines(std::span<const core::ContentBlock> blocks);

// Text as is, blocks as their lines, an image as its text or "image result ({media type})".
std::string message_content_copy_text(const core::ToolResultContent& content);

// Every entry that renders to something, joined by blank lines; a tool call carries its
// result, so a result whose call is in the list adds nothing of its own.
std::string history_copy_text(std::span<const ConversationEntry> entries);

}  // namespace ow::cli::tui
