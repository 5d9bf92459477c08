#include "base/record/meta.hpp"

#include <algorithm>
#include <charconv>

#include "base/record/json_writer.hpp"

namespace ow::rl {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

bool is_container(JsonNode n) { return n.kind() == NodeKind::array || n.kind() == NodeKind::object; }

std::optional<SourcePos> end_of(JsonNode n) {
  if (!n.has_source()) return std::nullopt;
  return n.end_position();
}

// serde_json's own texts apply when reading straight from JSON text; buffered content and
// in-memory values go through serde's generic deserializers, which word some errors differently.
bool reading_text(JsonNode n, const ReadCtx& c) { return n.has_source() && !c.buffered; }

[[noreturn]] void fail_syntax(std::string message, std::optional<SourcePos> pos) {
  fail_at(std::move(message), pos, ReadError::Class::syntax);
}

// An enum given as an object without exactly one member.
[[noreturn]] void fail_not_single_key(JsonNode n, const ReadCtx& c) {
  if (reading_text(n, c)) {
    // serde_json reads the first variant, then expects the closing brace.
    if (n.size() == 0) fail_syntax("expected value", n.end_position());
    std::size_t at = n.value(0).end_offset();
    const std::string_view src = n.source_text();
    std::size_t rel = at - n.begin_offset();
    while (rel < src.size() && (src[rel] == ' ' || src[rel] == '\n' || src[rel] == '\t' || src[rel] == '\r')) ++rel;
    fail_syntax("expected value", n.position_of(n.begin_offset() + rel));
  }
  fail_invalid_value(n, "map with a single key");
}

// The value of a unit variant in the object form: null, or (in buffered content, as serde's
// content deserializer allows) an empty object.
bool unit_content(JsonNode n, const ReadCtx& c) {
  return n.is_null() || (c.buffered && n.kind() == NodeKind::object && n.size() == 0);
}

// An enum given as something other than a string or an object.
[[noreturn]] void fail_not_enum(JsonNode n, const ReadCtx& c) {
  if (reading_text(n, c)) fail_syntax("expected value", n.begin_position());
  fail_invalid_type(n, "string or map");
}

std::string quoted(std::string_view name) {
  std::string s = "`";
  s += name;
  s += '`';
  return s;
}

std::string unknown_field_text(std::string_view key, const std::vector<std::string_view>& names) {
  std::string s = "unknown field " + quoted(key);
  if (names.empty()) return s + ", there are no fields";
  return s + ", expected " + one_of(names);
}

std::string unknown_variant_text(std::string_view tag, const std::vector<std::string_view>& names) {
  std::string s = "unknown variant " + quoted(tag);
  if (names.empty()) return s + ", there are no variants";
  return s + ", expected " + one_of(names);
}

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// Per variant or field: the primary name, then its aliases in byte order, as serde lists them.
void append_names(std::vector<std::string_view>& out, std::string_view name,
                  const std::vector<std::string_view>& aliases) {
  std::vector<std::string_view> all{name};
  all.insert(all.end(), aliases.begin(), aliases.end());
  if (!aliases.empty()) std::sort(all.begin(), all.end());
  out.insert(out.end(), all.begin(), all.end());
}

// Rust's Debug form of a string.
void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[8];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(ch), 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += '}';
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

}  // namespace

// ---- error texts ----------------------------------------------------------------------------

void fail_at(std::string message, std::optional<SourcePos> pos, ReadError::Class cls) {
  throw ReadAbort{ReadError{cls, std::move(message), pos}};
}

void fail(std::string message, JsonNode at) { fail_at(std::move(message), end_of(at)); }

void fail_at_end(std::string message, JsonNode at) { fail_at(std::move(message), end_of(at)); }

void fail_before(std::string message, JsonNode at) {
  std::optional<SourcePos> pos;
  if (at.has_source()) pos = at.before_position();
  fail_at(std::move(message), pos);
}

