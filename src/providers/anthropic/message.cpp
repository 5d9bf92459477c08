#include "providers/anthropic/message.hpp"

#include <atomic>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/history_text.hpp"

namespace ow::providers::anthropic {

namespace {

AnthropicBlock text_block(std::string text) { return AnthropicBlock{block::Text{std::move(text), std::nullopt}}; }

AnthropicBlock image_block(std::string media_type, const std::vector<std::uint8_t>& data) {
  return AnthropicBlock{block::Image{AnthropicImageSource{"base64", std::move(media_type), base::base64_encode(data)}, std::nullopt}};
}

AnthropicMessage user(std::vector<AnthropicBlock> content) { return AnthropicMessage{"user", std::move(content)}; }

// An empty text when the list cannot be written.
std::string blocks_json(const std::vector<core::ContentBlock>& blocks) {
  try {
    boost::json::array array;
    for (const auto& b : blocks) array.push_back(rl::to_value(b));
    return rl::to_json(rl::Json(std::move(array)));
  } catch (const rl::WriteError&) {
    return {};
  }
}

bool worth_sending(const AnthropicMessage& message) {
  for (const auto& b : message.content) {
    const auto* text = std::get_if<block::Text>(&b.v);
    if (!text || !base::trim_unicode_whitespace(text->text).empty()) return true;
  }
  return false;
}

}  // namespace

AnthropicToolChoice to_anthropic_tool_choice(const core::ToolChoice& choice) { return choice; }

AnthropicTool to_anthropic_tool(const core::ToolDefinition& definition) {
  return AnthropicTool{definition.name, definition.description, definition.input_schema, std::nullopt, std::nullopt};
}

AnthropicTool deferred_anthropic_tool(const core::ToolCatalogEntry& entry) {
  boost::json::object schema;
  schema["type"] = "object";
  schema["properties"] = boost::json::object();
  return AnthropicTool{entry.name, entry.description, std::move(schema), true, std::nullopt};
}

std::optional<std::vector<AnthropicTool>> anthropic_tools(const TurnRequest& request) {
  if (!request.tools) return std::nullopt;
  const core::ToolExposurePlan& plan = *request.tools;
  std::vector<AnthropicTool> tools;
  switch (plan.provider_capability_mode) {
    case core::ToolLoading::Eager:
      for (const auto& d : plan.full_schema) tools.push_back(to_anthropic_tool(d));
      break;
    case core::ToolLoading::NativeDeferred:
      for (const auto& d : plan.full_schema) tools.push_back(to_anthropic_tool(d));
      for (const auto& d : plan.revealed) tools.push_back(to_anthropic_tool(d));
      for (const auto& e : plan.deferred_catalog) tools.push_back(deferred_anthropic_tool(e));
      break;
    case core::ToolLoading::NoTools: break;
  }
  if (tools.empty()) return std::nullopt;
  return tools;
}

std::optional<AnthropicBlock> to_anthropic_block(const core::ContentBlock& content) {
  using C = core::ContentBlock;
  if (const auto* b = std::get_if<C::Text>(&content.value)) return text_block(b->text);
  if (const auto* b = std::get_if<C::ToolUse>(&content.value))
    return AnthropicBlock{block::ToolUse{b->id, b->name, core::coerce_tool_use_input_to_object(b->input), std::nullopt}};
  if (const auto* b = std::get_if<C::Thinking>(&content.value)) {
    if (!b->signature.empty()) return AnthropicBlock{block::Thinking{b->text, b->signature}};
    OW_LOG_WARN(kLogTarget,
                "Thinking block with empty signature dropped at Anthropic wire boundary to prevent invalid-signature "
                "HTTP 400 on replay.");
    return std::nullopt;
  }
  if (const auto* b = std::get_if<C::RedactedThinking>(&content.value)) return AnthropicBlock{block::RedactedThinking{b->data}};
  if (std::holds_alternative<C::OpenAiReasoningOpaque>(content.value)) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      OW_LOG_DEBUG(kLogTarget,
                   "OpenAiReasoningOpaque block is expected cross-provider-family history content; skipping it at the "
                   "Anthropic wire boundary.");
  }
  return std::nullopt;
}

AnthropicBlock to_anthropic_tool_result(const core::ToolResult& result) {
  AnthropicToolResultBody body;
  const auto& content = result.content.value;
  if (const auto* text = std::get_if<core::ToolResultContent::kText>(&content)) {
    body.v = *text;
  } else if (const auto* blocks = std::get_if<core::ToolResultContent::kBlocks>(&content)) {
    const auto* only_text = blocks->size() == 1 ? std::get_if<core::ContentBlock::Text>(&blocks->front().value) : nullptr;
    if (only_text) {
      body.v = only_text->text;
    } else {
      body.v = blocks_json(*blocks);
    }
  } else {
    const auto& image = std::get<core::ToolResultContent::kImage>(content);
    body.v = std::vector<AnthropicBlock>{text_block(image.text_fallback), image_block(image.media_type, image.data.data)};
  }
  return AnthropicBlock{block::ToolResult{result.tool_use_id, std::move(body), result.is_error.value_or(false), std::nullopt}};
}

AnthropicMessage to_anthropic_message(const core::Message& message) {
  using M = core::Message;
  if (const auto* m = std::get_if<M::User>(&message.value)) return user({text_block(m->content)});
  if (const auto* m = std::get_if<M::Assistant>(&message.value)) {
    AnthropicMessage out{"assistant", {}};
    for (const auto& b : m->blocks)
      if (auto converted = to_anthropic_block(b)) out.content.push_back(std::move(*converted));
    return out;
  }
  if (const auto* m = std::get_if<M::ToolResult>(&message.value)) {
    AnthropicMessage out{"user", {}};
    for (const auto& r : m->results) out.content.push_back(to_anthropic_tool_result(r));
    return out;
  }
  if (const auto* m = std::get_if<M::ImageReference>(&message.value)) return user({image_block(m->media_type, m->data.data)});
  if (auto text = context_text_for_provider(message)) {
    if (std::holds_alternative<M::LocalCommand>(message.value) && text->empty()) return user({});
    return user({text_block(std::move(*text))});
  }
  return user({});
}

std::vector<AnthropicMessage> to_anthropic_messages(const std::vector<core::Message>& messages) {
  std::vector<AnthropicMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    AnthropicMessage converted = to_anthropic_message(m);
    if (worth_sending(converted)) out.push_back(std::move(converted));
  }
  return out;
}

}  // namespace ow::providers::anthropic
