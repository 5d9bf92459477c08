// Compiles a schema document into the node table of compiled_schema.hpp: first every
// identifier ($id, $anchor) is indexed, then subschemas are compiled on demand from the root,
// then references are resolved (compiling the subschemas they reach that nothing else did).
#include <boost/json/value.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <span>

#include "base/json_schema/compiled_schema.hpp"
#include "base/json_schema/ecma_regex.hpp"
#include "base/json_schema/uri_reference.hpp"
#include "base/json_schema/validator.hpp"
#include "base/try.hpp"

namespace ow::json_schema {

std::string SchemaError::display() const {
  if (schema_location.empty()) return message;
  return message + " (at " + schema_location + ")";
}

namespace detail {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultBase = "urn:ow:json-schema:root";
constexpr int kMaxNesting = 512;

constexpr std::string_view kSingleSchemaKeywords[] = {
    "additionalProperties", "items", "contains", "not", "if", "then", "else", "propertyNames",
    "unevaluatedItems", "unevaluatedProperties", "contentSchema"};
constexpr std::string_view kSchemaMapKeywords[] = {"properties", "patternProperties", "$defs", "dependentSchemas"};
constexpr std::string_view kSchemaArrayKeywords[] = {"allOf", "anyOf", "oneOf", "prefixItems"};

bool contains_name(std::span<const std::string_view> names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string join(std::string_view pointer, std::string_view keyword) {
  return std::string(pointer) + "/" + escape_pointer_token(keyword);
}

bool is_schema_value(const json::value& v) { return v.is_object() || v.is_bool(); }

std::optional<std::uint64_t> as_non_negative_integer(const json::value& v) {
  if (v.is_int64()) {
    if (v.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v.get_int64());
  }
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_double()) {
    double d = v.get_double();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d) return std::nullopt;
    if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

bool valid_anchor_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  return true;
}

struct Location {
  std::size_t doc = 0;
  std::string pointer;
  friend auto operator<=>(const Location&, const Location&) = default;
};

class Compiler {
 public:
  explicit Compiler(const CompileOptions& options) : options_(options) {}

  std::expected<CompiledSchema, SchemaError> run(const json::value& root) {
    docs_.push_back(root);
    resources_.emplace(std::string(kDefaultBase), Location{0, ""});
    OW_TRY(index(0, docs_[0], "", std::string(kDefaultBase), 0));
    out_.root = OW_TRY(node_for(Location{0, ""}, 0));
    while (!pending_.empty()) {
      PendingRef ref = std::move(pending_.back());
      pending_.pop_back();
      NodeId target = OW_TRY(resolve(ref));
      std::get<KRef>(out_.nodes[ref.node].keywords[ref.keyword].body).target.node = target;
    }
    return std::move(out_);
  }

 private:
  struct PendingRef {
    NodeId node;
    std::size_t keyword;
    std::string reference;
    std::string base;
    std::string keyword_location;
  };

  static std::unexpected<SchemaError> fail(std::string message, std::string location) {
    return std::unexpected(SchemaError{std::move(message), std::move(location)});
  }