void fail_invalid_type(JsonNode found, std::string_view expected) {
  std::string text = "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
  if (is_container(found)) fail_before(std::move(text), found);
  fail(std::move(text), found);
}

void fail_invalid_value(JsonNode found, std::string_view expected) {
  std::string text = "invalid value: " + describe_found(found) + ", expected " + std::string(expected);
  if (is_container(found)) fail_before(std::move(text), found);
  fail(std::move(text), found);
}

void UnknownKeys::report(std::string_view key) const {
  std::string path = "$.";
  for (const auto& s : segments_) {
    path += s;
    path += '.';
  }
  path += key;
  if (sink_) sink_(path);
}

std::optional<SourcePos> MemberList::after_key(std::size_t i) const {
  if (!origin_.has_source()) return std::nullopt;
  const std::size_t slot = list_ ? (*list_)[i].slot : i;
  if (slot == static_cast<std::size_t>(-1) || origin_.kind() != NodeKind::object) return end_of(value(i));
  return origin_.after_key_position(slot);
}

std::string describe_found(JsonNode n) {
  std::string s;
  switch (n.kind()) {
    case NodeKind::null: return "null";
    case NodeKind::boolean: return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case NodeKind::u64: return "integer `" + std::to_string(n.as_u64()) + "`";
    case NodeKind::i64: return "integer `" + std::to_string(n.as_i64()) + "`";
    case NodeKind::f64:
      s = "floating point `";
      append_f64(s, n.as_f64());
      return s + "`";
    case NodeKind::string:
      s = "string ";
      append_debug_string(s, n.as_string());
      return s;
    case NodeKind::array: return "sequence";
    case NodeKind::object: return "map";
  }
  return "unknown";
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return quoted(names[0]);
    case 2: return quoted(names[0]) + " or " + quoted(names[1]);
    default: {
      std::string s = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += quoted(names[i]);
      }
      return s;
    }
  }
}

// ---- TypeOps defaults ----------------------------------------------------------------------

void TypeOps::read_members(void*, const MemberList& m, ReadCtx&) const {
  fail_invalid_type(m.origin(), "a type that can be flattened");
}
void TypeOps::write_members(const void*, Serializer&) const {
  throw WriteError("can only flatten structs and maps");
}
void TypeOps::write_with_tag(const void*, Serializer&, std::string_view, std::string_view) const {
  throw WriteError("cannot serialize tagged newtype variant containing this type");
}
void TypeOps::read_key(void*, std::string_view, JsonNode at) const {
  fail("this type cannot be a map key", at);
}
void TypeOps::write_key(const void*, Serializer&) const { throw WriteError("key must be a string"); }

// ---- fields and records ----------------------------------------------------------------------

FieldMeta::FieldMeta(const FieldMeta& o)
    : name(o.name), aliases(o.aliases), type_fn(o.type_fn), access(o.access), presence(o.presence),
      flatten(o.flatten), default_absent(o.default_absent), skip(o.skip), fallback(o.fallback), doc(o.doc), openapi_override(o.openapi_override),
      json_schema_override(o.json_schema_override), json_key(o.json_key) {}

bool FieldMeta::omitted(const void* field) const {
  switch (presence) {
    case Presence::required:
    case Presence::defaulted:
    case Presence::null_when_absent: return false;
    case Presence::optional: return type().is_absent(field);
    case Presence::skip_if_false: return !*static_cast<const bool*>(field);
    case Presence::skip_if_empty: return type().is_empty(field);
    case Presence::skip_if_json_null: return type().is_json_null(field);
    case Presence::skip_if: return skip(field);
  }
  return false;
}

