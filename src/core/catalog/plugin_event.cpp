#include "core/catalog/plugin_event.hpp"

#include <algorithm>
#include <charconv>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "base/try.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

namespace json = boost::json;

std::string_view display(SurfaceProtocolError e) {
  switch (e) {
    case SurfaceProtocolError::InvalidSurfaceId: return "invalid surface_id";
    case SurfaceProtocolError::InvalidCanonicalRevision: return "invalid canonical surface revision";
    case SurfaceProtocolError::RevisionOverflow: return "surface revision overflow";
    case SurfaceProtocolError::RequestTooLarge: return "surface request exceeds 16 KiB";
    case SurfaceProtocolError::EventFrameTooLarge: return "plugin event frame exceeds 16 KiB";
    case SurfaceProtocolError::UnsafeSourcePath: return "surface source path is not a safe plugin-local HTTP path";
    case SurfaceProtocolError::SerializationFailed: return "surface JSON could not be serialized";
    case SurfaceProtocolError::UnknownEventNotPublishable: return "unknown plugin events cannot be published";
  }
  return {};
}

std::expected<SurfaceId, SurfaceProtocolError> SurfaceId::make(std::string_view text) {
  std::string s(text);
  auto ok = !s.empty() && s.size() <= 64 && s.front() >= 'a' && s.front() <= 'z' &&
            std::all_of(s.begin(), s.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            });
  if (!ok) return std::unexpected(SurfaceProtocolError::InvalidSurfaceId);
  return SurfaceId(std::move(s));
}

std::expected<SurfaceRevision, SurfaceProtocolError> SurfaceRevision::parse(std::string_view text) {
  if (text == "0") return SurfaceRevision{0};
  if (text.empty() || text.front() == '0' ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(SurfaceProtocolError::InvalidCanonicalRevision);
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size())
    return std::unexpected(SurfaceProtocolError::InvalidCanonicalRevision);
  return SurfaceRevision{value};
}

std::expected<void, SurfaceProtocolError> validate_plugin_http_source_path(std::string_view path) {
  auto unsafe = [&] {
    if (path.empty() || path.front() != '/' || path.size() > 1024) return true;
    if (path.find_first_of("?#\\%") != std::string_view::npos) return true;
    if (path.find("//") != std::string_view::npos) return true;
    std::size_t start = 0;
    while (start <= path.size()) {
      auto slash = path.find('/', start);
      auto seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (seg == "." || seg == "..") return true;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    for (std::size_t i = 0; i < path.size();)
      if (is_control_code_point(next_code_point(path, i))) return true;
    return false;
  };
  if (unsafe()) return std::unexpected(SurfaceProtocolError::UnsafeSourcePath);
  return {};
}

std::expected<void, SurfaceProtocolError> SurfaceSourceV1::validate() const {
  return validate_plugin_http_source_path(std::get<PluginHttp>(v).path);
}

std::expected<std::size_t, SurfaceProtocolError> validate_request_size(const PublishSurfaceRequestV1& request) {
  auto text = rl::try_to_json(request);
  if (!text) return std::unexpected(SurfaceProtocolError::SerializationFailed);
  if (text->size() > kSurfaceFrameLimit) return std::unexpected(SurfaceProtocolError::RequestTooLarge);
  return text->size();
}

std::expected<void, SurfaceProtocolError> PublishSurfaceRequestV1::validate() const {
  OW_TRY(validate_request_size(*this));
  return source.validate();
}

std::expected<void, SurfaceProtocolError> PluginEvent::validate_for_publication() const {
  const auto* known = std::get_if<Known>(&v);
  if (!known) return std::unexpected(SurfaceProtocolError::UnknownEventNotPublishable);
  const auto& event = std::get<SurfaceEventV1>(known->event.v);
  if (auto ok = event.source.validate(); !ok) return ok;
  auto text = rl::try_to_json(*this);
  if (!text) return std::unexpected(SurfaceProtocolError::SerializationFailed);
  if (text->size() > kSurfaceFrameLimit) return std::unexpected(SurfaceProtocolError::EventFrameTooLarge);
  return {};
}

namespace {

constexpr std::string_view kTooLarge = "plugin event exceeds bounded receive size";

rl::ReadError read_error(std::string message) { return rl::ReadError{rl::ReadError::Class::data, std::move(message), {}}; }

const json::string* string_member(const json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  const auto* m = o->if_contains(key);
  return m ? m->if_string() : nullptr;
}

// The header pre-read: string members `version` and `type`, each once, taken verbatim.
std::optional<rl::ReadError> pre_read_header(rl::JsonNode root) {
  if (root.kind() != rl::NodeKind::object) return read_error("invalid type: " + rl::describe_found(root) + ", expected struct PluginEventHeader");
  for (std::string_view key : {"version", "type"}) {
    int seen = 0;
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (root.key(i) != key) continue;
      if (++seen > 1) return read_error("duplicate field `" + std::string(key) + "`");
      rl::JsonNode value = root.value(i);
      if (value.kind() != rl::NodeKind::string)
        return read_error("invalid type: " + rl::describe_found(value) + ", expected a borrowed string");
      if (value.source_text().find('\\') != std::string_view::npos)
        return read_error("invalid type: string " + std::string(value.source_text()) + ", expected a borrowed string");
    }
    if (!seen) return read_error("missing field `" + std::string(key) + "`");
  }
  return std::nullopt;
}

}  // namespace