  // Records the base URI of every subschema and the identifiers it declares.
  std::expected<void, SchemaError> index(std::size_t doc, const json::value& v, const std::string& pointer,
                                         std::string base, int depth) {
    if (depth > kMaxNesting) return fail("schema nesting is too deep", pointer);
    if (!v.is_object()) {
      if (v.is_bool()) bases_.emplace(Location{doc, pointer}, base);
      return {};
    }
    const auto& obj = v.get_object();
    if (auto it = obj.find("$id"); it != obj.end() && it->value().is_string()) {
      std::string resolved = resolve_uri_reference(base, std::string_view(it->value().get_string()));
      auto [without, fragment] = split_uri_fragment(resolved);
      if (!fragment.empty()) return fail("$id must not contain a non-empty fragment", join(pointer, "$id"));
      base = std::string(without);
      resources_.try_emplace(base, Location{doc, pointer});
    }
    for (std::string_view key : {"$anchor", "$dynamicAnchor"}) {
      auto it = obj.find(key);
      if (it == obj.end()) continue;
      if (!it->value().is_string() || !valid_anchor_name(it->value().get_string()))
        return fail(std::string(key) + " must be a plain name (a letter or '_', then letters, digits, '-', '_' or '.')",
                    join(pointer, key));
      anchors_.try_emplace(base + "#" + std::string(it->value().get_string()), Location{doc, pointer});
    }
    bases_.emplace(Location{doc, pointer}, base);
    for (const auto& member : obj) {
      std::string_view key = member.key();
      const json::value& child = member.value();
      if (contains_name(kSingleSchemaKeywords, key)) {
        OW_TRY(index(doc, child, join(pointer, key), base, depth + 1));
      } else if (contains_name(kSchemaMapKeywords, key) && child.is_object()) {
        for (const auto& sub : child.get_object())
          OW_TRY(index(doc, sub.value(), join(join(pointer, key), sub.key()), base, depth + 1));
      } else if (contains_name(kSchemaArrayKeywords, key) && child.is_array()) {
        const auto& arr = child.get_array();
        for (std::size_t i = 0; i < arr.size(); ++i)
          OW_TRY(index(doc, arr[i], join(pointer, key) + "/" + std::to_string(i), base, depth + 1));
      }
    }
    return {};
  }

  std::string base_for(const Location& at) {
    Location probe = at;
    while (true) {
      if (auto it = bases_.find(probe); it != bases_.end()) return it->second;
      if (probe.pointer.empty()) return std::string(kDefaultBase);
      probe.pointer.erase(probe.pointer.rfind('/'));
    }
  }

  std::expected<NodeId, SchemaError> node_for(const Location& at, int depth) {
    if (auto it = node_ids_.find(at); it != node_ids_.end()) return it->second;
    if (depth > kMaxNesting) return fail("schema nesting is too deep", at.pointer);
    std::error_code ec;
    const json::value* v = docs_[at.doc].find_pointer(at.pointer, ec);
    if (!v) return fail("schema location does not exist", at.pointer);
    if (!is_schema_value(*v)) return fail("a schema must be an object or a boolean", at.pointer);
    if (!bases_.contains(at)) OW_TRY(index(at.doc, *v, at.pointer, base_for(at), 0));
    auto id = static_cast<NodeId>(out_.nodes.size());
    out_.nodes.emplace_back();
    node_ids_.emplace(at, id);
    Node node = OW_TRY(compile_node(id, at, *v, depth));
    out_.nodes[id] = std::move(node);
    return id;
  }

  std::expected<Child, SchemaError> child(const Location& parent, std::string_view segment_path, int depth) {
    Location at{parent.doc, parent.pointer + std::string(segment_path)};
    NodeId id = OW_TRY(node_for(at, depth + 1));
    return Child{id, std::string(segment_path)};
  }

  std::expected<std::vector<Child>, SchemaError> schema_array(const Location& at, std::string_view key,
                                                              const json::value& v, int depth) {
    if (!v.is_array() || v.get_array().empty())
      return fail(std::string(key) + " must be a non-empty array of schemas", join(at.pointer, key));
    std::vector<Child> children;
    for (std::size_t i = 0; i < v.get_array().size(); ++i)
      children.push_back(OW_TRY(child(at, "/" + escape_pointer_token(key) + "/" + std::to_string(i), depth)));
    return children;
  }

  std::expected<std::vector<std::pair<std::string, Child>>, SchemaError> schema_map(const Location& at,
                                                                                    std::string_view key,
                                                                                    const json::value& v, int depth) {
    if (!v.is_object()) return fail(std::string(key) + " must be an object of schemas", join(at.pointer, key));
    std::vector<std::pair<std::string, Child>> children;
    for (const auto& member : v.get_object()) {
      Child c = OW_TRY(child(at, "/" + escape_pointer_token(key) + "/" + escape_pointer_token(member.key()), depth));
      children.emplace_back(std::string(member.key()), std::move(c));
    }
    return children;
  }

