#include "base/try.hpp"
#include "extensions/plugin_http_declaration.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>
#include <string_view>

#include <boost/json.hpp>

#include "core/catalog/plugin_event.hpp"

namespace ow::extensions {
// Named rather than anonymous so the helpers stay apart from other files of a unity build.
namespace http_declaration {

namespace json = boost::json;
using DeclError = PluginHttpDeclarationErrorV1;
using DeclKind = PluginHttpDeclarationErrorV1::Kind;

constexpr std::string_view kComponentPrefix = "#/components/schemas/";

std::unexpected<DeclError> invalid(std::uint64_t at, std::string_view reason) {
  DeclError e;
  e.kind = DeclKind::InvalidDeclaration;
  e.location = at;
  e.reason = reason;
  return std::unexpected(std::move(e));
}

std::unexpected<DeclError> too_large(std::uint64_t at) {
  DeclError e;
  e.kind = DeclKind::DeclarationTooLarge;
  e.location = at;
  return std::unexpected(std::move(e));
}

// Compact bytes of `v`, or nothing once it passes `limit`.
bool fits_compact(const json::value& v, std::size_t limit) {
  try {
    return json::serialize(v).size() <= limit;
  } catch (...) {
    return false;
  }
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool name_char(char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

bool is_identifier(std::string_view s) {
  if (s.empty() || s.size() > kPluginHttpNameMaxBytes || !ascii_alnum(s.front())) return false;
  return std::all_of(s.begin(), s.end(), name_char);
}

bool is_component_name(std::string_view s) {
  return !s.empty() && s.size() <= kPluginHttpNameMaxBytes && std::all_of(s.begin(), s.end(), name_char);
}

// Byte limit, non-empty once trimmed, no C0, DEL or C1 controls. Invalid UTF-8 is refused too.
bool is_metadata_text(std::string_view s, std::size_t limit) {
  if (s.size() > limit) return false;
  bool visible = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    // Unicode white space that trimming removes.
    const bool space = cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (!space) visible = true;
    i += n;
  }
  return visible;
}

bool media_char(char c) {
  return ascii_alnum(c) || c == '!' || c == '#' || c == '$' || c == '&' || c == '^' || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

std::optional<std::string> lowered_media_type(std::string_view s) {
  if (s.empty() || s.size() > kPluginHttpNameMaxBytes) return std::nullopt;
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == s.size()) return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != slash && !media_char(s[i])) return std::nullopt;
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decimal text as an unsigned 16-bit parse reads it, in 200..599.
std::optional<std::uint16_t> status_key(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint16_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v < 200 || v > 599) return std::nullopt;
  return v;
}

// Every "$ref" of a component schema, whole.
std::expected<void, std::string_view> collect_schema_references(const json::value& v, std::set<std::string>& out) {
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (auto r = collect_schema_references(e, out); !r) return r;
  } else if (const auto* o = v.if_object()) {
    for (const auto& [k, m] : *o) {
      if (k == "$dynamicRef") return std::unexpected("dynamic schema references are unsupported");
      if (k == "$ref") {
        const auto* s = m.if_string();
        if (!s) return std::unexpected("schema reference must be a string");
        const std::string_view ref = *s;
        if (!ref.starts_with(kComponentPrefix) || ref.ends_with('/'))
          return std::unexpected("only local component schema references are supported");
        out.emplace(ref);
      }
      if (auto r = collect_schema_references(m, out); !r) return r;
    }
  }
  return {};
}

// "#/components/schemas/X" becomes "#/$defs/X" at any depth.
std::expected<json::value, std::string_view> rewrite_references(const json::value& v) {
  if (const auto* a = v.if_array()) {
    json::array out;
    out.reserve(a->size());
    for (const auto& e : *a) {
      auto r = rewrite_references(e);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (const auto* o = v.if_object()) {
    json::object out;
    out.reserve(o->size());
    for (const auto& [k, m] : *o) {
      if (k == "$ref") {
        const auto* s = m.if_string();
        if (!s) return std::unexpected("schema ref is invalid");
        const std::string_view ref = *s;
        if (!ref.starts_with(kComponentPrefix)) return std::unexpected("schema ref is not local");
        out[k] = "#/$defs/" + std::string(ref.substr(kComponentPrefix.size()));
        continue;
      }
      auto r = rewrite_references(m);
      if (!r) return r;
      out[k] = std::move(*r);
    }
    return out;
  }
  return v;
}

class Compiler {
 public:
  std::expected<PluginHttpGenerationV1, DeclError> run(std::string_view payload);

 private:
  std::expected<void, DeclError> components(const json::object& doc);
  std::expected<PluginHttpOperationV1, DeclError> operation(std::uint64_t at, const json::value& v);
  std::expected<std::shared_ptr<const CompiledPluginSchemaV1>, DeclError> compile_schema(std::uint64_t at,
                                                                                     std::string_view name,
                                                                                     const json::value& schema);
  std::expected<PluginHttpInputV1, DeclError> input(std::uint64_t at, std::string_view name, const json::value& schema,
                                                bool measured);

  json::object components_;
  std::optional<json::object> rewritten_defs_;
  std::set<std::string> operation_ids_;
};

std::expected<void, DeclError> Compiler::components(const json::object& doc) {
  if (const auto* c = doc.if_contains("components")) {
    const auto* co = c->if_object();
    if (!co) return invalid(0, "components must be an object");
    for (const auto& [k, m] : *co)
      if (k != "schemas") return invalid(0, "only components.schemas is supported");
    if (const auto* s = co->if_contains("schemas")) {
      if (!s->is_object()) return invalid(0, "components.schemas must be an object");
      components_ = s->get_object();
    }
  }
  if (!fits_compact(components_, kPluginHttpSchemaMaxBytes)) return too_large(0);
  std::set<std::string> refs;
  for (const auto& [k, m] : components_) {
    if (!is_component_name(k)) return invalid(0, "component name is invalid");
    if (!m.is_object()) return invalid(0, "component schema must be an object");
    if (auto r = collect_schema_references(m, refs); !r) return invalid(0, r.error());
  }
  for (const auto& ref : refs)
    if (!components_.contains(std::string_view(ref).substr(kComponentPrefix.size())))
      return invalid(0, "component reference does not resolve");

  std::set<std::string, std::less<>> finished, on_path;
  std::function<bool(std::string_view)> cyclic = [&](std::string_view name) {
    if (finished.contains(name)) return false;
    if (on_path.contains(name)) return true;
    on_path.emplace(name);
    std::set<std::string> own;
    (void)collect_schema_references(components_.at(name), own);
    for (const auto& ref : own) {
      const auto rest = std::string_view(ref).substr(kComponentPrefix.size());
      if (components_.contains(rest) && cyclic(rest)) return true;
    }
    on_path.erase(on_path.find(name));
    finished.emplace(name);
    return false;
  };
  for (const auto& [k, m] : components_)
    if (cyclic(k)) return invalid(0, "recursive component references are unsupported");
  return {};
}

std::expected<std::shared_ptr<const CompiledPluginSchemaV1>, DeclError> Compiler::compile_schema(
    std::uint64_t at, std::string_view name, const json::value& schema) {
  auto rewritten = rewrite_references(schema);
  if (!rewritten) return invalid(at, rewritten.error());
  if (!rewritten_defs_) {
    json::object defs;
    for (const auto& [k, m] : components_) {
      auto r = rewrite_references(m);
      if (!r) return invalid(at, r.error());
      defs[k] = std::move(*r);
    }
    rewritten_defs_ = std::move(defs);
  }
  json::object wrapper;
  wrapper["$defs"] = *rewritten_defs_;
  wrapper["allOf"] = json::array{std::move(*rewritten)};
  auto compiled = compile_plugin_schema_v1(wrapper);
  if (!compiled) {
    DeclError e;
    e.kind = DeclKind::InvalidOperationSchema;
    e.location = at;
    e.schema_name = name;
    e.schema_error = std::move(compiled.error());
    return std::unexpected(std::move(e));
  }
  return std::make_shared<const CompiledPluginSchemaV1>(std::move(*compiled));
}

std::expected<PluginHttpInputV1, DeclError> Compiler::input(std::uint64_t at, std::string_view name,
                                                        const json::value& schema, bool measured) {
  if (measured) {
    if (!schema.is_object()) return invalid(at, "request schema must be an object");
    if (!fits_compact(schema, kPluginHttpSchemaMaxBytes)) return too_large(at);
  }
  auto compiled = OW_TRY(compile_schema(at, name, schema));
  return PluginHttpInputV1{schema, std::move(compiled)};
}

constexpr std::string_view kOperationMembers[] = {"method",  "path",        "callback", "operationId", "summary",
                                                  "description", "tags", "request",  "responses",   "stream"};
constexpr std::string_view kRequiredString = "required string field is missing or invalid";
constexpr std::string_view kIdentifierReason =
    "identifier must be bounded and use letters, digits, dot, underscore, or hyphen";
constexpr std::string_view kMetadataReason = "text metadata is empty, too long, or contains controls";

std::expected<PluginHttpOperationV1, DeclError> Compiler::operation(std::uint64_t at, const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return invalid(at, "operation must be an object");
  if (!fits_compact(v, kPluginHttpOperationMaxBytes)) return too_large(at);
  for (const auto& [k, m] : *o)
    if (std::find(std::begin(kOperationMembers), std::end(kOperationMembers), std::string_view(k)) ==
        std::end(kOperationMembers))
      return invalid(at, "unknown operation field");
  const auto str = [&](std::string_view key) -> const json::string* {
    const auto* m = o->if_contains(key);
    return m ? m->if_string() : nullptr;
  };

  PluginHttpOperationV1 op;
  const auto* method = str("method");
  if (!method) return invalid(at, kRequiredString);
  const auto parsed = parse_plugin_http_method(*method);
  if (!parsed) return invalid(at, "unsupported method");
  op.method = *parsed;

  const auto* path = str("path");
  if (!path) return invalid(at, kRequiredString);
  if (path->size() > kPluginHttpPathMaxBytes || !core::validate_plugin_http_source_path(*path))
    return invalid(at, "path must be safe and plugin-local");
  op.path = *path;
  {
    std::string_view rest = std::string_view(op.path).substr(1);
    std::set<std::string, std::less<>> params;
    while (true) {
      const auto slash = rest.find('/');
      const auto seg = rest.substr(0, slash);
      if (seg.empty()) return invalid(at, "empty path segments are not allowed");
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        const auto name = seg.substr(1, seg.size() - 2);
        const bool ok = !name.empty() && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') ||
                                          name[0] == '_') &&
                        std::all_of(name.begin(), name.end(), [](char c) { return ascii_alnum(c) || c == '_'; });
        if (!ok || !params.emplace(name).second) return invalid(at, "path parameter is invalid or repeated");
        op.segments.push_back({true, std::string(name)});
      } else {
        if (seg.find_first_of("{}") != std::string_view::npos)
          return invalid(at, "path parameters must occupy a complete path segment");
        op.segments.push_back({false, std::string(seg)});
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (op.path == "/openapi.json") return invalid(at, "the OpenAPI path is reserved");
  }

  const auto* callback = str("callback");
  if (!callback || !is_identifier(*callback)) return invalid(at, kIdentifierReason);
  op.callback = *callback;
  const auto* id = str("operationId");
  if (!id || !is_identifier(*id)) return invalid(at, kIdentifierReason);
  op.operation_id = *id;
  if (!operation_ids_.emplace(op.operation_id).second) {
    DeclError e;
    e.kind = DeclKind::DuplicateOperationId;
    e.location = at;
    e.text = op.operation_id;
    return std::unexpected(std::move(e));
  }

  const auto* summary = str("summary");
  if (!summary) return invalid(at, kRequiredString);
  if (!is_metadata_text(*summary, kPluginHttpSummaryMaxBytes)) return invalid(at, kMetadataReason);
  op.summary = *summary;
  if (const auto* d = o->if_contains("description")) {
    if (!d->is_string()) return invalid(at, "description must be a string");
    if (!is_metadata_text(d->get_string(), kPluginHttpDescriptionMaxBytes)) return invalid(at, kMetadataReason);
    op.description = std::string(d->get_string());
  }
  if (const auto* t = o->if_contains("tags")) {
    const auto* tags = t->if_array();
    if (!tags) return invalid(at, "tags must be an array");
    if (tags->size() > kPluginHttpMaxTags) return invalid(at, "too many operation tags");
    for (const auto& tag : *tags) {
      if (!tag.is_string()) return invalid(at, "tag must be a string");
      if (!is_metadata_text(tag.get_string(), kPluginHttpTagMaxBytes)) return invalid(at, kMetadataReason);
      std::string text(tag.get_string());
      if (std::find(op.tags.begin(), op.tags.end(), text) != op.tags.end())
        return invalid(at, "duplicate operation tag");
      op.tags.push_back(std::move(text));
    }
  }

  const auto* rv = o->if_contains("request");
  const auto* request = rv ? rv->if_object() : nullptr;
  if (!request) return invalid(at, "request must be an object");
  for (const auto& [k, m] : *request)
    if (k != "path" && k != "query" && k != "headers" && k != "body") return invalid(at, "unknown request field");
  for (const std::string_view name : {"path", "query", "headers"}) {
    const auto* s = request->if_contains(name);
    if (!s) return invalid(at, "path, query, and headers schemas are required");
    auto in = OW_TRY(input(at, name, *s, true));
    (name == "path" ? op.path_input : name == "query" ? op.query_input : op.headers_input) = std::move(in);
  }
  if (const auto* b = request->if_contains("body")) {
    auto in = OW_TRY(input(at, "body", *b, true));
    op.body_input = std::move(in);
  }

  std::set<std::string, std::less<>> params;
  for (const auto& s : op.segments)
    if (s.parameter) params.insert(s.text);
  if (!params.empty()) {
    const auto* props = op.path_input.schema.get_object().if_contains("properties");
    if (props && props->is_object()) {
      std::set<std::string, std::less<>> names;
      for (const auto& [k, m] : props->get_object()) names.emplace(k);
      if (names != params) return invalid(at, "path schema properties must exactly match path parameters");
    }
  }

  if (const auto* sv = o->if_contains("stream")) {
    const auto* stream = sv->if_object();
    if (!stream) return invalid(at, "stream must be an object");
    const auto* tv = stream->if_contains("type");
    const auto* type = tv ? tv->if_string() : nullptr;
    constexpr std::string_view kTypeReason = "stream type must be finite or persistent";
    if (!type) return invalid(at, kTypeReason);
    if (*type == "finite") {
      if (stream->size() != 1) return invalid(at, kTypeReason);
    } else if (*type == "persistent") {
      for (const auto& [k, m] : *stream)
        if (k != "type" && k != "mediaType" && k != "events") return invalid(at, "unknown persistent stream field");
      const auto* mv = stream->if_contains("mediaType");
      if (!mv || !mv->is_string()) return invalid(at, "persistent stream requires mediaType");
      if (mv->get_string() != "text/event-stream") return invalid(at, "persistent streams require text/event-stream");
      const auto* ev = stream->if_contains("events");
      const auto* events = ev ? ev->if_array() : nullptr;
      if (!events || events->empty() || events->size() > kPluginHttpMaxStreamEvents)
        return invalid(at, "persistent stream requires bounded event variants");
      std::set<std::string, std::less<>> names;
      for (const auto& e : *events) {
        const auto* eo = e.if_object();
        if (!eo) return invalid(at, "stream event must be an object");
        if (eo->size() != 2 || !eo->contains("name") || !eo->contains("schema"))
          return invalid(at, "stream event must declare name and schema");
        const auto* name = eo->at("name").if_string();
        if (!name) return invalid(at, "stream event name is required");
        if (!is_identifier(*name)) return invalid(at, kIdentifierReason);
        if (!names.emplace(*name).second) return invalid(at, "stream event names must be unique");
        OW_TRY(compile_schema(at, "stream event", eo->at("schema")));
        op.stream_events.push_back({std::string(*name), eo->at("schema")});
      }
      std::sort(op.stream_events.begin(), op.stream_events.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
      op.stream_media_type = "text/event-stream";
    } else {
      return invalid(at, kTypeReason);
    }
  }

  if (const auto* resv = o->if_contains("responses")) {
    const auto* responses = resv->if_object();
    if (!responses) return invalid(at, "responses must be an object");
    if (responses->size() > kPluginHttpMaxStatusKeys) return invalid(at, "too many response status variants");
    for (const auto& [key, mv] : *responses) {
      const auto status = status_key(key);
      if (!status) return invalid(at, "response status must be a concrete 2xx\u20135xx status");
      const auto* media = mv.if_object();
      if (!media) return invalid(at, "response media map must be an object");
      if (media->empty() || media->size() > kPluginHttpMaxMediaVariants)
        return invalid(at, "response must declare bounded media variants");
      for (const auto& [type, variant] : *media) {
        const auto* vo = variant.if_object();
        if (!vo || !vo->contains("schema")) return invalid(at, "response media variant requires a schema");
        auto lowered = lowered_media_type(type);
        if (!lowered) return invalid(at, "media type is invalid or unsupported");
        const auto& schema = vo->at("schema");
        if (!schema.is_object()) return invalid(at, "response schema must be an object");
        auto compiled = OW_TRY(compile_schema(at, "response", schema));
        op.responses.push_back({*status, std::move(*lowered), schema, std::move(compiled)});
      }
    }
    std::stable_sort(op.responses.begin(), op.responses.end(), [](const auto& a, const auto& b) {
      return a.status != b.status ? a.status < b.status : a.media_type < b.media_type;
    });
  }
  if (!op.stream_media_type) {
    if (op.responses.empty()) return invalid(at, "finite operation requires at least one response");
  } else if (std::none_of(op.responses.begin(), op.responses.end(),
                          [&](const auto& r) { return r.media_type == *op.stream_media_type; })) {
    return invalid(at, "persistent stream requires a response with its declared media type");
  }
  return op;
}

bool conflicts(const PluginHttpOperationV1& a, const PluginHttpOperationV1& b) {
  if (a.method != b.method || a.segments.size() != b.segments.size()) return false;
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    const auto& x = a.segments[i];
    const auto& y = b.segments[i];
    if (!x.parameter && !y.parameter && x.text != y.text) return false;
  }
  return true;
}

std::expected<PluginHttpGenerationV1, DeclError> Compiler::run(std::string_view payload) {
  if (payload.size() > kPluginHttpDeclarationMaxBytes) return too_large(0);
  json::value doc;
  {
    boost::system::error_code ec;
    doc = json::parse(payload, ec);
    if (ec) return invalid(0, "payload is not valid JSON");
  }
  const auto* root = doc.if_object();
  if (!root) return std::unexpected(DeclError{});
  for (const auto& [k, m] : *root)
    if (k != "components" && k != "operations") return invalid(0, "unknown document field");
  OW_TRY(components(*root));

  const auto* ov = root->if_contains("operations");
  const auto* operations = ov ? ov->if_array() : nullptr;
  if (!operations) return invalid(0, "operations must be an array");
  if (operations->size() > kPluginHttpMaxOperations) {
    DeclError e;
    e.kind = DeclKind::TooManyOperations;
    return std::unexpected(std::move(e));
  }
  PluginHttpGenerationV1 gen;
  for (std::size_t i = 0; i < operations->size(); ++i) {
    auto op = OW_TRY(operation(i, (*operations)[i]));
    for (const auto& earlier : gen.operations)
      if (conflicts(earlier, op)) {
        DeclError e;
        e.kind = DeclKind::RouteConflict;
        e.location = i;
        e.method = op.method;
        e.text = op.path;
        return std::unexpected(std::move(e));
      }
    gen.operations.push_back(std::move(op));
  }
  std::sort(gen.operations.begin(), gen.operations.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    if (a.method != b.method) return a.method < b.method;
    return a.operation_id < b.operation_id;
  });
  gen.component_schemas = std::move(components_);
  return gen;
}

}  // namespace http_declaration

std::optional<PluginHttpMethodV1> parse_plugin_http_method(std::string_view text) {
  using M = PluginHttpMethodV1;
  if (text == "GET") return M::GET;
  if (text == "POST") return M::POST;
  if (text == "PUT") return M::PUT;
  if (text == "PATCH") return M::PATCH;
  if (text == "DELETE") return M::DELETE;
  return std::nullopt;
}

std::string_view plugin_http_method_name(PluginHttpMethodV1 m) {
  constexpr std::string_view names[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return names[static_cast<std::size_t>(m)];
}

std::string_view plugin_http_method_openapi_key(PluginHttpMethodV1 m) {
  constexpr std::string_view keys[] = {"get", "post", "put", "patch", "delete"};
  return keys[static_cast<std::size_t>(m)];
}

std::string PluginHttpDeclarationErrorV1::display() const {
  const auto at = std::to_string(location);
  switch (kind) {
    case Kind::PayloadNotObject: return "HTTP declaration payload must be an object";
    case Kind::TooManyOperations:
      return "HTTP declaration contains more than " + std::to_string(kPluginHttpMaxOperations) + " operations";
    case Kind::InvalidDeclaration: return "HTTP declaration " + at + " is invalid: " + reason;
    case Kind::InvalidOperationSchema:
      return "HTTP declaration " + at + " schema " + schema_name +
             " is invalid: " + (schema_error ? schema_error->display() : std::string());
    case Kind::RouteConflict:
      return "HTTP declaration " + at + " conflicts with method/path " + std::string(plugin_http_method_name(method)) +
             " " + text;
    case Kind::DuplicateOperationId: return "HTTP operation identifier " + text + " is duplicated";
    case Kind::DeclarationTooLarge: return "HTTP declaration " + at + " exceeds its size limit";
  }
  return {};
}

std::optional<PluginConfigValidationErrorV1> PluginHttpInputV1::validate(const boost::json::value& value) const {
  if (auto r = validate_plugin_config_v1(*compiled, value); !r) return std::move(r.error());
  return std::nullopt;
}

std::optional<PluginConfigValidationErrorV1> PluginHttpResponseV1::validate(const boost::json::value& value) const {
  if (auto r = validate_plugin_config_v1(*compiled, value); !r) return std::move(r.error());
  return std::nullopt;
}

std::optional<boost::json::object> PluginHttpOperationV1::match_path(std::string_view request_path) const {
  if (!request_path.starts_with('/')) return std::nullopt;
  std::string_view rest = request_path.substr(1);
  boost::json::object params;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto slash = rest.find('/');
    const bool last = i + 1 == segments.size();
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    const auto piece = rest.substr(0, slash);
    const auto& seg = segments[i];
    if (seg.parameter) {
      if (piece.empty()) return std::nullopt;
      params[seg.text] = piece;
    } else if (piece != seg.text) {
      return std::nullopt;
    }
    if (!last) rest.remove_prefix(slash + 1);
  }
  return params;
}

boost::json::object PluginHttpOperationV1::openapi_value() const {
  namespace json = boost::json;
  json::object out;
  out["operationId"] = operation_id;
  out["summary"] = summary;
  json::array tag_list;
  for (const auto& t : tags) tag_list.emplace_back(t);
  out["tags"] = std::move(tag_list);
  json::array parameters;
  for (const auto& s : segments)
    if (s.parameter)
      parameters.push_back(json::object{
          {"name", s.text}, {"in", "path"}, {"required", true}, {"schema", json::object{{"type", "string"}}}});
  out["parameters"] = std::move(parameters);
  json::object resp;
  for (const auto& r : responses) {
    auto& entry = resp[std::to_string(r.status)];
    if (!entry.is_object()) entry = json::object{{"description", "Plugin response"}, {"content", json::object{}}};
    entry.as_object()["content"].as_object()[r.media_type] = json::object{{"schema", r.schema}};
  }
  if (stream_media_type) {
    for (auto& [status, entry] : resp) {
      auto& content = entry.as_object()["content"].as_object();
      for (auto& [type, v] : content)
        if (type == *stream_media_type) v = json::object{};
    }
  }
  out["responses"] = std::move(resp);
  if (description) out["description"] = *description;
  if (body_input)
    out["requestBody"] = json::object{
        {"required", true}, {"content", json::object{{"application/json", json::object{{"schema", body_input->schema}}}}}};
  if (stream_media_type) {
    json::array events;
    for (const auto& e : stream_events) events.push_back(json::object{{"name", e.name}, {"schema", e.schema}});
    out["x-ostrawind-sse-events"] = std::move(events);
  }
  return out;
}

std::optional<PluginHttpGenerationV1::Resolved> PluginHttpGenerationV1::resolve(PluginHttpMethodV1 method,
                                                                                std::string_view request_path) const {
  for (const auto& op : operations) {
    if (op.method != method) continue;
    if (auto params = op.match_path(request_path)) return Resolved{&op, std::move(*params)};
  }
  return std::nullopt;
}

const PluginHttpOperationV1* PluginHttpGenerationV1::find(PluginHttpMethodV1 method,
                                                          std::string_view template_path) const {
  for (const auto& op : operations)
    if (op.method == method && op.path == template_path) return &op;
  return nullptr;
}

boost::json::object PluginHttpGenerationV1::openapi_paths() const {
  boost::json::object out;
  for (const auto& op : operations) {
    auto& entry = out[op.path];
    if (!entry.is_object()) entry = boost::json::object{};
    entry.as_object()[plugin_http_method_openapi_key(op.method)] = op.openapi_value();
  }
  return out;
}

std::expected<PluginHttpGenerationV1, PluginHttpDeclarationErrorV1> compile_plugin_http_v1(std::string_view payload) {
  return http_declaration::Compiler{}.run(payload);
}

}  // namespace ow::extensions