std::expected<PluginEvent, rl::ReadError> parse_plugin_event_json(std::string_view bytes) {
  if (!rl::is_valid_utf8(bytes)) return std::unexpected(read_error("invalid UTF-8"));
  auto tree = rl::parse_json_text(bytes);
  if (!tree) {
    return std::unexpected(rl::ReadError{
        tree.error().cls == rl::JsonSyntaxError::Class::eof ? rl::ReadError::Class::eof : rl::ReadError::Class::syntax,
        tree.error().message, tree.error().pos});
  }
  if (auto e = pre_read_header(tree->root())) return std::unexpected(*e);
  if (bytes.size() > kSurfaceFrameLimit) return std::unexpected(read_error(std::string(kTooLarge)));
  return parse_plugin_event_value(rl::dom_from_node(tree->root()), bytes.size());
}

std::expected<PluginEvent, rl::ReadError> parse_plugin_event_value(const json::value& value, std::size_t received_size) {
  const json::string* version = string_member(value, "version");
  if (!version) return std::unexpected(read_error("missing field `version`"));
  const json::string* type = string_member(value, "type");
  if (!type) return std::unexpected(read_error("missing field `type`"));
  if (*version != "v1") {
    if (received_size > kSurfaceFrameLimit) return std::unexpected(read_error(std::string(kTooLarge)));
    return PluginEvent{PluginEvent::Unknown{value}};
  }
  if (received_size > kSurfaceFrameLimit) return std::unexpected(read_error(std::string(kTooLarge)));
  if (*type != "surface_event") return PluginEvent{PluginEvent::Unknown{value}};
  json::value rest = value;
  rest.as_object().erase("version");
  auto event = rl::try_from_value<PluginEventV1>(rest);
  if (!event) return std::unexpected(read_error(event.error().message));
  if (auto ok = std::get<SurfaceEventV1>(event->v).source.validate(); !ok)
    return std::unexpected(read_error(std::string(display(ok.error()))));
  return PluginEvent{PluginEvent::Known{std::move(*event)}};
}

namespace {

void version_pass(json::value& schema) {
  auto* o = schema.if_object();
  if (!o) return;
  auto* props = o->if_contains("properties");
  if (props && props->is_object()) {
    auto* type = props->as_object().if_contains("type");
    if (type && type->is_object()) {
      auto* c = type->as_object().if_contains("const");
      if (c && c->is_string() && c->as_string() == "surface_event") {
        props->as_object()["version"] = json::object{{"type", "string"}, {"const", "v1"}};
        if (auto* req = o->if_contains("required"); req && req->is_array()) {
          auto& arr = req->as_array();
          if (std::find(arr.begin(), arr.end(), json::value("version")) == arr.end()) arr.emplace_back("version");
        }
        return;
      }
    }
  }
  for (auto key : {"oneOf", "anyOf", "allOf"})
    if (auto* list = o->if_contains(key); list && list->is_array())
      for (auto& element : list->as_array()) version_pass(element);
}

}  // namespace

json::value plugin_event_schema_body(rl::SchemaGen& g) {
  json::value surface = rl::ops_of<SurfaceEventV1>().schema(g);
  auto& so = surface.as_object();
  so["properties"].as_object()["type"] = json::object{{"type", "string"}, {"const", "surface_event"}};
  json::array required{"type"};
  for (auto& r : so["required"].as_array()) required.push_back(r);
  so["required"] = std::move(required);
  json::value v1 = json::object{{"oneOf", json::array{surface}}};
  version_pass(v1);
  json::value unknown = json::object{
      {"type", "object"},
      {"required", {"version", "type"}},
      {"properties", json::object{{"version", json::object{{"type", "string"}}}, {"type", json::object{{"type", "string"}}}}},
      {"additionalProperties", true},
      {"not", json::object{{"properties", json::object{{"version", json::object{{"const", "v1"}}},
                                                       {"type", json::object{{"const", "surface_event"}}}}},
                           {"required", {"version", "type"}}}}};
  json::object doc{{"description",
                    "Versioned metadata-only plugin output. Unknown event versions are preserved within bounded "
                    "receive limits."},
                   {"oneOf", json::array{v1, unknown}}};
  return doc;
}

json::value plugin_event_json_schema() {
  rl::SchemaGen g(rl::Dialect::json_schema);
  json::object doc = plugin_event_schema_body(g).as_object();
  json::object defs;
  for (const auto& [name, def] : g.definitions()) {
    json::value d = def;
    version_pass(d);
    defs[name] = std::move(d);
  }
  if (!defs.empty()) doc["$defs"] = std::move(defs);
  return doc;
}

}  // namespace ow::core
