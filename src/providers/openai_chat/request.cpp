#include "providers/openai_chat/request.hpp"

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/history_text.hpp"
#include "providers/lowering.hpp"
#include "providers/openai_chat/vendor.hpp"

namespace ow::providers::openai_chat {

namespace {

ChatMessage message(std::string role, std::optional<ChatContent> content) {
  return ChatMessage{std::move(role), std::move(content), std::nullopt, {}, std::nullopt};
}

ChatContent image_content(std::string_view media_type, const std::vector<std::uint8_t>& data) {
  std::string url = "data:";
  url.append(media_type).append(";base64,").append(base::base64_encode(data));
  return ChatContent{std::vector<ChatContentPart>{ChatContentPart{ChatContentPart::ImageUrl{{std::move(url), "auto"}}}}};
}

void convert_assistant(const core::Message::Assistant& m, bool include_reasoning, ChatConversion& out) {
  ++out.messages_considered;
  std::string text = join_text_blocks(m.blocks);
  std::vector<ChatToolCallMessage> calls;
  std::string thinking;
  bool has_thinking = false;
  for (const auto& b : m.blocks) {
    if (auto call = chat_tool_call_from_block(b)) calls.push_back(std::move(*call));
    if (const auto* t = std::get_if<core::ContentBlock::Thinking>(&b.value)) {
      has_thinking = true;
      thinking += t->text;
    }
  }
  std::optional<std::string> reasoning;
  if (include_reasoning && !thinking.empty()) reasoning = std::move(thinking);
  if (!include_reasoning && has_thinking) ++out.thinking_messages_stripped;
  if (text.empty() && calls.empty() && !reasoning) return;
  std::optional<ChatContent> content;
  if (!text.empty()) content = ChatContent{std::move(text)};
  out.messages.push_back(ChatMessage{"assistant", std::move(content), std::move(reasoning), std::move(calls), std::nullopt});
}

void convert_tool_results(const core::Message::ToolResult& m, bool images_in_tool_results, ChatConversion& out) {
  std::vector<ChatMessage> images;
  for (const auto& r : m.results) {
    const auto& content = r.content.value;
    std::string text;
    if (const auto* t = std::get_if<core::ToolResultContent::kText>(&content)) {
      text = *t;
    } else if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content)) {
      text = join_text_blocks(*blocks);
    } else {
      const auto& image = std::get<core::ToolResultContent::kImage>(content);
      text = image.text_fallback;
      if (images_in_tool_results) images.push_back(message("user", image_content(image.media_type, image.data.data)));
    }
    ChatMessage tool = message("tool", ChatContent{std::move(text)});
    tool.tool_call_id = r.tool_use_id;
    out.messages.push_back(std::move(tool));
  }
  for (auto& image : images) out.messages.push_back(std::move(image));
}

}  // namespace

ChatConversion to_chat_messages(const std::vector<core::Message>& messages, std::string_view system_prompt,
                                bool include_reasoning, bool images_in_tool_results) {
  using M = core::Message;
  ChatConversion out;
  if (!system_prompt.empty()) out.messages.push_back(message("system", ChatContent{std::string(system_prompt)}));
  for (const auto& m : messages) {
    if (const auto* user = std::get_if<M::User>(&m.value)) {
      if (!base::trim_unicode_whitespace(user->content).empty())
        out.messages.push_back(message("user", ChatContent{user->content}));
    } else if (const auto* assistant = std::get_if<M::Assistant>(&m.value)) {
      convert_assistant(*assistant, include_reasoning, out);
    } else if (const auto* results = std::get_if<M::ToolResult>(&m.value)) {
      convert_tool_results(*results, images_in_tool_results, out);
    } else if (const auto* image = std::get_if<M::ImageReference>(&m.value)) {
      out.messages.push_back(message("user", image_content(image->media_type, image->data.data)));
    } else if (auto text = context_text_for_provider(m)) {
      if (std::holds_alternative<M::LocalCommand>(m.value) && text->empty()) continue;
      out.messages.push_back(message("user", ChatContent{std::move(*text)}));
    }
  }
  return out;
}

ChatConversion to_chat_messages_default(const std::vector<core::Message>& messages, std::string_view system_prompt) {
  return to_chat_messages(messages, system_prompt, false, false);
}
std::vector<ChatMessage> to_chat_messages_with_reasoning(const std::vector<core::Message>& messages,
                                                         std::string_view system_prompt) {
  return to_chat_messages(messages, system_prompt, true, false).messages;
}
ChatConversion to_chat_messages_with_images(const std::vector<core::Message>& messages, std::string_view system_prompt) {
  return to_chat_messages(messages, system_prompt, false, true);
}
std::vector<ChatMessage> to_chat_messages_with_reasoning_and_images(const std::vector<core::Message>& messages,
                                                                    std::string_view system_prompt) {
  return to_chat_messages(messages, system_prompt, true, true).messages;
}
ChatConversion to_chat_messages_explicit(const std::vector<core::Message>& messages, std::string_view system_prompt,
                                         bool include_reasoning) {
  return to_chat_messages(messages, system_prompt, include_reasoning, false);
}

bool history_has_tool_result_image(const std::vector<core::Message>& messages) {
  for (const auto& m : messages) {
    const auto* results = std::get_if<core::Message::ToolResult>(&m.value);
    if (!results) continue;
    for (const auto& r : results->results)
      if (std::holds_alternative<core::ToolResultContent::Image>(r.content.value)) return true;
  }
  return false;
}

std::string join_text_blocks(const std::vector<core::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks)
    if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out += t->text;
  return out;
}

std::optional<ChatToolCallMessage> chat_tool_call_from_block(const core::ContentBlock& block) {
  const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value);
  if (!use) return std::nullopt;
  ChatToolCallMessage call;
  call.id = use->id;
  call.function.name = use->name;
  auto arguments = rl::try_to_json(use->input);
  call.function.arguments = arguments ? std::move(*arguments) : std::string("null");
  if (use->provider_metadata && use->provider_metadata->is_object())
    if (const auto* extra = use->provider_metadata->get_object().if_contains("extra_content")) call.extra_content = *extra;
  return call;
}

ChatTool chat_tool_from_definition(const core::ToolDefinition& definition) {
  return ChatTool{"function", ChatFunction{definition.name, definition.description, definition.input_schema, false}};
}

std::optional<std::vector<ChatTool>> chat_tools_from_plan(const TurnRequest& request) {
  if (!request.tools) return std::nullopt;
  const core::ToolExposurePlan& plan = *request.tools;
  std::vector<ChatTool> tools;
  if (plan.provider_capability_mode == core::ToolLoading::NoTools) return std::nullopt;
  for (const auto& d : plan.full_schema) tools.push_back(chat_tool_from_definition(d));
  if (plan.provider_capability_mode == core::ToolLoading::NativeDeferred)
    for (const auto& d : plan.revealed) tools.push_back(chat_tool_from_definition(d));
  if (tools.empty()) return std::nullopt;
  return tools;
}

std::expected<ChatCompletionsRequest, core::ProviderError> build_chat_request(const TurnRequest& request,
                                                                             config::ApiType api_type) {
  return build_profiled_chat_request(generic_profile(api_type), request);
}

}  // namespace ow::providers::openai_chat
