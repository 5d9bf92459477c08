#include "base/record/schema.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "base/record/dom_builder.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"

namespace ow::rl {

namespace json = boost::json;

namespace {

json::value parse_literal(std::string_view text) {
  auto tree = parse_json_text(text);
  if (!tree) throw std::logic_error("schema override is not JSON: " + tree.error().display());
  return dom_from_node(tree->root());
}

json::array string_array(const std::vector<std::string_view>& v) {
  json::array a;
  for (auto s : v) a.emplace_back(json::string(s));
  return a;
}

// utoipa places `description` right after type/format; schemars appends it.
void add_description(SchemaGen& g, json::value& s, std::string_view doc) {
  if (doc.empty()) return;
  json::object& o = s.as_object();
  if (!g.openapi()) {
    o["description"] = doc;
    return;
  }
  json::object out;
  bool placed = false;
  for (auto& kv : o) {
    std::string_view k = kv.key();
    if (!placed && k != "type" && k != "format" && k != "title" && k != "$ref") {
      out["description"] = doc;
      placed = true;
    }
    out[k] = kv.value();
  }
  if (!placed) out["description"] = doc;
  o = std::move(out);
}

json::value default_value_of(const RecordMeta& m, const FieldMeta& f) {
  if (!m.make) return nullptr;
  void* rec = m.make();
  json::value v;
  try {
    DomBuilder b;
    f.type().write(f.get(const_cast<const void*>(rec)), b);
    v = b.take();
  } catch (...) {
    m.destroy(rec);
    throw;
  }
  m.destroy(rec);
  return v;
}

json::value property_schema(SchemaGen& g, const RecordMeta& m, const FieldMeta& f) {
  std::string_view override_text = g.openapi() ? f.openapi_override : f.json_schema_override;
  json::value s = !override_text.empty() ? parse_literal(override_text) : g.ref_or_inline(f.type());
  if (!f.doc.empty() && s.is_object()) {
    json::object& o = s.as_object();
    json::value* one_of = g.openapi() ? o.if_contains("oneOf") : nullptr;
    // An optional reference carries the member's description on the reference itself.
    if (one_of && o.size() == 1 && one_of->as_array().size() == 2 && one_of->as_array()[1].is_object() &&
        one_of->as_array()[1].as_object().contains("$ref"))
      one_of->as_array()[1].as_object()["description"] = f.doc;
    else
      add_description(g, s, f.doc);
  }
  if (!g.openapi() && f.presence == Presence::defaulted && m.make && s.is_object())
    s.as_object()["default"] = default_value_of(m, f);
  return s;
}

// The read contract lists what the reader requires; the write contract (JSON Schema only:
// OpenAPI components always describe the reader) adds every member that is always written.
bool listed_as_required(const SchemaGen& g, const FieldMeta& f) {
  if (f.flatten) return false;
  if (f.presence == Presence::required) return true;
  if (g.openapi() || g.contract() != Contract::write) return false;
  return f.presence == Presence::defaulted || f.presence == Presence::null_when_absent;
}

// The object schema of a record's own (non-flattened) fields, plus an optional union tag.
json::value object_schema(SchemaGen& g, const RecordMeta& m, std::string_view tag_key = {},
                          std::string_view tag = {}, std::string_view doc = {}) {
  json::object props;
  json::array required;
  if (g.openapi()) {
    std::vector<std::pair<std::string_view, json::value>> sorted;
    for (const auto& f : m.fields) {
      if (f.flatten) continue;
      sorted.emplace_back(f.name, property_schema(g, m, f));
      if (listed_as_required(g, f)) required.emplace_back(json::string(f.name));
    }
    if (!tag_key.empty()) {
      sorted.emplace_back(tag_key, json::object{{"type", "string"}, {"enum", json::array{json::string(tag)}}});
      required.emplace_back(json::string(tag_key));
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [k, v] : sorted) props[k] = std::move(v);
    json::object o{{"type", "object"}};
    if (!doc.empty()) o["description"] = doc;
    if (!required.empty()) o["required"] = std::move(required);
    if (!props.empty()) o["properties"] = std::move(props);
    if (m.deny_unknown) o["additionalProperties"] = false;
    return o;
  }
  if (!tag_key.empty()) required.emplace_back(json::string(tag_key));
  for (const auto& f : m.fields) {
    if (f.flatten) continue;
    props[f.name] = property_schema(g, m, f);
    if (listed_as_required(g, f)) required.emplace_back(json::string(f.name));
  }
  if (!tag_key.empty()) props[tag_key] = json::object{{"type", "string"}, {"const", json::string(tag)}};
  json::object o{{"type", "object"}};
  if (m.deny_unknown) o["additionalProperties"] = false;
  if (!props.empty()) o["properties"] = std::move(props);
  if (!required.empty()) o["required"] = std::move(required);
  if (!doc.empty()) o["description"] = doc;
  return o;
}

json::value record_schema(SchemaGen& g, const RecordMeta& m) {
  json::value own = object_schema(g, m, {}, {}, m.has_flatten ? std::string_view{} : m.doc);
  if (!m.has_flatten) return own;
  json::array all;
  for (const auto& f : m.fields)
    if (f.flatten) all.push_back(g.ref_or_inline(f.type()));
  all.push_back(std::move(own));
  json::object o{{"allOf", std::move(all)}};
  if (!m.doc.empty()) o["description"] = m.doc;
  return o;
}

}  // namespace

json::value SchemaGen::ref(std::string_view name) const {
  std::string r = openapi() ? "#/components/schemas/" : "#/$defs/";
  r += name;
  return json::object{{"$ref", r}};
}

json::value SchemaGen::ref_or_inline(const TypeOps& t) {
  std::string_view name = t.schema_name();
  if (name.empty()) return t.schema(*this);
  define(t);
  return ref(name);
}

void SchemaGen::define(const TypeOps& t) {
  std::string_view name = t.schema_name();
  if (name.empty()) return;
  for (const auto& d : defs_)
    if (d.first == name) return;   // already defined, or being defined (recursion)
  // Reserve the slot first so recursive references stop here; fill it afterwards.
  defs_.emplace_back(std::string(name), nullptr);
  owners_.push_back(&t);
  const std::size_t at = defs_.size() - 1;
  json::value s = t.schema(*this);
  defs_[at].second = std::move(s);
}

json::value RecordOps::schema(SchemaGen& g) const { return record_schema(g, meta_); }

json::value UnionOps::schema(SchemaGen& g) const {
  json::array alts;
  for (const auto& v : meta_.variants) {
    switch (meta_.layout) {
      case UnionLayout::internal: {
        if (v.kind == VariantKind::newtype) {
          RecordMeta none;
          none.deny_unknown = meta_.deny_unknown;
          json::value tag_only = object_schema(g, none, meta_.tag_key, v.tag, v.doc);
          alts.push_back(json::object{{"allOf", json::array{g.ref_or_inline(v.newtype_fn()), std::move(tag_only)}}});
          break;
        }
        static const RecordMeta& empty = *new RecordMeta();
        const RecordMeta& r = v.kind == VariantKind::fields ? v.record : empty;
        json::value s = object_schema(g, r, meta_.tag_key, v.tag, v.doc);
        if (meta_.deny_unknown && g.openapi() == false && !s.as_object().contains("additionalProperties")) {
          // Keep schemars' key order: additionalProperties right after type.
          json::object o{{"type", "object"}, {"additionalProperties", false}};
          for (auto& kv : s.as_object())
            if (kv.key() != "type") o[kv.key()] = kv.value();
          s = std::move(o);
        }
        alts.push_back(std::move(s));
        break;
      }
      case UnionLayout::external: {
        if (v.kind == VariantKind::unit) {
          json::object o{{"type", "string"}};
          if (g.openapi()) o["enum"] = json::array{json::string(v.tag)};
          else o["const"] = json::string(v.tag);
          json::value s = std::move(o);
          add_description(g, s, v.doc);
          alts.push_back(std::move(s));
          break;
        }
        // OpenAPI repeats a kind's description on the object of its fields; JSON Schema has it
        // on the outer object only.
        json::value inner = v.kind == VariantKind::fields
                                ? object_schema(g, v.record, {}, {}, g.openapi() ? v.doc : std::string_view{})
                                : g.ref_or_inline(v.newtype_fn());
        json::object props{{v.tag, std::move(inner)}};
        json::object o{{"type", "object"}};
        if (g.openapi()) {
          if (!v.doc.empty()) o["description"] = v.doc;
          o["required"] = json::array{json::string(v.tag)};
          o["properties"] = std::move(props);
        } else {
          o["properties"] = std::move(props);
          o["required"] = json::array{json::string(v.tag)};
          o["additionalProperties"] = false;
          if (!v.doc.empty()) o["description"] = v.doc;
        }
        alts.push_back(std::move(o));
        break;
      }
      case UnionLayout::untagged: {
        json::value s = v.kind == VariantKind::unit     ? json::value(json::object{{"type", "null"}})
                        : v.kind == VariantKind::fields ? object_schema(g, v.record, {}, {}, v.doc)
                                                        : g.ref_or_inline(v.newtype_fn());
        alts.push_back(std::move(s));
        break;
      }
    }
  }
  const char* key = meta_.layout == UnionLayout::untagged && !g.openapi() ? "anyOf" : "oneOf";
  json::object o{{key, std::move(alts)}};
  if (!meta_.doc.empty()) o["description"] = meta_.doc;
  return o;
}

json::value EnumOps::schema(SchemaGen& g) const {
  std::vector<std::string_view> names;
  for (const auto& v : meta_.values) names.push_back(v.name);
  if (meta_.open) {
    json::object o{{"type", "string"}};
    if (g.openapi()) {
      std::string text(meta_.doc);
      if (!names.empty()) {
        if (!text.empty()) text += ' ';
        text += "Known values (open set; other strings are forward-compatible): ";
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (i) text += ", ";
          text += names[i];
        }
        text += '.';
      }
      o["description"] = text;
      return o;
    }
    if (!meta_.doc.empty()) o["description"] = meta_.doc;
    if (!names.empty()) o["examples"] = string_array(names);
    return o;
  }
  const bool documented =
      std::any_of(meta_.values.begin(), meta_.values.end(), [](const EnumValue& v) { return !v.doc.empty(); });
  if (g.openapi() || !documented) {
    json::object o{{"type", "string"}};
    if (g.openapi() && !meta_.doc.empty()) o["description"] = meta_.doc;
    o["enum"] = string_array(names);
    if (!g.openapi() && !meta_.doc.empty()) o["description"] = meta_.doc;
    return o;
  }
  json::array alts;
  std::vector<std::string_view> plain;
  for (const auto& v : meta_.values)
    if (v.doc.empty()) plain.push_back(v.name);
  if (!plain.empty()) alts.push_back(json::object{{"type", "string"}, {"enum", string_array(plain)}});
  for (const auto& v : meta_.values)
    if (!v.doc.empty())
      alts.push_back(json::object{{"type", "string"}, {"const", json::string(v.name)}, {"description", v.doc}});
  json::object o{{"oneOf", std::move(alts)}};
  if (!meta_.doc.empty()) o["description"] = meta_.doc;
  return o;
}