void RecordMeta::finish(std::string expecting_text) {
  expecting = std::move(expecting_text);
  if (serde_name.empty()) serde_name = name;
  names_for_errors.clear();
  has_flatten = false;
  has_fallback = false;
  for (auto& f : fields) {
    f.json_key.clear();
    append_json_string(f.json_key, f.name);
    f.json_key += ':';
    if (f.flatten) {
      has_flatten = true;
      continue;
    }
    append_names(names_for_errors, f.name, f.aliases);
    if (!f.fallback.empty()) {
      // Read by hand beside the field in the original, so it is listed as a field of its own.
      has_fallback = true;
      names_for_errors.push_back(f.fallback);
    }
  }
}

std::size_t RecordMeta::find(std::string_view key) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    if (f.flatten) continue;
    if (f.name == key) return i;
    for (auto a : f.aliases)
      if (a == key) return i;
  }
  return npos;
}

namespace {
std::size_t written_count(const RecordMeta& m, const void* rec) {
  std::size_t n = 0;
  for (const auto& f : m.fields)
    if (!f.omitted(f.get(rec))) ++n;
  return n;
}
}  // namespace

void write_record_members(const RecordMeta& m, const void* rec, Serializer& s) {
  for (const auto& f : m.fields) {
    const void* v = f.get(rec);
    if (f.omitted(v)) continue;
    if (f.flatten) {
      f.type().write_members(v, s);
      continue;
    }
    s.str(f.name);
    f.type().write(v, s);
  }
}

void write_record_json(const RecordMeta& m, const void* rec, JsonWriter& w, std::string_view tag_member,
                       std::string_view tag_key, std::string_view tag) {
  if (m.has_flatten) {   // rare: members of several records merge into one object
    if (tag_member.empty()) return write_record(m, rec, w);
    return write_record_tagged(m, m.serde_name, rec, w, tag_key, tag);
  }
  std::string& out = w.out();
  out += '{';
  bool first = tag_member.empty();
  out += tag_member;
  for (const auto& f : m.fields) {
    const void* v = f.get(rec);
    if (f.omitted(v)) continue;
    if (!first) out += ',';
    first = false;
    out += f.json_key;
    f.type().write_json(v, w);
  }
  out += '}';
}

void RecordOps::write(const void* v, Serializer& s) const {
  if (JsonWriter* w = s.compact_json()) {
    w->begin_direct();
    write_record_json(meta_, v, *w);
    w->end_direct();
    return;
  }
  write_record(meta_, v, s);
}

void write_record(const RecordMeta& m, const void* rec, Serializer& s) {
  if (m.has_flatten) {   // serde writes a record with flattened members as a map
    s.begin_map(std::nullopt);
    write_record_members(m, rec, s);
    s.end_map();
    return;
  }
  s.begin_struct(m.serde_name, written_count(m, rec));
  for (const auto& f : m.fields) {
    const void* v = f.get(rec);
    if (f.omitted(v)) continue;
    s.field(f.name);
    f.type().write(v, s);
  }
  s.end_struct();
}

void write_record_tagged(const RecordMeta& m, std::string_view name, const void* rec, Serializer& s,
                         std::string_view key, std::string_view tag) {
  const TagMember tags[] = {{key, tag}};
  write_record_tags(m, name, rec, s, tags);
}

void write_record_tags(const RecordMeta& m, std::string_view name, const void* rec, Serializer& s,
                       std::span<const TagMember> tags) {
  if (m.has_flatten) {
    s.begin_map(std::nullopt);
    for (const auto& t : tags) {
      s.str(t.key);
      s.str(t.tag);
    }
    write_record_members(m, rec, s);
    s.end_map();
    return;
  }
  s.begin_struct(name, written_count(m, rec) + tags.size());
  for (const auto& t : tags) {
    s.field(t.key);
    s.str(t.tag);
  }
  for (const auto& f : m.fields) {
    const void* v = f.get(rec);
    if (f.omitted(v)) continue;
    s.field(f.name);
    f.type().write(v, s);
  }
  s.end_struct();
}

void read_record(const RecordMeta& m, void* rec, JsonNode n, ReadCtx& c) {
  if (n.kind() == NodeKind::object) return read_record_members(m, rec, MemberList(n), c);
  if (n.kind() == NodeKind::array && m.positional && !m.has_flatten)
    return read_record_positional(m, rec, n, 0, c);
  fail_invalid_type(n, m.expecting);
}

