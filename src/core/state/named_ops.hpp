// A codec that reads and writes a wrapper exactly as its one member, but has a component of
// its own: used where a known-or-raw value needs its own name and hand-written schema, or
// where a generated schema needs a detail the declaration language cannot say.
// Include only from <role>_records.cpp files.
#pragma once

#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {

template <class Outer, auto Member>
class NamedOps final : public rl::TypeOps {
 public:
  using SchemaFn = boost::json::value (*)(rl::SchemaGen& g, const rl::TypeOps& inner);
  NamedOps(std::string_view name, SchemaFn schema) : name_(name), schema_(schema) {}

  rl::Shape shape() const override { return inner().shape(); }
  void write(const void* v, rl::Serializer& s) const override { inner().write(in(v), s); }
  void write_json(const void* v, rl::JsonWriter& w) const override { inner().write_json(in(v), w); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { inner().read(in(v), n, c); }
  bool flattenable() const override { return inner().flattenable(); }
  void read_members(void* v, const rl::MemberList& m, rl::ReadCtx& c) const override {
    inner().read_members(in(v), m, c);
  }
  void write_members(const void* v, rl::Serializer& s) const override { inner().write_members(in(v), s); }
  void write_with_tag(const void* v, rl::Serializer& s, std::string_view key, std::string_view tag) const override {
    inner().write_with_tag(in(v), s, key, tag);
  }
  void write_json_with_tag(const void* v, rl::JsonWriter& w, std::string_view key, std::string_view tag,
                           std::string_view member) const override {
    inner().write_json_with_tag(in(v), w, key, tag, member);
  }
  bool is_absent(const void* v) const override { return inner().is_absent(in(v)); }
  bool is_empty(const void* v) const override { return inner().is_empty(in(v)); }
  bool is_json_null(const void* v) const override { return inner().is_json_null(in(v)); }
  std::string_view schema_name() const override { return name_; }
  boost::json::value schema(rl::SchemaGen& g) const override { return schema_(g, inner()); }

 private:
  using Field = std::remove_reference_t<decltype(std::declval<Outer&>().*Member)>;
  static const rl::TypeOps& inner() { return rl::ops_of<Field>(); }
  static void* in(void* v) { return &(static_cast<Outer*>(v)->*Member); }
  static const void* in(const void* v) { return &(static_cast<const Outer*>(v)->*Member); }

  std::string_view name_;
  SchemaFn schema_;
};

// The same, for a type whose generated codec is kept whole and only its schema is patched.
class PatchedOps final : public rl::TypeOps {
 public:
  using SchemaFn = boost::json::value (*)(rl::SchemaGen& g, const rl::TypeOps& inner);
  PatchedOps(const rl::TypeOps& inner, SchemaFn schema) : inner_(inner), schema_(schema) {}

  rl::Shape shape() const override { return inner_.shape(); }
  void write(const void* v, rl::Serializer& s) const override { inner_.write(v, s); }
  void write_json(const void* v, rl::JsonWriter& w) const override { inner_.write_json(v, w); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override { inner_.read(v, n, c); }
  bool flattenable() const override { return inner_.flattenable(); }
  void read_members(void* v, const rl::MemberList& m, rl::ReadCtx& c) const override { inner_.read_members(v, m, c); }
  void write_members(const void* v, rl::Serializer& s) const override { inner_.write_members(v, s); }
  void write_with_tag(const void* v, rl::Serializer& s, std::string_view key, std::string_view tag) const override {
    inner_.write_with_tag(v, s, key, tag);
  }
  void write_json_with_tag(const void* v, rl::JsonWriter& w, std::string_view key, std::string_view tag,
                           std::string_view member) const override {
    inner_.write_json_with_tag(v, w, key, tag, member);
  }
  bool is_absent(const void* v) const override { return inner_.is_absent(v); }
  bool is_empty(const void* v) const override { return inner_.is_empty(v); }
  bool is_json_null(const void* v) const override { return inner_.is_json_null(v); }
  std::string_view schema_name() const override { return inner_.schema_name(); }
  boost::json::value schema(rl::SchemaGen& g) const override { return schema_(g, inner_); }

 private:
  const rl::TypeOps& inner_;
  SchemaFn schema_;
};

}  // namespace ow::core
