// The tables a declaration produces and the operations every readable and writable type
// offers. Records, unions and enumerations are described by data (RecordMeta, UnionMeta,
// EnumMeta) and handled by ordinary functions compiled once; only tiny accessor thunks are
// generated per field, which keeps thousands of declarations cheap to compile.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/record/builtin_ops.hpp"
#include "base/record/decl.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/read_error.hpp"
#include "base/record/serializer.hpp"

namespace ow::rl {

class SchemaGen;

// State handed down a read. `buffered` is set below a union variant, a flattened record or
// an untagged alternative: there, as with serde's buffered content, a union tag may also
// be given as the variant's index and the positional form reports extra elements differently.
class UnknownKeys;
struct ReadCtx {
  bool buffered = false;
  UnknownKeys* unknown = nullptr;   // set by the tracking reader: skipped unknown keys are reported
};

// The tracking reader's state: the path from the root to the value being read, and where
// skipped keys go. A path is "$." followed by its segments joined with "." (record and map
// keys as they stand, list positions in decimal, "?" for each present optional), e.g.
// "$.daemon.?.x" or "$.models.fast.colour".
class UnknownKeys {
 public:
  explicit UnknownKeys(std::function<void(const std::string& path)> sink) : sink_(std::move(sink)) {}
  void push(std::string_view segment) { segments_.emplace_back(segment); }
  void push_index(std::size_t i) { segments_.push_back(std::to_string(i)); }
  void pop() { segments_.pop_back(); }
  void report(std::string_view key) const;

 private:
  std::function<void(const std::string&)> sink_;
  std::vector<std::string> segments_;
};

// Keeps one path segment for the duration of a nested read (no-op without tracking).
class PathSegment {
 public:
  PathSegment(const ReadCtx& c, std::string_view segment) : u_(c.unknown) {
    if (u_) u_->push(segment);
  }
  PathSegment(const ReadCtx& c, std::size_t index) : u_(c.unknown) {
    if (u_) u_->push_index(index);
  }
  ~PathSegment() {
    if (u_) u_->pop();
  }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;

 private:
  UnknownKeys* u_;
};

// Internal carrier of a read error; the public API turns it into ReadError.
struct ReadAbort {
  ReadError error;
};

// Serde's texts, positioned where serde_json reports them when the input was JSON text:
// errors found once a value was read (wrong scalar, number out of range, custom texts,
// a missing field of an object) sit just after the value; an array or object in place of
// something else sits just before its bracket, which serde_json has not consumed yet.
[[noreturn]] void fail(std::string message, JsonNode at);          // just after the value
[[noreturn]] void fail_at_end(std::string message, JsonNode at);   // same as fail()
[[noreturn]] void fail_before(std::string message, JsonNode at);   // just before the value
[[noreturn]] void fail_at(std::string message, std::optional<SourcePos> pos,
                          ReadError::Class cls = ReadError::Class::data);
// "invalid type/value: <found>, expected <what>": before a container, after a scalar.
[[noreturn]] void fail_invalid_type(JsonNode found, std::string_view expected);
[[noreturn]] void fail_invalid_value(JsonNode found, std::string_view expected);
std::string describe_found(JsonNode n);   // "integer `5`", "string \"x\"", "map", ...
// serde's OneOf: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// The members of an object being read: straight from the tree, or the set-aside members
// handed to a flattened field.
struct Member {
  std::string_view key;
  JsonNode value;
  std::size_t slot = static_cast<std::size_t>(-1);   // member index in the origin object, if known
};
class MemberList {
 public:
  explicit MemberList(JsonNode object) : origin_(object), list_(nullptr) {}
  MemberList(const std::vector<Member>& list, JsonNode origin) : origin_(origin), list_(&list) {}
  std::size_t size() const { return list_ ? list_->size() : origin_.size(); }
  std::string_view key(std::size_t i) const { return list_ ? (*list_)[i].key : origin_.key(i); }
  JsonNode value(std::size_t i) const { return list_ ? (*list_)[i].value : origin_.value(i); }
  JsonNode origin() const { return origin_; }   // the enclosing object, for positions
  // Member i as a set-aside entry (keeps its place in the origin for positions).
  Member entry(std::size_t i) const { return list_ ? (*list_)[i] : Member{origin_.key(i), origin_.value(i), i}; }
  // Where serde_json reports an unknown or duplicate member: after its key.
  std::optional<SourcePos> after_key(std::size_t i) const;