void RecordOps::read_members(void* v, const MemberList& m, ReadCtx& c) const {
  read_record_members(meta_, v, m, c);
}

void read_record_members(const RecordMeta& m, void* rec, const MemberList& members, ReadCtx& c,
                         std::string_view skip_key) {
  const std::size_t nf = m.fields.size();
  std::uint64_t seen_small = 0;
  std::vector<bool> seen_large;
  if (nf > 64) seen_large.assign(nf, false);
  auto seen = [&](std::size_t i) { return nf > 64 ? bool(seen_large[i]) : ((seen_small >> i) & 1) != 0; };
  auto mark = [&](std::size_t i) {
    if (nf > 64) seen_large[i] = true;
    else seen_small |= std::uint64_t{1} << i;
  };
  std::vector<Member> rest;   // members left for flattened fields
  std::vector<std::pair<std::size_t, std::size_t>> fallbacks;   // (field, member) given under a fallback name

  const std::size_t count = members.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view key = members.key(i);
    if (!skip_key.empty() && key == skip_key) continue;
    std::size_t idx = m.find(key);
    if (idx == npos) {
      if (m.has_fallback) {
        std::size_t fb = npos;
        for (std::size_t k = 0; k < nf && fb == npos; ++k)
          if (!m.fields[k].fallback.empty() && m.fields[k].fallback == key) fb = k;
        if (fb != npos) {
          fallbacks.emplace_back(fb, i);
          continue;
        }
      }
      if (m.deny_unknown) fail_at(unknown_field_text(key, m.names_for_errors), members.after_key(i));
      if (m.has_flatten) rest.push_back(members.entry(i));
      else if (c.unknown && !c.buffered) c.unknown->report(key);
      continue;
    }
    const FieldMeta& f = m.fields[idx];
    if (seen(idx)) fail_at("duplicate field " + quoted(f.name), members.after_key(i));
    mark(idx);
    if (c.unknown) {
      PathSegment seg(c, key);
      f.type().read(f.get(rec), members.value(i), c);
    } else {
      f.type().read(f.get(rec), members.value(i), c);
    }
  }
  // A fallback name counts only when the primary name is absent; of repeats the last one is read.
  for (std::size_t k = fallbacks.size(); k-- > 0;) {
    const auto [fi, mi] = fallbacks[k];
    if (seen(fi)) continue;
    mark(fi);
    const FieldMeta& f = m.fields[fi];
    PathSegment seg(c, members.key(mi));
    f.type().read(f.get(rec), members.value(mi), c);
  }
  for (std::size_t i = 0; i < nf; ++i) {
    const FieldMeta& f = m.fields[i];
    if (!seen(i) && f.required_on_read()) fail_at_end("missing field " + quoted(f.name), members.origin());
  }
  if (m.has_flatten) {
    ReadCtx inner{true};
    MemberList list(rest, members.origin());
    for (const auto& f : m.fields)
      if (f.flatten) f.type().read_members(f.get(rec), list, inner);
  }
}

void read_record_positional(const RecordMeta& m, void* rec, JsonNode arr, std::size_t first, ReadCtx& c) {
  const std::size_t given = arr.size() - first;
  const std::size_t nf = m.fields.size();
  for (std::size_t k = 0; k < nf; ++k) {
    const FieldMeta& f = m.fields[k];
    if (k < given) {
      PathSegment seg(c, k);
      f.type().read(f.get(rec), arr.element(first + k), c);
      continue;
    }
    // Only a declared default may stand in for a trailing element; optionals without one must
    // be given as null.
    if (f.default_absent) continue;
    switch (f.presence) {
      case Presence::required:
      case Presence::optional:
      case Presence::null_when_absent:
        fail_at_end("invalid length " + std::to_string(k) + ", expected " + m.expecting + " with " + elements(nf),
                    arr);
      default: break;
    }
  }
  if (given > nf) {
    // serde_json reads the declared elements, then expects the closing bracket.
    if (reading_text(arr, c)) fail_syntax("trailing characters", arr.element(first + nf).begin_position());
    if (c.buffered)
      fail_at_end("invalid length " + std::to_string(given) + ", expected " + elements(nf) + " in sequence", arr);
    fail_at_end("invalid length " + std::to_string(given) + ", expected fewer elements in array", arr);
  }
}

