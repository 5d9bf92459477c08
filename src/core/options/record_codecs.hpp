// Codecs shared by the field tables of the option, goal and catalog types: a record whose
// read is followed by its constructor's check, and a type that borrows another type's JSON
// form under its own schema. Include only from <role>_records.cpp files.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {

// Reads through `inner`, then runs `check`; a failed check becomes the read error.
class CheckedOps final : public rl::TypeOps {
 public:
  using Check = std::optional<std::string> (*)(const void* value);
  CheckedOps(std::unique_ptr<rl::TypeOps> inner, Check check) : inner_(std::move(inner)), check_(check) {}
  rl::Shape shape() const override { return inner_->shape(); }
  void write(const void* v, rl::Serializer& s) const override { inner_->write(v, s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    inner_->read(v, n, c);
    if (auto e = check_(v)) rl::fail(std::move(*e), n);
  }
  bool flattenable() const override { return false; }
  std::string_view schema_name() const override { return inner_->schema_name(); }
  boost::json::value schema(rl::SchemaGen& g) const override { return inner_->schema(g); }

 private:
  std::unique_ptr<rl::TypeOps> inner_;
  Check check_;
};

// Adds a description to a schema object (a reference stays a reference with a description).
inline boost::json::value with_description(boost::json::value schema, std::string_view description) {
  if (auto* o = schema.if_object()) (*o)["description"] = description;
  return schema;
}

}  // namespace ow::core