 private:
  JsonNode origin_;
  const std::vector<Member>* list_;
};

enum class Shape : std::uint8_t {
  boolean, integer, number, string, bytes, timestamp, json, raw_json,
  optional, seq, map, record, tagged_union, closed_enum, open_enum, custom
};

// What the generic algorithms need of a type. `void*` points at a value of the type.
class TypeOps {
 public:
  virtual ~TypeOps() = default;
  virtual Shape shape() const = 0;
  virtual void write(const void* v, Serializer& s) const = 0;
  // Appends the compact JSON text of the value to w.out(), inside a direct frame of w (see
  // JsonWriter::begin_direct). The default sends the events through write().
  virtual void write_json(const void* v, JsonWriter& w) const { write(v, w); }
  // Reads into a value that is freshly default-constructed; throws ReadAbort.
  virtual void read(void* v, JsonNode n, ReadCtx& c) const = 0;

  // Records and internally tagged unions can be flattened into an enclosing object.
  virtual bool flattenable() const { return false; }
  virtual void read_members(void* v, const MemberList& m, ReadCtx& c) const;
  virtual void write_members(const void* v, Serializer& s) const;
  // Internally tagged newtype variants write the tag as the record's first member.
  virtual void write_with_tag(const void* v, Serializer& s, std::string_view key, std::string_view tag) const;
  // Direct form of write_with_tag; `member` is the tag member's text, `"key":"tag"`.
  virtual void write_json_with_tag(const void* v, JsonWriter& w, std::string_view key, std::string_view tag,
                                   std::string_view member) const {
    (void)member;
    write_with_tag(v, w, key, tag);
  }

  virtual bool is_absent(const void*) const { return false; }    // an empty optional
  virtual bool is_empty(const void*) const { return false; }     // empty text, list or map
  virtual bool is_json_null(const void*) const { return false; } // absent, or JSON null

  // As a map key (JSON object keys are strings).
  virtual void read_key(void* v, std::string_view key, JsonNode at) const;
  virtual void write_key(const void* v, Serializer& s) const;

  // Named types become components ($defs / components.schemas) others refer to.
  virtual std::string_view schema_name() const { return {}; }
  virtual boost::json::value schema(SchemaGen& g) const = 0;
  virtual const TypeOps* element() const { return nullptr; }   // optional, list, map value
};

// How a field is written and what a missing or null member means on read.
enum class Presence : std::uint8_t {
  required,           // always written; missing -> "missing field"
  optional,           // std::optional: left out when absent; missing or null -> absent
  null_when_absent,   // std::optional: written as null when absent
  defaulted,          // always written; missing -> default; null is a type error
  skip_if_false,      // bool left out when false; missing -> false
  skip_if_empty,      // left out when empty; missing -> empty
  skip_if_json_null,  // left out when absent or JSON null; missing -> absent
  skip_if,            // left out when the predicate holds; missing -> default
};

struct FieldMeta {
  std::string_view name;
  std::vector<std::string_view> aliases;   // read-only names; clash with the name as duplicates
  const TypeOps& (*type_fn)() = nullptr;   // resolved lazily so types may refer to themselves
  void* (*access)(void* record) = nullptr;
  Presence presence = Presence::required;
  bool flatten = false;
  // A std::optional with a declared default (absent): the array form may leave it off.
  bool default_absent = false;
  bool (*skip)(const void* field) = nullptr;   // Presence::skip_if
  // An older name read only when the primary name is absent (no duplicate error when both are given).
  std::string_view fallback;
  std::string_view doc;
  std::string_view openapi_override;       // JSON text replacing the property schema
  std::string_view json_schema_override;
  std::string json_key;   // `"name":`, escaped once (filled by RecordMeta::finish)