json::value json_schema_document(const TypeOps& root, std::string_view title, Contract c) {
  SchemaGen g(Dialect::json_schema, c);
  json::value s = root.schema(g);
  json::object doc = s.is_object() ? std::move(s.as_object()) : json::object{};
  if (!doc.contains("title")) doc["title"] = title.empty() ? root.schema_name() : title;
  doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  // The root itself is inline; it is among the definitions only when something refers back to it.
  json::object defs;
  for (const auto& [name, schema] : g.definitions()) defs[name] = schema;
  if (!defs.empty()) doc["$defs"] = std::move(defs);
  return doc;
}

json::value openapi_components(std::span<const TypeOps* const> roots) {
  SchemaGen g(Dialect::openapi);
  for (const TypeOps* t : roots) g.define(*t);
  std::vector<const std::pair<std::string, json::value>*> sorted;
  for (const auto& d : g.definitions()) sorted.push_back(&d);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  json::object schemas;
  for (auto* d : sorted) schemas[d->first] = d->second;
  return json::object{{"schemas", std::move(schemas)}};
}

std::string schema_text(const json::value& schema, bool pretty) {
  std::string out;
  JsonWriter w(out, pretty ? JsonWriter::Style::pretty : JsonWriter::Style::compact);
  serialize_dom(schema, w);
  return out;
}

}  // namespace ow::rl
