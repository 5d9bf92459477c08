// Field options the configuration's field tables share. Include only from <role>_records.cpp
// files, after base/record/define.hpp.
#pragma once

#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/record/define.hpp"

namespace ow::config {

template <auto M>
bool equals_member_default(const void* field) {
  using C = typename rl::dsl::member_traits<decltype(M)>::Class;
  using F = typename rl::dsl::member_traits<decltype(M)>::Field;
  static const C fresh{};
  return *static_cast<const F*>(field) == fresh.*M;
}

// A member the writer leaves out while it equals the value a default-constructed record holds;
// a missing member reads as that value, and null is a type error unless the member is optional.
template <auto M, class... Opts>
rl::FieldMeta field_omitted_at_default(std::string_view name, Opts... opts) {
  rl::FieldMeta f = rl::dsl::field<M>(name, opts...);
  f.presence = rl::Presence::skip_if;
  f.skip = &equals_member_default<M>;
  return f;
}

inline bool always_skipped(const void*) { return true; }

// Read like any field, never written.
inline rl::FieldMeta never_written(rl::FieldMeta f) {
  f.presence = rl::Presence::skip_if;
  f.skip = &always_skipped;
  return f;
}

}  // namespace ow::config

namespace ow::config {

// A type whose reading, writing and schema are those of `inner`, with its JSON Schema
// adjusted by `patch` (defaults of members the writer may leave out, value bounds).
class PatchedSchemaOps final : public rl::TypeOps {
 public:
  using Patch = void (*)(boost::json::object& schema);
  PatchedSchemaOps(std::unique_ptr<rl::TypeOps> inner, Patch patch) : inner_(std::move(inner)), patch_(patch) {}
  rl::Shape shape() const override { return inner_->shape(); }
  void write(const void* v, rl::Serializer& s) const override { inner_->write(v, s); }
  void write_json(const void* v, rl::JsonWriter& w) const override { inner_->write_json(v, w); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { inner_->read(v, n, c); }
  bool is_absent(const void* v) const override { return inner_->is_absent(v); }
  bool is_empty(const void* v) const override { return inner_->is_empty(v); }
  std::string_view schema_name() const override { return inner_->schema_name(); }
  boost::json::value schema(rl::SchemaGen& g) const override {
    boost::json::value s = inner_->schema(g);
    if (s.is_object()) patch_(s.as_object());
    return s;
  }

 private:
  std::unique_ptr<rl::TypeOps> inner_;
  Patch patch_;
};

inline std::unique_ptr<PatchedSchemaOps> patched_schema(std::unique_ptr<rl::TypeOps> inner, PatchedSchemaOps::Patch patch) {
  return std::make_unique<PatchedSchemaOps>(std::move(inner), patch);
}

// Sets `key` on the schema of property `name`.
inline void set_property_keyword(boost::json::object& schema, std::string_view name, std::string_view key,
                                 boost::json::value value) {
  if (auto* props = schema.if_contains("properties"); props && props->is_object())
    if (auto* p = props->as_object().if_contains(name); p && p->is_object()) p->as_object()[key] = std::move(value);
}

}  // namespace ow::config