  FieldMeta() = default;
  FieldMeta(const FieldMeta& o);
  FieldMeta& operator=(const FieldMeta&) = delete;

  const TypeOps& type() const {
    // Acquire/release: another thread that finds the pointer also sees the operations built.
    const TypeOps* t = cache_.load(std::memory_order_acquire);
    if (!t) {
      t = &type_fn();
      cache_.store(t, std::memory_order_release);
    }
    return *t;
  }
  void* get(void* record) const { return access(record); }
  const void* get(const void* record) const { return access(const_cast<void*>(record)); }
  bool required_on_read() const { return presence == Presence::required && !flatten; }
  // Whether the field is left out of the written object for this value.
  bool omitted(const void* field) const;

 private:
  mutable std::atomic<const TypeOps*> cache_{nullptr};
};

struct RecordMeta {
  std::string_view name;         // component name
  std::string_view serde_name;   // name in error texts and in begin_struct
  std::string_view doc;
  std::vector<FieldMeta> fields;
  bool deny_unknown = false;
  bool positional = true;        // also readable as an array of field values
  void* (*make)() = nullptr;     // a default value (for schema defaults)
  void (*destroy)(void*) = nullptr;

  // Filled by finish().
  std::string expecting;              // "struct Name" or "struct variant E::V"
  std::vector<std::string_view> names_for_errors;   // per field: name, then aliases sorted
  bool has_flatten = false;
  bool has_fallback = false;
  void finish(std::string expecting_text);
  // Index of the field with this name or alias, or npos.
  std::size_t find(std::string_view key) const;
};

void write_record(const RecordMeta& m, const void* rec, Serializer& s);
// Compact text straight to the writer; `tag_member` (`"type":"x"`) is written first when given.
void write_record_json(const RecordMeta& m, const void* rec, JsonWriter& w, std::string_view tag_member = {},
                       std::string_view tag_key = {}, std::string_view tag = {});
void write_record_members(const RecordMeta& m, const void* rec, Serializer& s);
// Writes begin_struct(name, n + tags), the tag members in order, then the fields (a record
// with flattened members: a map of unknown length with the same entries).
struct TagMember {
  std::string_view key;
  std::string_view tag;
};
void write_record_tags(const RecordMeta& m, std::string_view name, const void* rec, Serializer& s,
                       std::span<const TagMember> tags);
// Writes begin_struct(name, n+1), the tag member, then the fields.
void write_record_tagged(const RecordMeta& m, std::string_view name, const void* rec, Serializer& s,
                         std::string_view key, std::string_view tag);
void read_record(const RecordMeta& m, void* rec, JsonNode n, ReadCtx& c);
// `skip_key` (the union tag) is passed over; missing-field errors point at the list's origin.
void read_record_members(const RecordMeta& m, void* rec, const MemberList& members, ReadCtx& c,
                         std::string_view skip_key = {});
// Array form starting at element `first`.
void read_record_positional(const RecordMeta& m, void* rec, JsonNode arr, std::size_t first, ReadCtx& c);

class RecordOps final : public TypeOps {
 public:
  explicit RecordOps(RecordMeta m) : meta_(std::move(m)) {
    if (meta_.serde_name.empty()) meta_.serde_name = meta_.name;
    meta_.finish("struct " + std::string(meta_.serde_name));
  }
  const RecordMeta& meta() const { return meta_; }
  Shape shape() const override { return Shape::record; }
  void write(const void* v, Serializer& s) const override;
  void write_json(const void* v, JsonWriter& w) const override { write_record_json(meta_, v, w); }
  void read(void* v, JsonNode n, ReadCtx& c) const override { read_record(meta_, v, n, c); }
  bool flattenable() const override { return true; }
  void read_members(void* v, const MemberList& m, ReadCtx& c) const override;
  void write_members(const void* v, Serializer& s) const override { write_record_members(meta_, v, s); }
  void write_with_tag(const void* v, Serializer& s, std::string_view key, std::string_view tag) const override {
    write_record_tagged(meta_, meta_.serde_name, v, s, key, tag);
  }
  void write_json_with_tag(const void* v, JsonWriter& w, std::string_view key, std::string_view tag,
                           std::string_view member) const override {
    write_record_json(meta_, v, w, member, key, tag);
  }
  std::string_view schema_name() const override { return meta_.name; }
  boost::json::value schema(SchemaGen& g) const override;