// ---- unions ------------------------------------------------------------------------------------

void UnionMeta::finish() {
  if (serde_name.empty()) serde_name = name;
  names_for_errors.clear();
  for (auto& v : variants) {
    append_names(names_for_errors, v.tag, v.aliases);
    if (v.ident.empty()) v.ident = v.tag;
    v.tag_member.clear();
    append_json_string(v.tag_member, tag_key);
    v.tag_member += ':';
    append_json_string(v.tag_member, v.tag);
    if (v.kind == VariantKind::fields) {
      if (v.record.name.empty()) v.record.name = v.ident;
      v.record.serde_name = v.ident;
      if (deny_unknown) v.record.deny_unknown = true;
      v.record.finish("struct variant " + std::string(serde_name) + "::" + std::string(v.ident));
    }
  }
}

std::size_t UnionMeta::find(std::string_view tag) const {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].tag == tag) return i;
    for (auto a : variants[i].aliases)
      if (a == tag) return i;
  }
  return npos;
}

void UnionOps::write_json(const void* v, JsonWriter& w) const {
  if (meta_.layout != UnionLayout::internal) return write(v, w);
  const VariantMeta& var = meta_.variants[meta_.index(v)];
  const void* payload = meta_.get(v);
  switch (var.kind) {
    case VariantKind::unit: {
      std::string& out = w.out();
      out += '{';
      out += var.tag_member;
      out += '}';
      return;
    }
    case VariantKind::fields: return write_record_json(var.record, payload, w, var.tag_member, meta_.tag_key, var.tag);
    case VariantKind::newtype:
      return var.newtype_fn().write_json_with_tag(payload, w, meta_.tag_key, var.tag, var.tag_member);
  }
}

void UnionOps::write(const void* v, Serializer& s) const {
  if (meta_.layout == UnionLayout::internal)
    if (JsonWriter* w = s.compact_json()) {
      w->begin_direct();
      write_json(v, *w);
      w->end_direct();
      return;
    }
  const std::size_t i = meta_.index(v);
  const VariantMeta& var = meta_.variants[i];
  const void* payload = meta_.get(v);
  const auto idx = static_cast<std::uint32_t>(i);
  switch (meta_.layout) {
    case UnionLayout::internal:
      switch (var.kind) {
        case VariantKind::unit:
          s.begin_struct(meta_.serde_name, 1);
          s.field(meta_.tag_key);
          s.str(var.tag);
          s.end_struct();
          return;
        case VariantKind::fields:
          return write_record_tagged(var.record, meta_.serde_name, payload, s, meta_.tag_key, var.tag);
        case VariantKind::newtype: return var.newtype_fn().write_with_tag(payload, s, meta_.tag_key, var.tag);
      }
      return;
    case UnionLayout::external:
      switch (var.kind) {
        case VariantKind::unit: return s.unit_variant(meta_.serde_name, idx, var.tag);
        case VariantKind::fields:
          s.begin_struct_variant(meta_.serde_name, idx, var.tag, written_count(var.record, payload));
          for (const auto& f : var.record.fields) {
            const void* fv = f.get(payload);
            if (f.omitted(fv)) continue;
            s.field(f.name);
            f.type().write(fv, s);
          }
          s.end_struct();
          return;
        case VariantKind::newtype:
          s.newtype_variant(meta_.serde_name, idx, var.tag);
          return var.newtype_fn().write(payload, s);
      }
      return;
    case UnionLayout::untagged:
      switch (var.kind) {
        case VariantKind::unit: return s.unit();
        case VariantKind::fields: return write_record(var.record, payload, s);
        case VariantKind::newtype: return var.newtype_fn().write(payload, s);
      }
  }
}

