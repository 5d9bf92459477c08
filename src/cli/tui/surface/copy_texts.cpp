#include "cli/tui/surface/copy_texts.hpp"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "cli/tui/surface/selection.hpp"

namespace ow::cli::tui {

namespace {

void push_lines(std::vector<std::string>& out, std::string_view text) {
  while (true) {
    const std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::string joined(const std::vector<std::string>& lines) { return fmt::format("{}", fmt::join(lines, "\n")); }

// The result's text as a tool card reads it, or none when it carried nothing.
std::optional<ToolResultText> result_text(const entry::ToolResult& result) {
  if (result.display) {
    const auto* content = std::get_if<core::ToolResultContent>(&result.display->value);
    if (!(content && content->value.index() == core::ToolResultContent::kText)) {
      return ToolResultText{&*result.display, std::nullopt, result.is_error};
    }
  }
  if (!result.has_content && result.output.empty()) return std::nullopt;
  return ToolResultText{nullptr, std::string_view(result.output), result.is_error};
}

}  // namespace

std::string conversation_count_label(std::size_t count) {
  if (count == 0) return "conversation is empty";
  if (count == 1) return "1 conversation item";
  return fmt::format("{} conversation items", count);
}

std::vector<std::string> content_block_copy_lines(std::span<const core::ContentBlock> blocks) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::size_t n = i + 1;
    std::visit(
        [&](const auto& b) {
          using T = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<T, core::ContentBlock::Text>) {
            out.push_back(fmt::format("[{}] text", n));
            if (b.text.empty()) {
              out.emplace_back("(empty)");
            } else {
              push_lines(out, b.text);
            }
          } else if constexpr (std::is_same_v<T, core::ContentBlock::ToolUse>) {
            out.push_back(fmt::format("[{}] tool use: {}", n, b.name));
          } else if constexpr (std::is_same_v<T, core::ContentBlock::Thinking>) {
            out.push_back(fmt::format("[{}] thinking", n));
          } else if constexpr (std::is_same_v<T, core::ContentBlock::RedactedThinking>) {
            out.push_back(fmt::format("[{}] thinking (redacted)", n));
          } else if constexpr (std::is_same_v<T, core::ContentBlock::OpenAiReasoningOpaque>) {
            out.push_back(fmt::format("[{}] reasoning", n));
            if (!b.summary.empty()) push_lines(out, b.summary);
          } else {
            out.push_back(fmt::format("[{}] reasoning", n));
            if (!b.record.reasoning_text.empty()) push_lines(out, b.record.reasoning_text);
          }
        },
        blocks[i].value);
  }
  if (out.empty()) out.emplace_back("(no blocks)");
  return out;
}

std::string message_content_copy_text(const core::ToolResultContent& content) {
  switch (content.value.index()) {
    case core::ToolResultContent::kText: return std::get<core::ToolResultContent::kText>(content.value);
    case core::ToolResultContent::kBlocks:
      return joined(content_block_copy_lines(std::get<core::ToolResultContent::kBlocks>(content.value)));
    default: {
      const auto& image = std::get<core::ToolResultContent::kImage>(content.value);
      if (!image.text_fallback.empty()) return image.text_fallback;
      return fmt::format("image result ({})", image.media_type);
    }
  }
}

std::string history_copy_text(std::span<const ConversationEntry> entries) {
  // 1. Pair results with their calls.
  std::map<std::string_view, const entry::ToolResult*> results;
  std::set<std::string_view> calls;
  std::map<std::string_view, std::string_view> names;
  for (const ConversationEntry& e : entries) {
    if (const auto* result = e.get_if<entry::ToolResult>()) {
      if (result_text(*result)) results.emplace(result->call_id, result);
    } else if (const auto* call = e.get_if<entry::ToolCall>()) {
      calls.insert(call->call_id);
      names.emplace(call->call_id, call->tool_name);
    } else if (const auto* message = e.get_if<entry::AssistantMessage>()) {
      for (const core::ContentBlock& b : message->blocks) {
        if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&b.value)) names.emplace(use->id, use->name);
      }
    }
  }
  // 2. Render each entry.
  std::vector<std::string> pieces;
  for (const ConversationEntry& e : entries) {
    std::string piece;
    if (const auto* prompt = e.get_if<entry::UserPrompt>()) {
      piece = prompt->text;
    } else if (const auto* message = e.get_if<entry::AssistantMessage>()) {
      piece = joined(content_block_copy_lines(message->blocks));
    } else if (const auto* error = e.get_if<entry::AssistantError>()) {
      piece = "error: " + error->message;
    } else if (const auto* call = e.get_if<entry::ToolCall>()) {
      const auto paired = results.find(call->call_id);
      piece = paired == results.end() ? "pending " + tool_copy_title(call->tool_name, call->input)
                                      : tool_copy_text(call->tool_name, call->input, result_text(*paired->second));
    } else if (const auto* result = e.get_if<entry::ToolResult>()) {
      if (!calls.contains(result->call_id)) {
        const auto name = names.find(result->call_id);
        const std::string_view tool = name == names.end() ? std::string_view("tool") : name->second;
        const std::optional<ToolResultText> text = result_text(*result);
        piece = text ? tool_copy_text(tool, std::nullopt, text)
                     : fmt::format("{} {}", result->is_error ? "error" : "ok", tool);
      }
    } else if (const auto* event = e.get_if<entry::SystemEvent>()) {
      piece = "system: " + event->text;
    } else if (const auto* marker = e.get_if<entry::CompactionMarker>()) {
      piece = "compaction: " + marker->text;
    } else if (const auto* spawn = e.get_if<entry::SubagentSpawn>()) {
      piece = fmt::format("handle: {}\ntype: {}\nmodel: {}", spawn->handle, spawn->subagent_type, spawn->model);
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
  }
  // 3.
  return fmt::format("{}", fmt::join(pieces, "\n\n"));
}

}  // namespace ow::cli::tui