  std::expected<std::vector<std::string>, SchemaError> unique_strings(const json::value& v, std::string what,
                                                                      const std::string& location) {
    if (!v.is_array()) return fail(what + " must be an array of unique strings", location);
    std::vector<std::string> names;
    std::set<std::string_view> seen;
    for (const auto& element : v.get_array()) {
      if (!element.is_string() || !seen.insert(element.get_string()).second)
        return fail(what + " must be an array of unique strings", location);
      names.emplace_back(element.get_string());
    }
    return names;
  }

  std::expected<Regex, SchemaError> regex(std::string_view source, const std::string& location) {
    auto compiled = compile_ecma_regex(source);
    if (!compiled)
      return fail("\"" + std::string(source) + "\" is not a supported regular expression: " + compiled.error(),
                  location);
    return Regex{std::string(source), *compiled};
  }

  std::expected<Node, SchemaError> compile_node(NodeId id, const Location& at, const json::value& v, int depth) {
    Node node;
    node.location = at.pointer;
    if (v.is_bool()) {
      node.kind = v.get_bool() ? Node::Kind::always_valid : Node::Kind::always_invalid;
      return node;
    }
    const auto& obj = v.get_object();
    std::vector<Keyword> trailing;  // unevaluated* run after every other keyword
    for (const auto& member : obj) {
      std::string_view key = member.key();
      const json::value& value = member.value();
      const std::string loc = join(at.pointer, key);
      const std::string seg = "/" + escape_pointer_token(key);
      auto add = [&](KeywordBody body) { node.keywords.push_back(Keyword{std::string(key), std::move(body)}); };
      auto count = [&]() -> std::expected<std::uint64_t, SchemaError> {
        auto n = as_non_negative_integer(value);
        if (!n) return fail(std::string(key) + " must be a non-negative integer", loc);
        return *n;
      };
      auto need_schema = [&]() -> std::expected<Child, SchemaError> {
        if (!is_schema_value(value)) return fail(std::string(key) + " must be a schema (an object or a boolean)", loc);
        return child(at, seg, depth);
      };
      if (key == "type") {
        KType type;
        auto add_name = [&](const json::value& name) -> bool {
          if (!name.is_string()) return false;
          std::string_view n = name.get_string();
          std::uint8_t bit = n == "null" ? kNull : n == "boolean" ? kBoolean : n == "object" ? kObject
                           : n == "array" ? kArray : n == "number" ? kNumber : n == "string" ? kString
                           : n == "integer" ? kInteger : 0;
          if (bit == 0 || (type.mask & bit)) return false;
          type.mask |= bit;
          type.names.emplace_back(n);
          return true;
        };
        bool ok = value.is_string() ? add_name(value) : value.is_array() && !value.get_array().empty();
        if (value.is_array())
          for (const auto& name : value.get_array()) ok = ok && add_name(name);
        if (!ok)
          return fail("type must be one of \"null\", \"boolean\", \"object\", \"array\", \"number\", \"string\", "
                      "\"integer\", or a non-empty array of them without repeats",
                      loc);
        add(std::move(type));
      } else if (key == "enum") {
        if (!value.is_array()) return fail("enum must be an array", loc);
        add(KEnum{value.get_array()});
      } else if (key == "const") {
        add(KConst{value});
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum") {
        if (!value.is_number()) return fail(std::string(key) + " must be a number", loc);
        auto op = key == "minimum" ? KNumberBound::minimum : key == "maximum" ? KNumberBound::maximum
                : key == "exclusiveMinimum" ? KNumberBound::exclusive_minimum : KNumberBound::exclusive_maximum;
        add(KNumberBound{op, value});
      } else if (key == "multipleOf") {
        bool positive = value.is_int64() ? value.get_int64() > 0
                      : value.is_uint64() ? value.get_uint64() > 0
                      : value.is_double() && value.get_double() > 0 && std::isfinite(value.get_double());
        if (!positive) return fail("multipleOf must be a number greater than 0", loc);
        add(KMultipleOf{value});
      } else if (key == "minLength" || key == "maxLength") {
        add(KLength{key == "minLength", OW_TRY(count())});
      } else if (key == "minItems" || key == "maxItems") {
        add(KItemCount{key == "minItems", OW_TRY(count())});
      } else if (key == "minProperties" || key == "maxProperties") {
        add(KPropertyCount{key == "minProperties", OW_TRY(count())});
      } else if (key == "minContains" || key == "maxContains") {
        OW_TRY(count());  // applied by "contains"
      } else if (key == "pattern") {
        if (!value.is_string()) return fail("pattern must be a string", loc);
        add(KPattern{OW_TRY(regex(value.get_string(), loc))});
      } else if (key == "uniqueItems") {
        if (!value.is_bool()) return fail("uniqueItems must be a boolean", loc);
        if (value.get_bool()) add(KUniqueItems{});
      } else if (key == "required") {
        add(KRequired{OW_TRY(unique_strings(value, "required", loc))});
      } else if (key == "dependentRequired") {
        if (!value.is_object()) return fail("dependentRequired must be an object of string arrays", loc);
        KDependentRequired dependent;
        for (const auto& dep : value.get_object())
          dependent.dependencies.emplace_back(
              std::string(dep.key()),
              OW_TRY(unique_strings(dep.value(), "each dependentRequired entry", join(loc, dep.key()))));
        add(std::move(dependent));
      } else if (key == "properties") {
        add(KProperties{OW_TRY(schema_map(at, key, value, depth))});
      } else if (key == "patternProperties") {
        auto children = OW_TRY(schema_map(at, key, value, depth));
        KPatternProperties patterns;
        for (auto& [source, c] : children)
          patterns.patterns.emplace_back(OW_TRY(regex(source, join(loc, source))), std::move(c));
        add(std::move(patterns));
      } else if (key == "additionalProperties") {
        KAdditionalProperties additional{OW_TRY(need_schema()), {}, {}};
        if (auto it = obj.find("properties"); it != obj.end() && it->value().is_object())
          for (const auto& p : it->value().get_object()) additional.known.emplace_back(p.key());
        if (auto it = obj.find("patternProperties"); it != obj.end() && it->value().is_object())
          for (const auto& p : it->value().get_object())
            additional.known_patterns.push_back(OW_TRY(regex(p.key(), join(join(at.pointer, "patternProperties"), p.key()))));
        add(std::move(additional));
      } else if (key == "propertyNames") {
        add(KPropertyNames{OW_TRY(need_schema())});
      } else if (key == "dependentSchemas") {
        add(KDependentSchemas{OW_TRY(schema_map(at, key, value, depth))});
      } else if (key == "prefixItems") {
        add(KPrefixItems{OW_TRY(schema_array(at, key, value, depth))});
      } else if (key == "items") {
        std::size_t prefix = 0;
        if (auto it = obj.find("prefixItems"); it != obj.end() && it->value().is_array())
          prefix = it->value().get_array().size();
        add(KItems{OW_TRY(need_schema()), prefix});
      } else if (key == "contains") {
        KContains contains{OW_TRY(need_schema()), 1, std::nullopt};
        if (auto it = obj.find("minContains"); it != obj.end())
          if (auto n = as_non_negative_integer(it->value())) contains.min = *n;
        if (auto it = obj.find("maxContains"); it != obj.end())
          if (auto n = as_non_negative_integer(it->value())) contains.max = *n;
        add(std::move(contains));
      } else if (key == "allOf") {
        add(KAllOf{OW_TRY(schema_array(at, key, value, depth))});
      } else if (key == "anyOf") {
        add(KAnyOf{OW_TRY(schema_array(at, key, value, depth))});
      } else if (key == "oneOf") {
        add(KOneOf{OW_TRY(schema_array(at, key, value, depth))});
      } else if (key == "not") {
        add(KNot{OW_TRY(need_schema())});
      } else if (key == "if") {
        KIf conditional{OW_TRY(need_schema()), std::nullopt, std::nullopt};
        if (auto it = obj.find("then"); it != obj.end() && is_schema_value(it->value()))
          conditional.then_schema = OW_TRY(child(at, "/then", depth));
        if (auto it = obj.find("else"); it != obj.end() && is_schema_value(it->value()))
          conditional.else_schema = OW_TRY(child(at, "/else", depth));
        add(std::move(conditional));
      } else if (key == "then" || key == "else" || key == "contentSchema") {
        OW_TRY(need_schema());  // checked even without "if"; applied by "if"
      } else if (key == "$defs") {
        OW_TRY(schema_map(at, key, value, depth));
      } else if (key == "$ref" || key == "$dynamicRef") {
        // "$dynamicRef" resolves statically, like "$ref".
        if (!value.is_string()) return fail(std::string(key) + " must be a string", loc);
        pending_.push_back(PendingRef{id, node.keywords.size(), std::string(value.get_string()), base_for(at), loc});
        add(KRef{Child{0, seg}});
      } else if (key == "unevaluatedProperties") {
        trailing.push_back(Keyword{std::string(key), KUnevaluatedProperties{OW_TRY(need_schema())}});
      } else if (key == "unevaluatedItems") {
        trailing.push_back(Keyword{std::string(key), KUnevaluatedItems{OW_TRY(need_schema())}});
      } else if (key == "$id" || key == "$schema" || key == "$comment" || key == "title" || key == "description" ||
                 key == "format" || key == "contentEncoding" || key == "contentMediaType") {
        if (!value.is_string()) return fail(std::string(key) + " must be a string", loc);
      } else if (key == "deprecated" || key == "readOnly" || key == "writeOnly") {
        if (!value.is_bool()) return fail(std::string(key) + " must be a boolean", loc);
      } else if (key == "examples") {
        if (!value.is_array()) return fail("examples must be an array", loc);
      } else if (key == "$vocabulary") {
        if (!value.is_object()) return fail("$vocabulary must be an object", loc);
      }
      // "default" and unknown keywords are annotations: nothing to check or apply.
    }
    if (!trailing.empty()) {
      node.tracks_evaluated = true;
      for (auto& k : trailing) node.keywords.push_back(std::move(k));
    }
    return node;
  }

