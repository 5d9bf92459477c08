// Field tables and codecs of plugin names, paths, digests, surfaces and plugin events.
#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/catalog/plugin.hpp"
#include "core/catalog/plugin_event.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {
constexpr std::string_view kRevisionPattern =
    "^(0|[1-9][0-9]{0,18}|1[0-7][0-9]{18}|18[0-3][0-9]{17}|184[0-3][0-9]{16}|1844[0-5][0-9]{15}|18446[0-6][0-9]{14}|"
    "184467[0-3][0-9]{13}|1844674[0-3][0-9]{12}|184467440[0-6][0-9]{10}|1844674407[0-2][0-9]{9}|18446744073[0-6][0-9]{8}|"
    "1844674407370[0-8][0-9]{6}|18446744073709[0-4][0-9]{5}|184467440737095[0-4][0-9]{4}|1844674407370955[0][0-9]{3}|"
    "18446744073709551[0-5][0-9]{2}|184467440737095516[0][0-9]|1844674407370955161[0-5])$";
constexpr std::string_view kSurfaceIdPattern = "^[a-z][a-z0-9_-]{0,63}$";
constexpr std::string_view kGenerationPattern = "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$";
}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginNameV1>) {
  static const TextCodecOps ops({
      "PluginNameV1",
      [](const void* v) { return static_cast<const PluginNameV1*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto name = PluginNameV1::make(text);
        if (!name) return name.error().display();
        *static_cast<PluginNameV1*>(v) = std::move(*name);
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "A validated plugin identity name (TD A-011).\n\n"
                             "Accepts exactly ASCII `[a-z][a-z0-9-]*` with a byte length of 1 through\n"
                             "[`PLUGIN_NAME_MAX_BYTES`]. The charset excludes underscores so the\n"
                             "`plugin__<plugin>__<tool>` synthetic name grammar stays unambiguous.");
      },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginVirtualPathV1>) {
  static const TextCodecOps ops({
      "PluginVirtualPathV1",
      [](const void* v) { return static_cast<const PluginVirtualPathV1*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto p = PluginVirtualPathV1::make(text);
        if (!p) return p.error().display();
        *static_cast<PluginVirtualPathV1*>(v) = std::move(*p);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

OW_RL_DEFINE(PluginResourceKindV1,
  string_enum<PluginResourceKindV1>("PluginResourceKindV1",
    value(PluginResourceKindV1::skills, "skills"),
    value(PluginResourceKindV1::facets, "facets"),
    value(PluginResourceKindV1::subagents, "subagents"),
    value(PluginResourceKindV1::templates, "templates")))

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginPackageDigestV1>) {
  static const TextCodecOps ops({
      "PluginPackageDigestV1",
      [](const void* v) { return static_cast<const PluginPackageDigestV1*>(v)->to_hex_string(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto d = PluginPackageDigestV1::from_hex(text);
        if (!d) return d.error().display();
        *static_cast<PluginPackageDigestV1*>(v) = *d;
        return std::nullopt;
      },
      [](rl::SchemaGen& g) {
        constexpr std::string_view kDescription =
            "The SHA-256 framed package digest of a `.ow-plugin` package.\n\n"
            "Holds exactly 32 digest bytes. The textual form is exactly 64 lowercase\n"
            "hexadecimal characters; uppercase, wrong-length, and non-hex inputs are\nrejected on parse.";
        return string_schema({}, g.openapi() ? "^[0-9a-f]{64}$" : "", kDescription);
      },
  });
  return ops;
}

OW_RL_DEFINE(PluginOriginV1,
  record<PluginOriginV1>("PluginOriginV1",
    field<&PluginOriginV1::plugin_name>("plugin_name"),
    field<&PluginOriginV1::package_digest>("package_digest"),
    field<&PluginOriginV1::virtual_path>("virtual_path")))

// ---- surfaces ----------------------------------------------------------------------------------

const rl::TypeOps& ow_rl_ops(rl::tag_t<SurfaceId>) {
  static const TextCodecOps ops({
      "SurfaceId",
      [](const void* v) { return static_cast<const SurfaceId*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto id = SurfaceId::make(text);
        if (!id) return std::string(display(id.error()));
        *static_cast<SurfaceId*>(v) = std::move(*id);
        return std::nullopt;
      },
      [](rl::SchemaGen& g) -> json::value {
        if (g.openapi())
          return json::object{{"type", "string"},
                              {"description", "Stable identifier for one surface within a plugin's namespace."},
                              {"pattern", kSurfaceIdPattern}};
        return json::object{{"type", "string"}, {"pattern", kSurfaceIdPattern}, {"maxLength", 64}};
      },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<SurfaceGenerationId>) {
  static const TextCodecOps ops({
      "SurfaceGenerationId",
      [](const void* v) { return static_cast<const SurfaceGenerationId*>(v)->to_string(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto uuid = base::parse_uuid(text);
        if (!uuid) return uuid.error().display();
        // Only the canonical text of an RFC 4122 version 7 UUID.
        if (uuid->to_string() != text || uuid->version() != 7 || (uuid->bytes[8] & 0xc0) != 0x80)
          return std::string("surface generation must be an RFC UUID v7");
        *static_cast<SurfaceGenerationId*>(v) = SurfaceGenerationId{*uuid};
        return std::nullopt;
      },
      [](rl::SchemaGen&) -> json::value { return json::object{{"type", "string"}, {"pattern", kGenerationPattern}}; },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<SurfaceRevision>) {
  static const TextCodecOps ops({
      "SurfaceRevision",
      [](const void* v) { return std::to_string(static_cast<const SurfaceRevision*>(v)->value); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto r = SurfaceRevision::parse(text);
        if (!r) return std::string(display(r.error()));
        *static_cast<SurfaceRevision*>(v) = *r;
        return std::nullopt;
      },
      [](rl::SchemaGen&) -> json::value {
        return json::object{
            {"type", "string"},
            {"description", "Canonical decimal string for a nonnegative 64-bit surface revision (revision 1)."},
            {"pattern", kRevisionPattern},
            {"maxLength", 20}};
      },
  });
  return ops;
}

OW_RL_DEFINE(SurfaceSourceV1,
  tagged_union<&SurfaceSourceV1::v>("SurfaceSourceV1", deny_unknown_fields,
    doc("The only Surface V1 source supported today. The path is relative to the\n"
        "owning plugin's `/http` server base."),
    alt<0>("plugin_http", "PluginHttp", deny_unknown_fields,
      field<&SurfaceSourceV1::PluginHttp::path>("path"))))

OW_RL_DEFINE(SurfaceEventV1,
  record<SurfaceEventV1>("SurfaceEventV1", deny_unknown_fields,
    doc("Host-stamped metadata event. No HTML, signals, or patch data is permitted."),
    field<&SurfaceEventV1::plugin_name>("plugin_name"),
    field<&SurfaceEventV1::surface_id>("surface_id"),
    field<&SurfaceEventV1::generation>("generation"),
    field<&SurfaceEventV1::revision>("revision"),
    field<&SurfaceEventV1::source>("source")))

OW_RL_DEFINE(SurfaceSnapshotV1,
  record<SurfaceSnapshotV1>("SurfaceSnapshotV1",
    field<&SurfaceSnapshotV1::plugin_name>("plugin_name"),
    field<&SurfaceSnapshotV1::surface_id>("surface_id"),
    field<&SurfaceSnapshotV1::generation>("generation"),
    field<&SurfaceSnapshotV1::revision>("revision"),
    field<&SurfaceSnapshotV1::source>("source")))

OW_RL_DEFINE(PublishSurfaceRequestV1,
  record<PublishSurfaceRequestV1>("PublishSurfaceRequestV1", deny_unknown_fields,
    doc("Guest-facing metadata-only Surface publication request."),
    field<&PublishSurfaceRequestV1::surface_id>("surface_id"),
    field<&PublishSurfaceRequestV1::source>("source")))

OW_RL_DEFINE(SendSurfaceAcceptedV1,
  record<SendSurfaceAcceptedV1>("SendSurfaceAcceptedV1",
    field<&SendSurfaceAcceptedV1::plugin_name>("plugin_name"),
    field<&SendSurfaceAcceptedV1::surface_id>("surface_id"),
    field<&SendSurfaceAcceptedV1::generation>("generation"),
    field<&SendSurfaceAcceptedV1::revision>("revision")))

OW_RL_DEFINE(PluginEventV1,
  tagged_union<&PluginEventV1::v>("PluginEventV1", deny_unknown_fields,
    alt<0>("surface_event", "SurfaceEvent", newtype_of<SurfaceEventV1>)))

namespace {

class PluginEventOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& e = *static_cast<const PluginEvent*>(v);
    if (const auto* unknown = std::get_if<PluginEvent::Unknown>(&e.v)) {
      if (!unknown->raw.is_object()) throw rl::WriteError("plugin event must be an object");
      rl::ops_of<rl::Json>().write(&unknown->raw, s);
      return;
    }
    const auto& event = std::get<SurfaceEventV1>(std::get<PluginEvent::Known>(e.v).event.v);
    s.begin_struct("PluginEvent", 7);
    s.field("type");
    s.str("surface_event");
    s.field("plugin_name");
    s.str(event.plugin_name.as_str());
    s.field("surface_id");
    s.str(event.surface_id.as_str());
    s.field("generation");
    s.str(event.generation.to_string());
    s.field("revision");
    s.str(std::to_string(event.revision.value));
    s.field("source");
    rl::ops_of<SurfaceSourceV1>().write(&event.source, s);
    s.field("version");
    s.str("v1");
    s.end_struct();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    json::value value = rl::dom_from_node(n);
    auto size = rl::to_json(value).size();
    auto event = parse_plugin_event_value(value, size);
    if (!event) rl::fail(event.error().message, n);
    *static_cast<PluginEvent*>(v) = std::move(*event);
  }
  std::string_view schema_name() const override { return "PluginEvent"; }
  json::value schema(rl::SchemaGen& g) const override {
    if (!g.openapi()) return plugin_event_schema_body(g);
    return json::object{{"oneOf", json::array{json::object{
                                      {"allOf", json::array{g.ref_or_inline(rl::ops_of<SurfaceEventV1>()),
                                                            json::object{{"type", "object"},
                                                                         {"properties", json::object{{"type", json::object{{"type", "string"}, {"enum", {"surface_event"}}}}}},
                                                                         {"required", {"type"}}}}}}}}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginEvent>) {
  static const PluginEventOps ops;
  return ops;
}

}  // namespace ow::core
