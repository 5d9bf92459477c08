// The declaration language for field tables. Include only from <role>_records.cpp files:
//
//   OW_RL_DEFINE(Point, record<Point>("Point",
//       field<&Point::x>("x"),
//       field<&Point::label>("label", skip_if_empty)));
//
// Everything here builds data (RecordMeta, UnionMeta, EnumMeta); the algorithms that use it
// are compiled once in the library. Per field only an accessor thunk is instantiated.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/record/meta.hpp"

namespace ow::rl {

// ---- container ops (element access only; the algorithms are in the bases) --------------------

template <class T>
class OptionalOps final : public OptionalOpsBase {
 public:
  const TypeOps* element() const override { return &ops_of<T>(); }
  bool has_value(const void* v) const override { return static_cast<const std::optional<T>*>(v)->has_value(); }
  const void* value(const void* v) const override { return &**static_cast<const std::optional<T>*>(v); }
  void* emplace(void* v) const override { return &static_cast<std::optional<T>*>(v)->emplace(); }
  void reset(void* v) const override { static_cast<std::optional<T>*>(v)->reset(); }
};

template <class T>
class VectorOps final : public SeqOpsBase {
 public:
  const TypeOps* element() const override { return &ops_of<T>(); }
  std::size_t size(const void* v) const override { return static_cast<const std::vector<T>*>(v)->size(); }
  const void* at(const void* v, std::size_t i) const override {
    return &(*static_cast<const std::vector<T>*>(v))[i];
  }
  void* push(void* v) const override { return &static_cast<std::vector<T>*>(v)->emplace_back(); }
  void reserve(void* v, std::size_t n) const override { static_cast<std::vector<T>*>(v)->reserve(n); }
};

// std::map (written in key order) and ordered_map (written in insertion order). Of repeated
// keys the last value wins; ordered_map keeps it at the first key's position.
template <class M>
class MapOps final : public MapOpsBase {
  using K = typename M::value_type::first_type;
  using KeyType = std::remove_const_t<K>;
  using V = typename M::value_type::second_type;

