#include "core/sync/text_codec.hpp"

#include <boost/json.hpp>

namespace ow::core {

void TextCodecOps::write(const void* v, rl::Serializer& s) const { s.str(fns_.text(v)); }

void TextCodecOps::read(void* v, rl::JsonNode n, rl::ReadCtx&) const {
  if (n.kind() != rl::NodeKind::string) rl::fail_invalid_type(n, "a string");
  if (auto error = fns_.parse(v, n.as_string())) rl::fail(std::move(*error), n);
}

void TextCodecOps::read_key(void* v, std::string_view key, rl::JsonNode at) const {
  if (auto error = fns_.parse(v, key)) rl::fail(std::move(*error), at);
}

void TextCodecOps::write_key(const void* v, rl::Serializer& s) const { s.str(fns_.text(v)); }

boost::json::value string_schema(std::string_view format, std::string_view pattern, std::string_view description) {
  boost::json::object o;
  o["type"] = "string";
  if (!format.empty()) o["format"] = format;
  if (!pattern.empty()) o["pattern"] = pattern;
  if (!description.empty()) o["description"] = description;
  return o;
}

}  // namespace ow::core
