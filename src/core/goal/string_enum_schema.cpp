#include "core/goal/string_enum_schema.hpp"

#include <boost/json.hpp>

namespace ow::core {

boost::json::value described_string_enum_schema(std::string_view description, std::span<const std::string_view> values) {
  std::string text(description);
  if (!values.empty()) {
    text += " Known values (open set; other strings are forward-compatible): ";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) text += ", ";
      text += values[i];
    }
    text += '.';
  }
  return boost::json::object{{"type", "string"}, {"description", text}};
}

boost::json::value described_string_enum_json_schema(std::string_view description,
                                                     std::span<const std::string_view> values) {
  boost::json::object o{{"type", "string"}, {"description", description}};
  if (!values.empty()) {
    boost::json::array examples;
    for (auto v : values) examples.emplace_back(v);
    o["examples"] = std::move(examples);
  }
  return o;
}

}  // namespace ow::core
