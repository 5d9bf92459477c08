// Reading, writing and schemas of the scalar types and the generic containers.
#include <boost/json.hpp>
#include <charconv>
#include <limits>

#include "base/base64.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::rl {

namespace json = boost::json;

namespace {

// ---- booleans and numbers -----------------------------------------------------------------

class BoolOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::boolean; }
  void write(const void* v, Serializer& s) const override { s.boolean(*static_cast<const bool*>(v)); }
  void write_json(const void* v, JsonWriter& w) const override {
    w.out() += *static_cast<const bool*>(v) ? "true" : "false";
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() != NodeKind::boolean) fail_invalid_type(n, "a boolean");
    *static_cast<bool*>(v) = n.as_bool();
  }
  json::value schema(SchemaGen&) const override { return json::object{{"type", "boolean"}}; }
};

enum class Int { u8, u16, u32, u64, usize, i32, i64 };

class IntOps final : public TypeOps {
 public:
  explicit IntOps(Int k) : k_(k) {}
  Shape shape() const override { return Shape::integer; }

  void write(const void* v, Serializer& s) const override {
    switch (k_) {
      case Int::u8: return s.u8(*static_cast<const std::uint8_t*>(v));
      case Int::u16: return s.u16(*static_cast<const std::uint16_t*>(v));
      case Int::u32: return s.u32(*static_cast<const std::uint32_t*>(v));
      case Int::u64:
      case Int::usize: return s.u64(*static_cast<const std::uint64_t*>(v));
      case Int::i32: return s.i32(*static_cast<const std::int32_t*>(v));
      case Int::i64: return s.i64(*static_cast<const std::int64_t*>(v));
    }
  }

