#include "core/tool/tool_input.hpp"

#include <vector>

#include <boost/json.hpp>

#include "base/json_schema/tool_input.hpp"
#include "base/record/meta.hpp"

namespace ow::core {
namespace {

std::vector<json_schema::ToolInputExampleView> views_of(const std::vector<ToolInputExample>& examples) {
  std::vector<json_schema::ToolInputExampleView> out;
  out.reserve(examples.size());
  for (const auto& e : examples) out.push_back({e.label, &e.input});
  return out;
}

std::optional<ToolOutput> check(std::string_view prefix, const ToolDefinition& definition,
                                const json_schema::Validator& validator, const boost::json::value& input) {
  auto views = views_of(definition.examples);
  auto text = json_schema::check_tool_input(prefix, definition.name, definition.input_schema, views, validator, input);
  if (!text) return std::nullopt;
  return ToolOutput::error(std::move(*text));
}

}  // namespace

std::optional<ToolOutput> ToolInputValidatorCache::validate(std::string_view prefix, const ToolDefinition& definition,
                                                            const boost::json::value& input) {
  auto key = std::make_pair(definition.name, base::blake3(rl::to_json(definition.input_schema)));
  auto it = validators_.find(key);
  if (it == validators_.end()) {
    auto compiled = json_schema::Validator::compile(definition.input_schema);
    if (!compiled)
      return ToolOutput::error(json_schema::invalid_tool_schema_text(prefix, definition.name, compiled.error()));
    it = validators_.emplace(std::move(key), std::move(*compiled)).first;
  }
  return check(prefix, definition, it->second, input);
}

std::optional<ToolOutput> validate_tool_input_schema(std::string_view prefix, const ToolDefinition& definition,
                                                     const boost::json::value& input) {
  auto compiled = json_schema::Validator::compile(definition.input_schema);
  if (!compiled)
    return ToolOutput::error(json_schema::invalid_tool_schema_text(prefix, definition.name, compiled.error()));
  return check(prefix, definition, *compiled, input);
}

ToolOutput invalid_tool_input(std::string_view prefix, std::string_view tool_name, std::string_view message) {
  const auto examples = builtin_tool_examples(tool_name);
  const auto views = views_of(examples);
  return ToolOutput::error(json_schema::invalid_tool_input_text(prefix, tool_name, message, views));
}

}  // namespace ow::core
