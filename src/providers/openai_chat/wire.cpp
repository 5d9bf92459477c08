#include "providers/openai_chat/wire.hpp"

#include <tuple>

namespace ow::providers::openai_chat {

ChatToolChoice ChatToolChoice::from(const core::ToolChoice& choice) {
  if (std::holds_alternative<core::ToolChoice::Auto>(choice.v)) return {ChatToolChoiceMode::auto_};
  if (std::holds_alternative<core::ToolChoice::None>(choice.v)) return {ChatToolChoiceMode::none};
  return {ChatToolChoiceFunctionForm{"function", {std::get<core::ToolChoice::Tool>(choice.v).name}}};
}

std::pair<std::optional<std::string>, std::optional<std::string>> ChatDeltaContent::into_parts() && {
  if (auto* text = std::get_if<std::string>(&v)) return {std::move(*text), std::nullopt};
  std::string text, thinking;
  for (auto& element : std::get<std::vector<ChatDeltaContentElement>>(v)) {
    if (auto* t = std::get_if<ChatDeltaContentElement::Text>(&element.v)) text += t->text;
    if (auto* t = std::get_if<ChatDeltaContentElement::Thinking>(&element.v))
      for (const auto& entry : t->thinking) thinking += entry.text;
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (!text.empty()) out.first = std::move(text);
  if (!thinking.empty()) out.second = std::move(thinking);
  return out;
}

ChatDelta ChatDelta::from_fields(ChatDeltaFields fields) {
  ChatDelta delta;
  std::optional<std::string> thinking;
  if (fields.content) std::tie(delta.content, thinking) = std::move(*fields.content).into_parts();
  if (fields.reasoning_content && thinking)
    delta.reasoning_content = *fields.reasoning_content + *thinking;
  else if (fields.reasoning_content)
    delta.reasoning_content = std::move(fields.reasoning_content);
  else
    delta.reasoning_content = std::move(thinking);
  delta.reasoning = std::move(fields.reasoning);
  delta.tool_calls = std::move(fields.tool_calls);
  return delta;
}

std::optional<std::string> ChatDelta::take_reasoning() {
  if (reasoning_content) return std::exchange(reasoning_content, std::nullopt);
  return std::exchange(reasoning, std::nullopt);
}

}  // namespace ow::providers::openai_chat
