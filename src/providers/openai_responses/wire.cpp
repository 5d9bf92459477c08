#include "providers/openai_responses/wire.hpp"

#include <boost/json/object.hpp>

namespace ow::providers::openai_responses {

InputItem InputItem::raw(const rl::Json& stored) {
  if (!stored.is_object()) return InputItem{stored};
  const auto& object = stored.get_object();
  boost::json::object ordered;
  ordered.reserve(object.size());
  if (const auto* type = object.if_contains("type")) ordered["type"] = *type;
  for (const auto& member : object)
    if (member.key() != "type") ordered[member.key()] = member.value();
  return InputItem{rl::Json(std::move(ordered))};
}

const std::string* OpenAiTool::name() const {
  if (const auto* f = std::get_if<OpenAiFunctionToolEntry>(&v)) return &f->tool.name;
  return nullptr;
}

OpenAiToolChoice OpenAiToolChoice::from(const core::ToolChoice& choice) {
  if (const auto* named = std::get_if<core::ToolChoice::Tool>(&choice.v))
    return OpenAiToolChoice{OpenAiNamedToolChoice{"function", named->name}};
  if (std::holds_alternative<core::ToolChoice::None>(choice.v)) return OpenAiToolChoice{OpenAiToolChoiceMode::none};
  return OpenAiToolChoice{OpenAiToolChoiceMode::auto_};
}

std::optional<std::size_t> event_kind_index(std::string_view type) {
  for (std::size_t i = 0; i < kEventTypes.size(); ++i)
    if (kEventTypes[i] == type) return i;
  return std::nullopt;
}

}  // namespace ow::providers::openai_responses