  void write_json(const void* v, JsonWriter& w) const override {
    char buf[24];
    std::to_chars_result r{};
    switch (k_) {
      case Int::u8: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::uint8_t*>(v)); break;
      case Int::u16: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::uint16_t*>(v)); break;
      case Int::u32: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::uint32_t*>(v)); break;
      case Int::u64:
      case Int::usize: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::uint64_t*>(v)); break;
      case Int::i32: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::int32_t*>(v)); break;
      case Int::i64: r = std::to_chars(buf, buf + sizeof buf, *static_cast<const std::int64_t*>(v)); break;
    }
    w.out().append(buf, static_cast<std::size_t>(r.ptr - buf));
  }

  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() == NodeKind::u64) {
      std::uint64_t x = n.as_u64();
      if (x > max()) fail_invalid_value(n, name());
      return store(v, 0, x);
    }
    if (n.kind() == NodeKind::i64) {
      std::int64_t x = n.as_i64();
      if (!is_signed() || x < min()) fail_invalid_value(n, name());
      return store(v, x, 0);
    }
    fail_invalid_type(n, name());
  }

  void read_key(void* v, std::string_view key, JsonNode at) const override {
    // Object keys of integer maps hold the decimal text.
    if (is_signed()) {
      std::int64_t x = 0;
      auto r = std::from_chars(key.data(), key.data() + key.size(), x);
      if (r.ec != std::errc{} || r.ptr != key.data() + key.size() || x < min() || x > static_cast<std::int64_t>(max()))
        fail("invalid type: string \"" + std::string(key) + "\", expected " + std::string(name()), at);
      return store(v, x, 0);
    }
    std::uint64_t x = 0;
    auto r = std::from_chars(key.data(), key.data() + key.size(), x);
    if (r.ec != std::errc{} || r.ptr != key.data() + key.size() || x > max())
      fail("invalid type: string \"" + std::string(key) + "\", expected " + std::string(name()), at);
    store(v, 0, x);
  }

  void write_key(const void* v, Serializer& s) const override {
    std::string text;
    switch (k_) {
      case Int::u8: text = std::to_string(*static_cast<const std::uint8_t*>(v)); break;
      case Int::u16: text = std::to_string(*static_cast<const std::uint16_t*>(v)); break;
      case Int::u32: text = std::to_string(*static_cast<const std::uint32_t*>(v)); break;
      case Int::u64:
      case Int::usize: text = std::to_string(*static_cast<const std::uint64_t*>(v)); break;
      case Int::i32: text = std::to_string(*static_cast<const std::int32_t*>(v)); break;
      case Int::i64: text = std::to_string(*static_cast<const std::int64_t*>(v)); break;
    }
    s.str(text);
  }

  json::value schema(SchemaGen& g) const override {
    json::object o{{"type", "integer"}};
    if (g.openapi()) {
      switch (k_) {
        case Int::u8:
        case Int::u16:
        case Int::u32: o["format"] = "int32"; o["minimum"] = 0; break;
        case Int::u64: o["format"] = "int64"; o["minimum"] = 0; break;
        case Int::usize: o["minimum"] = 0; break;
        case Int::i32: o["format"] = "int32"; break;
        case Int::i64: o["format"] = "int64"; break;
      }
      return o;
    }
    switch (k_) {
      case Int::u8: o["format"] = "uint8"; o["minimum"] = 0; o["maximum"] = 255; break;
      case Int::u16: o["format"] = "uint16"; o["minimum"] = 0; break;
      case Int::u32: o["format"] = "uint32"; o["minimum"] = 0; break;
      case Int::u64: o["format"] = "uint64"; o["minimum"] = 0; break;
      case Int::usize: o["format"] = "uint"; o["minimum"] = 0; break;
      case Int::i32: o["format"] = "int32"; break;
      case Int::i64: o["format"] = "int64"; break;
    }
    return o;
  }

 private:
  bool is_signed() const { return k_ == Int::i32 || k_ == Int::i64; }
  std::uint64_t max() const {
    switch (k_) {
      case Int::u8: return 0xff;
      case Int::u16: return 0xffff;
      case Int::u32: return 0xffffffff;
      case Int::u64:
      case Int::usize: return std::numeric_limits<std::uint64_t>::max();
      case Int::i32: return std::numeric_limits<std::int32_t>::max();
      case Int::i64: return std::numeric_limits<std::int64_t>::max();
    }
    return 0;
  }
  std::int64_t min() const {
    return k_ == Int::i32 ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int64_t>::min();
  }
  std::string_view name() const {
    switch (k_) {
      case Int::u8: return "u8";
      case Int::u16: return "u16";
      case Int::u32: return "u32";
      case Int::u64: return "u64";
      case Int::usize: return "usize";
      case Int::i32: return "i32";
      case Int::i64: return "i64";
    }
    return "";
  }
  // Range already checked; a signed target takes an unsigned value below its maximum.
  void store(void* v, std::int64_t x, std::uint64_t u) const {
    const bool is_unsigned_input = x == 0;
    switch (k_) {
      case Int::u8: *static_cast<std::uint8_t*>(v) = static_cast<std::uint8_t>(u); break;
      case Int::u16: *static_cast<std::uint16_t*>(v) = static_cast<std::uint16_t>(u); break;
      case Int::u32: *static_cast<std::uint32_t*>(v) = static_cast<std::uint32_t>(u); break;
      case Int::u64:
      case Int::usize: *static_cast<std::uint64_t*>(v) = u; break;
      case Int::i32:
        *static_cast<std::int32_t*>(v) = static_cast<std::int32_t>(is_unsigned_input ? static_cast<std::int64_t>(u) : x);
        break;
      case Int::i64: *static_cast<std::int64_t*>(v) = is_unsigned_input ? static_cast<std::int64_t>(u) : x; break;
    }
  }
  Int k_;
};