  std::expected<NodeId, SchemaError> resolve(const PendingRef& ref) {
    std::string uri = resolve_uri_reference(ref.base, ref.reference);
    auto [without, raw_fragment] = split_uri_fragment(uri);
    std::string resource_uri(without);
    std::string fragment = percent_decode(raw_fragment);
    auto unresolved = [&](std::string why) {
      return fail("cannot resolve reference \"" + ref.reference + "\": " + why, ref.keyword_location);
    };
    auto resource = resources_.find(resource_uri);
    if (resource == resources_.end()) {
      json::value document;
      if (!options_.retrieve || !options_.retrieve(resource_uri, document))
        return unresolved("no schema is known under " + resource_uri);
      std::size_t doc = docs_.size();
      docs_.push_back(std::move(document));
      resources_.emplace(resource_uri, Location{doc, ""});
      OW_TRY(index(doc, docs_[doc], "", resource_uri, 0));
      resource = resources_.find(resource_uri);
    }
    Location target = resource->second;
    if (!fragment.empty() && fragment.front() == '/') {
      target.pointer += fragment;
    } else if (!fragment.empty()) {
      auto anchor = anchors_.find(resource_uri + "#" + fragment);
      if (anchor == anchors_.end()) return unresolved("no anchor \"" + fragment + "\"");
      target = anchor->second;
    }
    std::error_code ec;
    const json::value* v = docs_[target.doc].find_pointer(target.pointer, ec);
    if (!v) return unresolved("the location does not exist");
    if (!is_schema_value(*v)) return unresolved("the location is not a schema");
    return node_for(target, 0);
  }

  const CompileOptions& options_;
  std::deque<json::value> docs_;
  std::map<std::string, Location> resources_;
  std::map<std::string, Location> anchors_;
  std::map<Location, std::string> bases_;
  std::map<Location, NodeId> node_ids_;
  std::vector<PendingRef> pending_;
  CompiledSchema out_;
};

}  // namespace

std::expected<CompiledSchema, SchemaError> compile_schema(const boost::json::value& schema,
                                                          const CompileOptions& options) {
  return Compiler(options).run(schema);
}

}  // namespace detail
}  // namespace ow::json_schema
