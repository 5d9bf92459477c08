// Record-layer codec for value types written as one JSON string and read back through their
// own parser (identifiers, revisions, tokens). Include only from <role>_records.cpp files.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {

class TextCodecOps final : public rl::TypeOps {
 public:
  struct Fns {
    std::string_view name;                                       // component name
    std::string (*text)(const void* value);                      // the written text
    std::optional<std::string> (*parse)(void* value, std::string_view text);  // error message on failure
    boost::json::value (*schema)(rl::SchemaGen& g);
  };
  explicit TextCodecOps(Fns fns) : fns_(fns) {}

  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override;
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override;
  void read_key(void* v, std::string_view key, rl::JsonNode at) const override;
  void write_key(const void* v, rl::Serializer& s) const override;
  std::string_view schema_name() const override { return fns_.name; }
  boost::json::value schema(rl::SchemaGen& g) const override { return fns_.schema(g); }

 private:
  Fns fns_;
};

// {"type": "string"} plus the optional format, pattern and description, in that order.
boost::json::value string_schema(std::string_view format, std::string_view pattern, std::string_view description);

}  // namespace ow::core