class FloatOps final : public TypeOps {
 public:
  explicit FloatOps(bool f32) : f32_(f32) {}
  Shape shape() const override { return Shape::number; }
  void write(const void* v, Serializer& s) const override {
    if (f32_) return s.f32(*static_cast<const float*>(v));
    s.f64(*static_cast<const double*>(v));
  }
  void write_json(const void* v, JsonWriter& w) const override {
    if (f32_) return append_f32(w.out(), *static_cast<const float*>(v));
    append_f64(w.out(), *static_cast<const double*>(v));
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (!n.is_number()) fail_invalid_type(n, f32_ ? "f32" : "f64");
    double d = n.as_f64();
    if (f32_) *static_cast<float*>(v) = static_cast<float>(d);
    else *static_cast<double*>(v) = d;
  }
  json::value schema(SchemaGen&) const override {
    return json::object{{"type", "number"}, {"format", f32_ ? "float" : "double"}};
  }

 private:
  bool f32_;
};

// ---- text --------------------------------------------------------------------------------------

json::value string_schema(std::string_view format = {}) {
  json::object o{{"type", "string"}};
  if (!format.empty()) o["format"] = format;
  return o;
}

class StringOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::string; }
  void write(const void* v, Serializer& s) const override { s.str(*static_cast<const std::string*>(v)); }
  void write_json(const void* v, JsonWriter& w) const override {
    w.append_string(*static_cast<const std::string*>(v));
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() != NodeKind::string) fail_invalid_type(n, "a string");
    static_cast<std::string*>(v)->assign(n.as_string());
  }
  bool is_empty(const void* v) const override { return static_cast<const std::string*>(v)->empty(); }
  void read_key(void* v, std::string_view key, JsonNode) const override { static_cast<std::string*>(v)->assign(key); }
  void write_key(const void* v, Serializer& s) const override { s.str(*static_cast<const std::string*>(v)); }
  json::value schema(SchemaGen&) const override { return string_schema(); }
};

class PathOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::string; }
  void write(const void* v, Serializer& s) const override {
    const std::string& text = static_cast<const std::filesystem::path*>(v)->native();
    if (!is_valid_utf8(text)) throw WriteError("path contains invalid UTF-8 characters");
    s.str(text);
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() != NodeKind::string) fail_invalid_type(n, "a string");
    *static_cast<std::filesystem::path*>(v) = std::filesystem::path(std::string(n.as_string()));
  }
  bool is_empty(const void* v) const override { return static_cast<const std::filesystem::path*>(v)->empty(); }
  void read_key(void* v, std::string_view key, JsonNode) const override {
    *static_cast<std::filesystem::path*>(v) = std::filesystem::path(std::string(key));
  }
  void write_key(const void* v, Serializer& s) const override { write(v, s); }
  json::value schema(SchemaGen&) const override { return string_schema(); }
};

class BytesOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::bytes; }
  void write(const void* v, Serializer& s) const override {
    s.str(base::base64_encode(std::span<const std::uint8_t>(static_cast<const Bytes*>(v)->data)));
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() != NodeKind::string) fail_invalid_type(n, "a string");
    auto r = base::base64_decode(n.as_string());
    if (!r) fail(r.error().message, n);
    static_cast<Bytes*>(v)->data = std::move(*r);
  }
  bool is_empty(const void* v) const override { return static_cast<const Bytes*>(v)->data.empty(); }
  json::value schema(SchemaGen&) const override { return string_schema(); }
};

class TimestampOps final : public TypeOps {
 public:
  explicit TimestampOps(base::TimestampStyle style) : style_(style) {}
  Shape shape() const override { return Shape::timestamp; }
  void write(const void* v, Serializer& s) const override {
    char buf[base::kRfc3339MaxSize];
    s.str({buf, base::format_rfc3339_to(buf, *static_cast<const Timestamp*>(v), style_)});
  }
  void write_json(const void* v, JsonWriter& w) const override {
    std::string& out = w.out();   // the text needs no escaping
    out += '"';
    base::append_rfc3339(out, *static_cast<const Timestamp*>(v), style_);
    out += '"';
  }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    if (n.kind() != NodeKind::string) fail_invalid_type(n, "a formatted date and time string or a unix timestamp");
    auto r = base::parse_rfc3339(n.as_string());
    if (!r) fail(r.error().message, n);
    *static_cast<Timestamp*>(v) = *r;
  }
  json::value schema(SchemaGen&) const override { return string_schema("date-time"); }

 private:
  base::TimestampStyle style_;
};