 public:
  const TypeOps* element() const override { return &ops_of<V>(); }
  const TypeOps& key_type() const override { return ops_of<KeyType>(); }
  void for_each(const void* v, void (*fn)(void*, const void*, const void*), void* ctx) const override {
    for (const auto& [k, val] : *static_cast<const M*>(v)) fn(ctx, &k, &val);
  }
  void read_entry(void* v, std::string_view key, JsonNode value, ReadCtx& c) const override {
    KeyType k{};
    key_type().read_key(&k, key, value);
    V val{};
    element()->read(&val, value, c);
    static_cast<M*>(v)->insert_or_assign(std::move(k), std::move(val));
  }
  std::size_t size(const void* v) const override { return static_cast<const M*>(v)->size(); }
  bool is_empty(const void* v) const override { return static_cast<const M*>(v)->empty(); }
};

template <class T>
class BoxOps final : public BoxOpsBase {
 public:
  const TypeOps* element() const override { return &ops_of<T>(); }
  void* payload(void* v) const override { return static_cast<Box<T>*>(v)->get(); }
};

template <class T>
class KnownOrOps final : public KnownOrOpsBase {
 public:
  const TypeOps* element() const override { return &ops_of<T>(); }
  const void* known(const void* v) const override { return static_cast<const KnownOr<T>*>(v)->known(); }
  void* emplace_known(void* v) const override { return &static_cast<KnownOr<T>*>(v)->emplace_known(); }
  const boost::json::value* raw(const void* v) const override { return static_cast<const KnownOr<T>*>(v)->raw(); }
  void set_raw(void* v, boost::json::value raw) const override {
    static_cast<KnownOr<T>*>(v)->set_raw(std::make_shared<const boost::json::value>(std::move(raw)));
  }
};

template <class T>
const TypeOps& ow_rl_ops(tag_t<KnownOr<T>>) {
  static const KnownOrOps<T>& o = *new KnownOrOps<T>();
  return o;
}

// deserialize_optional_enum for a std::optional<E> member; also usable as with(&lenient_level_ops<E>).
template <class E>
const TypeOps& lenient_level_ops() {
  static const LenientLevelOps& o =
      *new LenientLevelOps(static_cast<const OptionalOpsBase&>(ops_of<std::optional<E>>()));
  return o;
}

template <class T>
const TypeOps& ow_rl_ops(tag_t<std::optional<T>>) {
  static const OptionalOps<T>& o = *new OptionalOps<T>();
  return o;
}
template <class T>
const TypeOps& ow_rl_ops(tag_t<std::vector<T>>) {
  static const VectorOps<T>& o = *new VectorOps<T>();
  return o;
}
template <class K, class V>
const TypeOps& ow_rl_ops(tag_t<std::map<K, V>>) {
  static const MapOps<std::map<K, V>>& o = *new MapOps<std::map<K, V>>();
  return o;
}
template <class K, class V>
const TypeOps& ow_rl_ops(tag_t<ordered_map<K, V>>) {
  static const MapOps<ordered_map<K, V>>& o = *new MapOps<ordered_map<K, V>>();
  return o;
}
template <class T>
const TypeOps& ow_rl_ops(tag_t<Box<T>>) {
  static const BoxOps<T>& o = *new BoxOps<T>();
  return o;
}

namespace dsl {

// ---- options -----------------------------------------------------------------------------------

struct Doc { std::string_view text; };
inline Doc doc(std::string_view text) { return {text}; }
// A read-only name (field, variant tag or enum value); a member given under both names is a duplicate.
struct Alias { std::string_view name; };
inline Alias alias(std::string_view name) { return {name}; }
struct With { const TypeOps& (*fn)(); };
// Replaces the field's codec, e.g. with(timestamp_offset_style) or with(usize_ops).
inline With with(const TypeOps& (*fn)()) { return {fn}; }
// The codecs for with(...), spelled unqualified in definitions outside ow::rl too.
using ::ow::rl::timestamp_offset_style;
using ::ow::rl::usize_ops;
struct OpenApiSchema { std::string_view json; };
struct JsonSchemaOverride { std::string_view json; };
// Replace the property schema in one dialect with literal JSON.
inline OpenApiSchema openapi_schema(std::string_view json) { return {json}; }
inline JsonSchemaOverride json_schema(std::string_view json) { return {json}; }
struct SerdeName { std::string_view name; };
// The type name in error texts when it differs from the schema name ("Wire", "...Wire").
inline SerdeName error_name(std::string_view name) { return {name}; }
struct Tag { std::string_view key; };
inline Tag tag(std::string_view key) { return {key}; }
// An older member name read only when the primary name is absent and stored under the primary
// name; never written, and no duplicate error when both are given.
struct FallbackAlias { std::string_view name; };
inline FallbackAlias fallback_alias(std::string_view name) { return {name}; }

inline constexpr struct NullWhenAbsent {} null_when_absent{};
inline constexpr struct DefaultOnRead {} default_on_read{};
// serde's `default` on an Option: the declared default is "absent". Missing or null reads as
// absent, as for any optional, and in the array form trailing elements may be left off for
// it (an optional without it must be given there, as null). Written like the optional: left
// out when absent, or null with null_when_absent. (default_on_read on an optional differs: it
// always writes the member, null when absent, and gives it a schema default.)
inline constexpr struct DefaultAbsent {} default_absent{};
inline constexpr struct SkipIfFalse {} skip_if_false{};
inline constexpr struct SkipIfEmpty {} skip_if_empty{};
inline constexpr struct SkipIfJsonNull {} skip_if_json_null{};
inline constexpr struct Flatten {} flatten{};
inline constexpr struct DenyUnknownFields {} deny_unknown_fields{};
inline constexpr struct NoPositional {} no_positional{};
inline constexpr struct Unit {} unit{};
inline constexpr struct CatchAll {} catch_all{};
// An optional level read leniently: missing, null or an unknown string reads as absent.
inline constexpr struct LenientLevel {} lenient_level{};
template <auto V>
struct SkipIfEqual {};
// Left out when equal to V (an enumerator or integer); missing reads as the member's default.
template <auto V>
inline constexpr SkipIfEqual<V> skip_if_equal{};

// ---- fields -------------------------------------------------------------------------------------

template <class M>
struct member_traits;
template <class C, class F>
struct member_traits<F C::*> {
  using Class = C;
  using Field = F;
};

template <class F>
constexpr bool is_optional_v = false;
template <class F>
constexpr bool is_optional_v<std::optional<F>> = true;

template <auto M>
void* field_access(void* rec) {
  using C = typename member_traits<decltype(M)>::Class;
  return &(static_cast<C*>(rec)->*M);
}

template <class F, auto V>
bool skip_equal(const void* f) {
  return *static_cast<const F*>(f) == V;
}

template <class F>
void apply_field_option(FieldMeta& f, Doc d) { f.doc = d.text; }
template <class F>
void apply_field_option(FieldMeta& f, Alias a) { f.aliases.push_back(a.name); }
template <class F>
void apply_field_option(FieldMeta& f, With w) { f.type_fn = w.fn; }
template <class F>
void apply_field_option(FieldMeta& f, OpenApiSchema o) { f.openapi_override = o.json; }
template <class F>
void apply_field_option(FieldMeta& f, JsonSchemaOverride o) { f.json_schema_override = o.json; }
template <class F>
void apply_field_option(FieldMeta& f, NullWhenAbsent) {
  static_assert(is_optional_v<F>, "null_when_absent needs a std::optional member");
  f.presence = Presence::null_when_absent;
}
template <class F>
void apply_field_option(FieldMeta& f, DefaultOnRead) { f.presence = Presence::defaulted; }
template <class F>
void apply_field_option(FieldMeta& f, DefaultAbsent) {
  static_assert(is_optional_v<F>, "default_absent needs a std::optional member");
  f.default_absent = true;
}
template <class F>
void apply_field_option(FieldMeta& f, SkipIfFalse) {
  static_assert(std::is_same_v<F, bool>, "skip_if_false needs a bool member");
  f.presence = Presence::skip_if_false;
}
template <class F>
void apply_field_option(FieldMeta& f, SkipIfEmpty) { f.presence = Presence::skip_if_empty; }
template <class F>
void apply_field_option(FieldMeta& f, SkipIfJsonNull) { f.presence = Presence::skip_if_json_null; }
template <class F>
void apply_field_option(FieldMeta& f, Flatten) { f.flatten = true; }
template <class F>
void apply_field_option(FieldMeta& f, FallbackAlias a) { f.fallback = a.name; }
template <class F>
void apply_field_option(FieldMeta& f, LenientLevel) {
  static_assert(is_optional_v<F>, "lenient_level needs a std::optional member");
  f.type_fn = &lenient_level_ops<typename F::value_type>;
}
template <class F, auto V>
void apply_field_option(FieldMeta& f, SkipIfEqual<V>) {
  f.presence = Presence::skip_if;
  f.skip = &skip_equal<F, V>;
}

// field<&T::member>("json_name", options...). The presence follows the member type
// (std::optional: left out when absent; anything else: required) unless an option says otherwise.
template <auto M, class... Opts>
FieldMeta field(std::string_view name, Opts... opts) {
  using F = typename member_traits<decltype(M)>::Field;
  FieldMeta f;
  f.name = name;
  f.type_fn = &ops_of<F>;
  f.access = &field_access<M>;
  f.presence = is_optional_v<F> ? Presence::optional : Presence::required;
  (apply_field_option<F>(f, opts), ...);
  return f;
}

// ---- records ---------------------------------------------------------------------------------------

template <class T>
void* make_default() { return new T{}; }
template <class T>
void destroy_default(void* p) { delete static_cast<T*>(p); }

inline void apply_record_option(RecordMeta& m, FieldMeta&& f) { m.fields.push_back(f); }
inline void apply_record_option(RecordMeta& m, Doc d) { m.doc = d.text; }
inline void apply_record_option(RecordMeta& m, SerdeName n) { m.serde_name = n.name; }
inline void apply_record_option(RecordMeta& m, DenyUnknownFields) { m.deny_unknown = true; }
inline void apply_record_option(RecordMeta& m, NoPositional) { m.positional = false; }

template <class T, class... Opts>
std::unique_ptr<RecordOps> record(std::string_view name, Opts&&... opts) {
  RecordMeta m;
  m.name = name;
  m.make = &make_default<T>;
  m.destroy = &destroy_default<T>;
  (apply_record_option(m, std::forward<Opts>(opts)), ...);
  return std::make_unique<RecordOps>(std::move(m));
}

// ---- unions ------------------------------------------------------------------------------------------

template <class A>
void* payload_of(A& a) { return &a; }
template <class A>
void* payload_of(Box<A>& a) { return a.get(); }

template <auto M, std::size_t I>
void* emplace_alt(void* u) {
  using U = typename member_traits<decltype(M)>::Class;
  return payload_of((static_cast<U*>(u)->*M).template emplace<I>());
}
template <auto M, std::size_t I>
const void* get_alt(const void* u) {
  using U = typename member_traits<decltype(M)>::Class;
  return payload_of(const_cast<std::variant_alternative_t<I, typename member_traits<decltype(M)>::Field>&>(
      std::get<I>(static_cast<const U*>(u)->*M)));
}
template <auto M>
std::size_t variant_index(const void* u) {
  using U = typename member_traits<decltype(M)>::Class;
  return (static_cast<const U*>(u)->*M).index();
}
template <auto M, std::size_t... I>
void* emplace_any(void* u, std::size_t i, std::index_sequence<I...>) {
  static constexpr void* (*table[])(void*) = {&emplace_alt<M, I>...};
  return table[i](u);
}
template <auto M, std::size_t... I>
const void* get_any(const void* u, std::index_sequence<I...>) {
  static constexpr const void* (*table[])(const void*) = {&get_alt<M, I>...};
  return table[variant_index<M>(u)](u);
}
template <auto M>
void* emplace_thunk(void* u, std::size_t i) {
  using V = typename member_traits<decltype(M)>::Field;
  return emplace_any<M>(u, i, std::make_index_sequence<std::variant_size_v<V>>{});
}
template <auto M>
const void* get_thunk(const void* u) {
  using V = typename member_traits<decltype(M)>::Field;
  return get_any<M>(u, std::make_index_sequence<std::variant_size_v<V>>{});
}

// One alternative: alt<I>("wire_tag", "Ident", options and fields...).
struct AltDecl {
  std::size_t index;
  VariantMeta meta;
  bool catch_all = false;
  bool kind_set = false;
};

inline void apply_alt_option(AltDecl& a, FieldMeta&& f) {
  a.meta.kind = VariantKind::fields;
  a.kind_set = true;
  a.meta.record.fields.push_back(f);
}
inline void apply_alt_option(AltDecl& a, Doc d) { a.meta.doc = d.text; a.meta.record.doc = d.text; }
inline void apply_alt_option(AltDecl& a, Alias al) { a.meta.aliases.push_back(al.name); }
inline void apply_alt_option(AltDecl& a, Unit) { a.meta.kind = VariantKind::unit; a.kind_set = true; }
inline void apply_alt_option(AltDecl& a, CatchAll) { a.catch_all = true; }
inline void apply_alt_option(AltDecl& a, DenyUnknownFields) { a.meta.record.deny_unknown = true; }

template <class A>
void apply_alt_option(AltDecl& a, tag_t<A>) {   // newtype<T>: holds a separately declared type
  a.meta.kind = VariantKind::newtype;
  a.kind_set = true;
  a.meta.newtype_fn = &ops_of<A>;
}
template <class A>
inline constexpr tag_t<A> newtype_of{};

template <std::size_t I, class... Opts>
AltDecl alt(std::string_view wire, std::string_view ident, Opts&&... opts) {
  AltDecl a{I, {}, false, false};
  a.meta.tag = wire;
  a.meta.ident = ident;
  a.meta.kind = VariantKind::fields;   // no fields and no `unit`: a struct variant without fields
  (apply_alt_option(a, std::forward<Opts>(opts)), ...);
  return a;
}

inline void apply_union_option(UnionMeta& m, AltDecl&& a) {
  if (a.index != m.variants.size()) throw std::logic_error("alternatives must be declared in index order");
  if (a.catch_all) m.catch_all = static_cast<int>(m.variants.size());
  m.variants.push_back(std::move(a.meta));
}
inline void apply_union_option(UnionMeta& m, Doc d) { m.doc = d.text; }
inline void apply_union_option(UnionMeta& m, Tag t) { m.tag_key = t.key; }
inline void apply_union_option(UnionMeta& m, SerdeName n) { m.serde_name = n.name; }
inline void apply_union_option(UnionMeta& m, DenyUnknownFields) { m.deny_unknown = true; }

template <class A>
struct unboxed {
  using type = A;
};
template <class A>
struct unboxed<Box<A>> {
  using type = A;
};
template <class V, std::size_t I>
void* make_alt() {
  return new typename unboxed<std::variant_alternative_t<I, V>>::type{};
}
template <class V, std::size_t I>
void destroy_alt(void* p) {
  delete static_cast<typename unboxed<std::variant_alternative_t<I, V>>::type*>(p);
}
// Struct variants can build a default value of their alternative (for schema defaults).
template <class V, std::size_t... I>
void set_alt_makers(UnionMeta& m, std::index_sequence<I...>) {
  ((m.variants[I].record.make = &make_alt<V, I>, m.variants[I].record.destroy = &destroy_alt<V, I>), ...);
}

template <auto M, class... Opts>
std::unique_ptr<UnionOps> make_union(UnionLayout layout, std::string_view name, Opts&&... opts) {
  using V = typename member_traits<decltype(M)>::Field;
  UnionMeta m;
  m.name = name;
  m.layout = layout;
  m.index = &variant_index<M>;
  m.emplace = &emplace_thunk<M>;
  m.get = &get_thunk<M>;
  (apply_union_option(m, std::forward<Opts>(opts)), ...);
  if (m.variants.size() != std::variant_size_v<V>) throw std::logic_error("every alternative needs a declaration");
  set_alt_makers<V>(m, std::make_index_sequence<std::variant_size_v<V>>{});
  return std::make_unique<UnionOps>(std::move(m));
}

// A union held in member M (a std::variant) of its wrapper struct. Internally tagged unions
// write the tag (default key "type", or tag("kind")) first, beside the variant's fields.
template <auto M, class... Opts>
std::unique_ptr<UnionOps> tagged_union(std::string_view name, Opts&&... opts) {
  return make_union<M>(UnionLayout::internal, name, std::forward<Opts>(opts)...);
}
template <auto M, class... Opts>
std::unique_ptr<UnionOps> externally_tagged(std::string_view name, Opts&&... opts) {
  return make_union<M>(UnionLayout::external, name, std::forward<Opts>(opts)...);
}
template <auto M, class... Opts>
std::unique_ptr<UnionOps> untagged(std::string_view name, Opts&&... opts) {
  return make_union<M>(UnionLayout::untagged, name, std::forward<Opts>(opts)...);
}

// ---- enumerations ---------------------------------------------------------------------------------

struct ValueDecl { EnumValue v; };

inline void apply_value_option(EnumValue& v, Alias a) { v.aliases.push_back(a.name); }
inline void apply_value_option(EnumValue& v, Doc d) { v.doc = d.text; }

template <class E, class... Opts>
ValueDecl value(E e, std::string_view wire, Opts&&... opts) {
  static_assert(std::is_enum_v<E>);
  ValueDecl d{EnumValue{static_cast<std::int64_t>(e), wire, {}, {}}};
  (apply_value_option(d.v, std::forward<Opts>(opts)), ...);
  return d;
}

inline void apply_enum_option(EnumMeta& m, ValueDecl&& v) { m.values.push_back(std::move(v.v)); }
inline void apply_enum_option(EnumMeta& m, Doc d) { m.doc = d.text; }
inline void apply_enum_option(EnumMeta& m, SerdeName n) { m.serde_name = n.name; }

template <class E>
std::int64_t enum_get(const void* v) { return static_cast<std::int64_t>(*static_cast<const E*>(v)); }
template <class E>
void enum_set(void* v, std::int64_t x) { *static_cast<E*>(v) = static_cast<E>(x); }
template <class E>
std::int64_t open_get(const void* v) {
  auto k = static_cast<const Open<E>*>(v)->known();
  return k ? static_cast<std::int64_t>(*k) : -1;
}
template <class E>
void open_set(void* v, std::int64_t x) { *static_cast<Open<E>*>(v) = Open<E>(static_cast<E>(x)); }
template <class E>
const std::string* open_get_unknown(const void* v) {
  const auto* o = static_cast<const Open<E>*>(v);
  return o->is_known() ? nullptr : &o->unknown_text();
}
template <class E>
void open_set_unknown(void* v, std::string text) { *static_cast<Open<E>*>(v) = Open<E>::unknown(std::move(text)); }

// A closed string enumeration E: value(E::x, "x", ...) in declaration order.
template <class E, class... Opts>
std::unique_ptr<EnumOps> string_enum(std::string_view name, Opts&&... opts) {
  EnumMeta m;
  m.name = name;
  m.get = &enum_get<E>;
  m.set = &enum_set<E>;
  (apply_enum_option(m, std::forward<Opts>(opts)), ...);
  return std::make_unique<EnumOps>(std::move(m));
}

template <class E>
const void* tolerant_known(const void* v) { return static_cast<const Tolerant<E>*>(v)->known_ptr(); }
template <class E>
void* tolerant_emplace(void* v) { return &static_cast<Tolerant<E>*>(v)->emplace_known(); }
template <class E>
const std::string& tolerant_text(const void* v) { return static_cast<const Tolerant<E>*>(v)->unknown_text(); }
template <class E>
void tolerant_set_text(void* v, std::string text) { *static_cast<Tolerant<E>*>(v) = Tolerant<E>::unknown(std::move(text)); }

inline void apply_tolerant_option(TolerantMeta& m, Doc d) { m.doc = d.text; }
inline void apply_tolerant_option(TolerantMeta& m, SerdeName n) { m.serde_name = n.name; }

// Tolerant<E>, the TolerantV1 twin of the closed enumeration E:
//   OW_RL_DEFINE(Tolerant<RiskLevel>, tolerant<RiskLevel>("RiskLevelTolerantV1", doc("...")))
template <class E, class... Opts>
std::unique_ptr<TolerantOps> tolerant(std::string_view name, Opts&&... opts) {
  TolerantMeta m;
  m.name = name;
  m.known_fn = &ops_of<E>;
  m.known = &tolerant_known<E>;
  m.emplace_known = &tolerant_emplace<E>;
  m.text = &tolerant_text<E>;
  m.set_text = &tolerant_set_text<E>;
  (apply_tolerant_option(m, std::forward<Opts>(opts)), ...);
  return std::make_unique<TolerantOps>(m);
}

// The open enumeration Open<E>: known values matched byte for byte, any other text kept.
template <class E, class... Opts>
std::unique_ptr<EnumOps> open_enum(std::string_view name, Opts&&... opts) {
  EnumMeta m;
  m.name = name;
  m.open = true;
  m.get = &open_get<E>;
  m.set = &open_set<E>;
  m.get_unknown = &open_get_unknown<E>;
  m.set_unknown = &open_set_unknown<E>;
  (apply_enum_option(m, std::forward<Opts>(opts)), ...);
  return std::make_unique<EnumOps>(std::move(m));
}

}  // namespace dsl
}  // namespace ow::rl

// Defines T's field table; put it in T's namespace in a <role>_records.cpp file.
#define OW_RL_DEFINE(T, ...)                                          \
  const ::ow::rl::TypeOps& ow_rl_ops(::ow::rl::tag_t<T>) {            \
    using namespace ::ow::rl::dsl;                                    \
    static const auto* const ow_rl_table_ = (__VA_ARGS__).release();  \
    return *ow_rl_table_;                                             \
  }