void UnionOps::write_members(const void* v, Serializer& s) const {
  if (meta_.layout != UnionLayout::internal) throw WriteError("can only flatten structs and maps");
  const VariantMeta& var = meta_.variants[meta_.index(v)];
  const void* payload = meta_.get(v);
  s.str(meta_.tag_key);
  s.str(var.tag);
  if (var.kind == VariantKind::fields) write_record_members(var.record, payload, s);
  if (var.kind == VariantKind::newtype) var.newtype_fn().write_members(payload, s);
}

// An internally tagged union held by another union's newtype kind: the outer tag comes first,
// then this union's own tag and the variant's fields, all in one object (serde's tagged
// serializer wrapping the inner struct).
void UnionOps::write_with_tag(const void* v, Serializer& s, std::string_view key, std::string_view tag) const {
  if (meta_.layout != UnionLayout::internal) return TypeOps::write_with_tag(v, s, key, tag);
  const VariantMeta& var = meta_.variants[meta_.index(v)];
  const void* payload = meta_.get(v);
  const TagMember tags[] = {{key, tag}, {meta_.tag_key, var.tag}};
  switch (var.kind) {
    case VariantKind::unit: {
      static const RecordMeta& no_fields = *new RecordMeta();
      return write_record_tags(no_fields, meta_.serde_name, nullptr, s, tags);
    }
    case VariantKind::fields: return write_record_tags(var.record, meta_.serde_name, payload, s, tags);
    case VariantKind::newtype:
      if (auto* r = dynamic_cast<const RecordOps*>(&var.newtype_fn()))
        return write_record_tags(r->meta(), r->meta().serde_name, payload, s, tags);
      return TypeOps::write_with_tag(v, s, key, tag);
  }
}

void UnionOps::write_json_with_tag(const void* v, JsonWriter& w, std::string_view key, std::string_view tag,
                                   std::string_view member) const {
  if (meta_.layout != UnionLayout::internal) return write_with_tag(v, w, key, tag);
  const VariantMeta& var = meta_.variants[meta_.index(v)];
  if (var.kind == VariantKind::newtype || (var.kind == VariantKind::fields && var.record.has_flatten))
    return write_with_tag(v, w, key, tag);
  std::string both(member);
  both += ',';
  both += var.tag_member;
  if (var.kind == VariantKind::unit) {
    std::string& out = w.out();
    out += '{';
    out += both;
    out += '}';
    return;
  }
  write_record_json(var.record, meta_.get(v), w, both);
}

std::size_t UnionOps::resolve_tag(JsonNode tag, ReadCtx& c) const {
  if (tag.kind() == NodeKind::string) {
    std::size_t i = meta_.find(tag.as_string());
    if (i != npos) return i;
    if (meta_.catch_all >= 0) return static_cast<std::size_t>(meta_.catch_all);
    fail(unknown_variant_text(tag.as_string(), meta_.names_for_errors), tag);
  }
  if (tag.kind() == NodeKind::u64 && c.buffered) {
    if (tag.as_u64() < meta_.variants.size()) return static_cast<std::size_t>(tag.as_u64());
    fail_invalid_value(tag, "variant index 0 <= i < " + std::to_string(meta_.variants.size()));
  }
  fail_invalid_type(tag, "variant identifier");
}

void UnionOps::read(void* v, JsonNode n, ReadCtx& c) const {
  switch (meta_.layout) {
    case UnionLayout::internal:
      if (n.kind() == NodeKind::object) return read_members(v, MemberList(n), c);
      if (n.kind() == NodeKind::array) return read_internal_array(v, n, c);
      fail_invalid_type(n, "internally tagged enum " + std::string(meta_.serde_name));
    case UnionLayout::external: return read_external(v, n, c);
    case UnionLayout::untagged: return read_untagged(v, n, c);
  }
}