// ---- generic JSON --------------------------------------------------------------------------

class JsonOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::json; }
  void write(const void* v, Serializer& s) const override { serialize_dom(*static_cast<const json::value*>(v), s); }
  void read(void* v, JsonNode n, ReadCtx&) const override { *static_cast<json::value*>(v) = dom_from_node(n); }
  bool is_json_null(const void* v) const override { return static_cast<const json::value*>(v)->is_null(); }
  json::value schema(SchemaGen&) const override { return json::object{}; }
};

class RawJsonOps final : public TypeOps {
 public:
  Shape shape() const override { return Shape::raw_json; }
  void write(const void* v, Serializer& s) const override { s.raw_json(static_cast<const RawJson*>(v)->text); }
  void read(void* v, JsonNode n, ReadCtx&) const override {
    auto& out = static_cast<RawJson*>(v)->text;
    if (n.has_source()) {
      out.assign(n.source_text());
      return;
    }
    // Read from an in-memory value there is no source text; keep its compact form.
    out.clear();
    JsonWriter w(out);
    serialize_node(n, w);
  }
  json::value schema(SchemaGen&) const override { return json::object{}; }
};

}  // namespace

// ---- containers ------------------------------------------------------------------------------

void OptionalOpsBase::write(const void* v, Serializer& s) const {
  if (!has_value(v)) return s.none();
  s.some();
  element()->write(value(v), s);
}

void OptionalOpsBase::write_json(const void* v, JsonWriter& w) const {
  if (!has_value(v)) {
    w.out() += "null";
    return;
  }
  element()->write_json(value(v), w);
}

void OptionalOpsBase::read(void* v, JsonNode n, ReadCtx& c) const {
  if (n.is_null()) return reset(v);
  if (c.unknown) {
    PathSegment seg(c, "?");
    return element()->read(emplace(v), n, c);
  }
  element()->read(emplace(v), n, c);
}

bool OptionalOpsBase::is_json_null(const void* v) const {
  return !has_value(v) || element()->is_json_null(value(v));
}

json::value OptionalOpsBase::schema(SchemaGen& g) const {
  const TypeOps& inner = *element();
  json::value s = g.ref_or_inline(inner);
  if (!inner.schema_name().empty()) {
    if (g.openapi()) return json::object{{"oneOf", json::array{json::object{{"type", "null"}}, s}}};
    return json::object{{"anyOf", json::array{s, json::object{{"type", "null"}}}}};
  }
  auto* o = s.if_object();
  if (!o) return s;
  auto* t = o->if_contains("type");
  if (!t) return s;   // any JSON already admits null
  if (t->is_string()) {
    *t = json::array{t->as_string(), "null"};
  } else if (t->is_array()) {
    t->as_array().push_back("null");
  }
  return s;
}

void SeqOpsBase::write(const void* v, Serializer& s) const {
  const std::size_t n = size(v);
  s.begin_seq(n);
  const TypeOps& e = *element();
  for (std::size_t i = 0; i < n; ++i) e.write(at(v, i), s);
  s.end_seq();
}

void SeqOpsBase::write_json(const void* v, JsonWriter& w) const {
  const std::size_t n = size(v);
  const TypeOps& e = *element();
  w.out() += '[';
  for (std::size_t i = 0; i < n; ++i) {
    if (i) w.out() += ',';
    e.write_json(at(v, i), w);
  }
  w.out() += ']';
}

void SeqOpsBase::read(void* v, JsonNode n, ReadCtx& c) const {
  if (n.kind() != NodeKind::array) fail_invalid_type(n, "a sequence");
  const TypeOps& e = *element();
  reserve(v, n.size());
  if (c.unknown) {
    for (std::size_t i = 0; i < n.size(); ++i) {
      PathSegment seg(c, i);
      e.read(push(v), n.element(i), c);
    }
    return;
  }
  for (std::size_t i = 0; i < n.size(); ++i) e.read(push(v), n.element(i), c);
}