 private:
  RecordMeta meta_;
};

enum class UnionLayout : std::uint8_t { internal, external, untagged };
enum class VariantKind : std::uint8_t {
  unit,      // no fields; other members are ignored on read
  fields,    // a struct variant (possibly with no fields; then a closed union refuses members)
  newtype,   // holds a separately declared type
};

struct VariantMeta {
  std::string_view tag;                    // wire name
  std::vector<std::string_view> aliases;   // read-only tags
  std::string_view ident;                  // name in "struct variant Enum::Ident"
  VariantKind kind = VariantKind::unit;
  RecordMeta record;                       // kind == fields
  const TypeOps& (*newtype_fn)() = nullptr;
  std::string_view doc;
  std::string tag_member;                  // `"key":"tag"`, escaped once (UnionMeta::finish)
};

struct UnionMeta {
  std::string_view name;
  std::string_view serde_name;
  std::string_view doc;
  std::string_view tag_key = "type";
  UnionLayout layout = UnionLayout::internal;
  std::vector<VariantMeta> variants;
  int catch_all = -1;            // a unit variant that takes every unknown tag
  bool deny_unknown = false;
  std::size_t (*index)(const void* u) = nullptr;
  void* (*emplace)(void* u, std::size_t i) = nullptr;   // fresh alternative i; returns its payload
  const void* (*get)(const void* u) = nullptr;          // payload of the current alternative

  // Filled by finish().
  std::vector<std::string_view> names_for_errors;
  void finish();
  std::size_t find(std::string_view tag) const;   // primary names and aliases
};

class UnionOps final : public TypeOps {
 public:
  explicit UnionOps(UnionMeta m) : meta_(std::move(m)) { meta_.finish(); }
  const UnionMeta& meta() const { return meta_; }
  Shape shape() const override { return Shape::tagged_union; }
  void write(const void* v, Serializer& s) const override;
  void write_json(const void* v, JsonWriter& w) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  bool flattenable() const override { return meta_.layout == UnionLayout::internal; }
  void read_members(void* v, const MemberList& m, ReadCtx& c) const override;
  void write_members(const void* v, Serializer& s) const override;
  void write_with_tag(const void* v, Serializer& s, std::string_view key, std::string_view tag) const override;
  void write_json_with_tag(const void* v, JsonWriter& w, std::string_view key, std::string_view tag,
                           std::string_view member) const override;
  std::string_view schema_name() const override { return meta_.name; }
  boost::json::value schema(SchemaGen& g) const override;

 private:
  void read_internal_variant(void* v, std::size_t i, const MemberList& m, ReadCtx& c) const;
  void read_internal_array(void* v, JsonNode arr, ReadCtx& c) const;
  std::size_t resolve_tag(JsonNode tag, ReadCtx& c) const;   // npos -> catch-all taken
  void read_external(void* v, JsonNode n, ReadCtx& c) const;
  void read_untagged(void* v, JsonNode n, ReadCtx& c) const;
  UnionMeta meta_;
};

struct EnumValue {
  std::int64_t value = 0;
  std::string_view name;
  std::vector<std::string_view> aliases;
  std::string_view doc;
};

struct EnumMeta {
  std::string_view name;
  std::string_view serde_name;
  std::string_view doc;
  std::vector<EnumValue> values;
  bool open = false;   // Open<K>: unknown text is kept
  std::int64_t (*get)(const void* v) = nullptr;        // value of a known entry
  void (*set)(void* v, std::int64_t value) = nullptr;
  const std::string* (*get_unknown)(const void* v) = nullptr;   // open only: the kept text or null
  void (*set_unknown)(void* v, std::string text) = nullptr;