void UnionOps::read_members(void* v, const MemberList& m, ReadCtx& c) const {
  std::size_t tag_at = npos;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m.key(i) != meta_.tag_key) continue;
    if (tag_at != npos) fail_at("duplicate field " + quoted(meta_.tag_key), m.after_key(i));
    tag_at = i;
  }
  if (tag_at == npos) fail_at_end("missing field " + quoted(meta_.tag_key), m.origin());
  read_internal_variant(v, resolve_tag(m.value(tag_at), c), m, c);
}

void UnionOps::read_internal_variant(void* v, std::size_t i, const MemberList& m, ReadCtx&) const {
  const VariantMeta& var = meta_.variants[i];
  void* payload = meta_.emplace(v, i);
  ReadCtx inner{true};
  switch (var.kind) {
    case VariantKind::unit: return;   // other members are ignored
    case VariantKind::fields: return read_record_members(var.record, payload, m, inner, meta_.tag_key);
    case VariantKind::newtype: {
      std::vector<Member> rest;
      rest.reserve(m.size());
      for (std::size_t k = 0; k < m.size(); ++k)
        if (m.key(k) != meta_.tag_key) rest.push_back(m.entry(k));
      return var.newtype_fn().read_members(payload, MemberList(rest, m.origin()), inner);
    }
  }
}

void UnionOps::read_internal_array(void* v, JsonNode arr, ReadCtx& c) const {
  if (arr.size() == 0) fail_at_end("missing field " + quoted(meta_.tag_key), arr);
  const std::size_t i = resolve_tag(arr.element(0), c);
  const VariantMeta& var = meta_.variants[i];
  void* payload = meta_.emplace(v, i);
  ReadCtx inner{true};
  switch (var.kind) {
    case VariantKind::unit: return;
    case VariantKind::fields: return read_record_positional(var.record, payload, arr, 1, inner);
    case VariantKind::newtype:
      if (auto* r = dynamic_cast<const RecordOps*>(&var.newtype_fn()))
        return read_record_positional(r->meta(), payload, arr, 1, inner);
      fail_invalid_type(arr, "internally tagged enum " + std::string(meta_.serde_name));
  }
}

void UnionOps::read_external(void* v, JsonNode n, ReadCtx& c) const {
  if (n.kind() == NodeKind::string) {
    std::size_t i = meta_.find(n.as_string());
    if (i == npos) {
      if (meta_.catch_all < 0) fail(unknown_variant_text(n.as_string(), meta_.names_for_errors), n);
      i = static_cast<std::size_t>(meta_.catch_all);
    }
    const VariantMeta& var = meta_.variants[i];
    if (var.kind == VariantKind::fields) fail("invalid type: unit variant, expected struct variant", n);
    if (var.kind == VariantKind::newtype) fail("invalid type: unit variant, expected newtype variant", n);
    meta_.emplace(v, i);
    return;
  }
  if (n.kind() != NodeKind::object) fail_not_enum(n, c);
  if (n.size() != 1) fail_not_single_key(n, c);
  std::size_t i = meta_.find(n.key(0));
  if (i == npos) {
    if (meta_.catch_all < 0) fail(unknown_variant_text(n.key(0), meta_.names_for_errors), n.key_node(0));
    i = static_cast<std::size_t>(meta_.catch_all);
  }
  const VariantMeta& var = meta_.variants[i];
  void* payload = meta_.emplace(v, i);
  JsonNode value = n.value(0);
  switch (var.kind) {
    case VariantKind::unit:
      if (!unit_content(value, c)) fail_invalid_type(value, "unit");
      return;
    case VariantKind::fields: return read_record(var.record, payload, value, c);
    case VariantKind::newtype: {
      PathSegment seg(c, "?");
      return var.newtype_fn().read(payload, value, c);
    }
  }
}