json::value SeqOpsBase::schema(SchemaGen& g) const {
  return json::object{{"type", "array"}, {"items", g.ref_or_inline(*element())}};
}

void MapOpsBase::write(const void* v, Serializer& s) const {
  s.begin_map(size(v));
  struct Ctx {
    const MapOpsBase* self;
    Serializer* s;
  } ctx{this, &s};
  for_each(
      v,
      [](void* p, const void* k, const void* val) {
        auto* c = static_cast<Ctx*>(p);
        c->self->key_type().write_key(k, *c->s);
        c->self->element()->write(val, *c->s);
      },
      &ctx);
  s.end_map();
}

void MapOpsBase::read(void* v, JsonNode n, ReadCtx& c) const {
  if (n.kind() != NodeKind::object) fail_invalid_type(n, "a map");
  for (std::size_t i = 0; i < n.size(); ++i) {
    PathSegment seg(c, n.key(i));
    read_entry(v, n.key(i), n.value(i), c);
  }
}

json::value MapOpsBase::schema(SchemaGen& g) const {
  return json::object{{"type", "object"}, {"additionalProperties", g.ref_or_inline(*element())}};
}

// ---- the builtin table -----------------------------------------------------------------------

// Every type's operations are allocated once and never destroyed (here and in define.hpp):
// blocking-pool threads are never joined and may still serialise while static destructors run.

const TypeOps& ow_rl_ops(tag_t<bool>) { static const BoolOps& o = *new BoolOps(); return o; }
const TypeOps& ow_rl_ops(tag_t<std::int32_t>) { static const IntOps& o = *new IntOps(Int::i32); return o; }
const TypeOps& ow_rl_ops(tag_t<std::int64_t>) { static const IntOps& o = *new IntOps(Int::i64); return o; }
const TypeOps& ow_rl_ops(tag_t<std::uint8_t>) { static const IntOps& o = *new IntOps(Int::u8); return o; }
const TypeOps& ow_rl_ops(tag_t<std::uint16_t>) { static const IntOps& o = *new IntOps(Int::u16); return o; }
const TypeOps& ow_rl_ops(tag_t<std::uint32_t>) { static const IntOps& o = *new IntOps(Int::u32); return o; }
const TypeOps& ow_rl_ops(tag_t<std::uint64_t>) { static const IntOps& o = *new IntOps(Int::u64); return o; }
const TypeOps& ow_rl_ops(tag_t<float>) { static const FloatOps& o = *new FloatOps(true); return o; }
const TypeOps& ow_rl_ops(tag_t<double>) { static const FloatOps& o = *new FloatOps(false); return o; }
const TypeOps& ow_rl_ops(tag_t<std::string>) { static const StringOps& o = *new StringOps(); return o; }
const TypeOps& ow_rl_ops(tag_t<std::filesystem::path>) { static const PathOps& o = *new PathOps(); return o; }
const TypeOps& ow_rl_ops(tag_t<Bytes>) { static const BytesOps& o = *new BytesOps(); return o; }
const TypeOps& ow_rl_ops(tag_t<Timestamp>) { static const TimestampOps& o = *new TimestampOps(base::TimestampStyle::zulu); return o; }
const TypeOps& ow_rl_ops(tag_t<Json>) { static const JsonOps& o = *new JsonOps(); return o; }
const TypeOps& ow_rl_ops(tag_t<RawJson>) { static const RawJsonOps& o = *new RawJsonOps(); return o; }
const TypeOps& timestamp_offset_style() { static const TimestampOps& o = *new TimestampOps(base::TimestampStyle::offset); return o; }
const TypeOps& usize_ops() { static const IntOps& o = *new IntOps(Int::usize); return o; }

}  // namespace ow::rl