  std::vector<std::string_view> names_for_errors;
  std::vector<std::string> quoted;   // per value: its name as a JSON string
  void finish();
  std::size_t find_value(std::int64_t value) const;
  std::size_t find_name(std::string_view name, bool with_aliases) const;
};

class EnumOps final : public TypeOps {
 public:
  explicit EnumOps(EnumMeta m) : meta_(std::move(m)) { meta_.finish(); }
  const EnumMeta& meta() const { return meta_; }
  Shape shape() const override { return meta_.open ? Shape::open_enum : Shape::closed_enum; }
  void write(const void* v, Serializer& s) const override;
  void write_json(const void* v, JsonWriter& w) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  void read_key(void* v, std::string_view key, JsonNode at) const override;
  void write_key(const void* v, Serializer& s) const override;
  std::string_view schema_name() const override { return meta_.name; }
  boost::json::value schema(SchemaGen& g) const override;

 private:
  std::string_view text_of(const void* v) const;
  EnumMeta meta_;
};

template <class T>
const TypeOps& ops_of() {
  return ow_rl_ops(tag_t<T>{});
}

// Generic containers: the algorithms live in these non-template bases; the templates in
// define.hpp only supply element access.
class OptionalOpsBase : public TypeOps {
 public:
  Shape shape() const override { return Shape::optional; }
  void write(const void* v, Serializer& s) const override;
  void write_json(const void* v, JsonWriter& w) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  bool is_absent(const void* v) const override { return !has_value(v); }
  bool is_json_null(const void* v) const override;
  boost::json::value schema(SchemaGen& g) const override;
  virtual bool has_value(const void* v) const = 0;
  virtual const void* value(const void* v) const = 0;
  virtual void* emplace(void* v) const = 0;
  virtual void reset(void* v) const = 0;
};

class SeqOpsBase : public TypeOps {
 public:
  Shape shape() const override { return Shape::seq; }
  void write(const void* v, Serializer& s) const override;
  void write_json(const void* v, JsonWriter& w) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  bool is_empty(const void* v) const override { return size(v) == 0; }
  boost::json::value schema(SchemaGen& g) const override;
  virtual std::size_t size(const void* v) const = 0;
  virtual const void* at(const void* v, std::size_t i) const = 0;
  virtual void* push(void* v) const = 0;   // appends a default element
  virtual void reserve(void* v, std::size_t n) const = 0;
};

class MapOpsBase : public TypeOps {
 public:
  Shape shape() const override { return Shape::map; }
  void write(const void* v, Serializer& s) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  boost::json::value schema(SchemaGen& g) const override;
  virtual const TypeOps& key_type() const = 0;
  // Calls fn(key, value) for each entry in the map's own order.
  virtual void for_each(const void* v, void (*fn)(void* ctx, const void* k, const void* val), void* ctx) const = 0;
  // Reads one entry into a fresh key/value pair and inserts it (last value wins).
  virtual void read_entry(void* v, std::string_view key, JsonNode value, ReadCtx& c) const = 0;
  virtual std::size_t size(const void* v) const = 0;
};

class BoxOpsBase : public TypeOps {
 public:
  Shape shape() const override { return element()->shape(); }
  void write(const void* v, Serializer& s) const override { element()->write(payload(v), s); }
  void write_json(const void* v, JsonWriter& w) const override { element()->write_json(payload(v), w); }
  void read(void* v, JsonNode n, ReadCtx& c) const override { element()->read(payload(v), n, c); }
  bool flattenable() const override { return element()->flattenable(); }
  void read_members(void* v, const MemberList& m, ReadCtx& c) const override {
    element()->read_members(payload(v), m, c);
  }
  void write_members(const void* v, Serializer& s) const override { element()->write_members(payload(v), s); }
  void write_with_tag(const void* v, Serializer& s, std::string_view key, std::string_view tag) const override {
    element()->write_with_tag(payload(v), s, key, tag);
  }
  void write_json_with_tag(const void* v, JsonWriter& w, std::string_view key, std::string_view tag,
                           std::string_view member) const override {
    element()->write_json_with_tag(payload(v), w, key, tag, member);
  }
  bool is_absent(const void* v) const override { return element()->is_absent(payload(v)); }
  bool is_empty(const void* v) const override { return element()->is_empty(payload(v)); }
  bool is_json_null(const void* v) const override { return element()->is_json_null(payload(v)); }
  std::string_view schema_name() const override { return element()->schema_name(); }
  boost::json::value schema(SchemaGen& g) const override { return element()->schema(g); }
  virtual void* payload(void* v) const = 0;
  const void* payload(const void* v) const { return payload(const_cast<void*>(v)); }
};

// deserialize_optional_enum over a std::optional: missing or null reads as absent, a string
// that is no value of the element reads as absent, any other JSON value fails with
// "expected a string or null for classifier level, got <compact JSON>". Written as the optional.
class LenientLevelOps final : public TypeOps {
 public:
  explicit LenientLevelOps(const OptionalOpsBase& optional) : opt_(optional) {}
  Shape shape() const override { return Shape::optional; }
  void write(const void* v, Serializer& s) const override { opt_.write(v, s); }
  void write_json(const void* v, JsonWriter& w) const override { opt_.write_json(v, w); }
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  bool is_absent(const void* v) const override { return opt_.is_absent(v); }
  bool is_json_null(const void* v) const override { return opt_.is_json_null(v); }
  boost::json::value schema(SchemaGen& g) const override { return opt_.schema(g); }
  const TypeOps* element() const override { return opt_.element(); }