void UnionOps::read_untagged(void* v, JsonNode n, ReadCtx&) const {
  for (std::size_t i = 0; i < meta_.variants.size(); ++i) {
    const VariantMeta& var = meta_.variants[i];
    ReadCtx inner{true};
    try {
      void* payload = meta_.emplace(v, i);
      switch (var.kind) {
        case VariantKind::unit:
          if (!n.is_null()) continue;
          return;
        case VariantKind::fields: read_record(var.record, payload, n, inner); return;
        case VariantKind::newtype: var.newtype_fn().read(payload, n, inner); return;
      }
    } catch (const ReadAbort&) {
      // try the next alternative
    }
  }
  fail("data did not match any variant of untagged enum " + std::string(meta_.serde_name), n);
}

// ---- enumerations --------------------------------------------------------------------------

void EnumMeta::finish() {
  if (serde_name.empty()) serde_name = name;
  names_for_errors.clear();
  quoted.clear();
  for (const auto& v : values) {
    append_names(names_for_errors, v.name, v.aliases);
    quoted.emplace_back();
    append_json_string(quoted.back(), v.name);
  }
}

std::size_t EnumMeta::find_value(std::int64_t value) const {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i].value == value) return i;
  return npos;
}

std::size_t EnumMeta::find_name(std::string_view name, bool with_aliases) const {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].name == name) return i;
    if (with_aliases)
      for (auto a : values[i].aliases)
        if (a == name) return i;
  }
  return npos;
}

std::string_view EnumOps::text_of(const void* v) const {
  if (meta_.open)
    if (const std::string* t = meta_.get_unknown(v)) return *t;
  std::size_t i = meta_.find_value(meta_.get(v));
  if (i == npos) throw WriteError("enumeration value out of range for " + std::string(meta_.name));
  return meta_.values[i].name;
}

void EnumOps::write_json(const void* v, JsonWriter& w) const {
  if (meta_.open)
    if (const std::string* t = meta_.get_unknown(v)) return w.append_string(*t);
  std::size_t i = meta_.find_value(meta_.get(v));
  if (i == npos) throw WriteError("enumeration value out of range for " + std::string(meta_.name));
  w.out() += meta_.quoted[i];
}

void EnumOps::write(const void* v, Serializer& s) const {
  if (meta_.open) return s.str(text_of(v));
  std::size_t i = meta_.find_value(meta_.get(v));
  if (i == npos) throw WriteError("enumeration value out of range for " + std::string(meta_.name));
  s.unit_variant(meta_.serde_name, static_cast<std::uint32_t>(i), meta_.values[i].name);
}

void EnumOps::read(void* v, JsonNode n, ReadCtx& c) const {
  if (n.kind() == NodeKind::string) return read_key(v, n.as_string(), n);
  if (meta_.open) fail_invalid_type(n, "a string");
  if (n.kind() != NodeKind::object) fail_not_enum(n, c);
  // The one-member object form of a unit variant: {"value": null}.
  if (n.size() != 1) fail_not_single_key(n, c);
  std::size_t i = meta_.find_name(n.key(0), true);
  if (i == npos) fail(unknown_variant_text(n.key(0), meta_.names_for_errors), n.key_node(0));
  JsonNode inner = n.value(0);
  if (!unit_content(inner, c)) fail_invalid_type(inner, "unit");
  meta_.set(v, meta_.values[i].value);
}

void EnumOps::read_key(void* v, std::string_view key, JsonNode at) const {
  std::size_t i = meta_.find_name(key, !meta_.open);
  if (i != npos) return meta_.set(v, meta_.values[i].value);
  if (meta_.open) return meta_.set_unknown(v, std::string(key));
  fail(unknown_variant_text(key, meta_.names_for_errors), at);
}

void EnumOps::write_key(const void* v, Serializer& s) const { s.str(text_of(v)); }

}  // namespace ow::rl