 private:
  const OptionalOpsBase& opt_;
};

struct TolerantMeta {
  std::string_view name;
  std::string_view serde_name;
  std::string_view doc;
  const TypeOps& (*known_fn)() = nullptr;        // the closed enumeration
  const void* (*known)(const void* v) = nullptr;   // null when unknown
  void* (*emplace_known)(void* v) = nullptr;
  const std::string& (*text)(const void* v) = nullptr;
  void (*set_text)(void* v, std::string text) = nullptr;
};

// Tolerant<K>: serde's untagged `Known(K) | Unknown(String)`.
class TolerantOps final : public TypeOps {
 public:
  explicit TolerantOps(TolerantMeta m) : meta_(m) {
    if (meta_.serde_name.empty()) meta_.serde_name = meta_.name;
  }
  Shape shape() const override { return Shape::tagged_union; }
  void write(const void* v, Serializer& s) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  void read_key(void* v, std::string_view key, JsonNode at) const override;
  void write_key(const void* v, Serializer& s) const override;
  std::string_view schema_name() const override { return meta_.name; }
  boost::json::value schema(SchemaGen& g) const override;

 private:
  TolerantMeta meta_;
};

// KnownOr<T>; the template in define.hpp supplies access to the two alternatives.
class KnownOrOpsBase : public TypeOps {
 public:
  Shape shape() const override { return Shape::custom; }
  void write(const void* v, Serializer& s) const override;
  void read(void* v, JsonNode n, ReadCtx& c) const override;
  boost::json::value schema(SchemaGen& g) const override;
  virtual const void* known(const void* v) const = 0;   // null when raw
  virtual void* emplace_known(void* v) const = 0;
  virtual const boost::json::value* raw(const void* v) const = 0;
  virtual void set_raw(void* v, boost::json::value raw) const = 0;
};

}  // namespace ow::rl
