// Field tables and codecs of the stand-in records that events carry.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/dom_builder.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"
#include "core/event/stand_ins.hpp"
#include "core/plugin_names.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core::event_standin {
namespace {

template <class Tag>
class CarriedObjectOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const CarriedObject<Tag>*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, std::string("struct ") + Tag::kName);
    static_cast<CarriedObject<Tag>*>(v)->value = rl::dom_from_node(n);
  }
  std::string_view schema_name() const override { return Tag::kName; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

class PluginEventOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const PluginEvent*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail("plugin event must be an object", n);
    boost::json::value value = rl::dom_from_node(n);
    // The bound counts the record's own text; without a source text, its compact form.
    std::size_t size = n.has_source() ? n.end_offset() - n.begin_offset() : rl::schema_text(value, false).size();
    if (size > kPluginEventMaxBytes) rl::fail("plugin event exceeds bounded receive size", n);
    const auto& o = value.as_object();
    if (!o.contains("version")) rl::fail("missing field `version`", n);
    if (!o.contains("type")) rl::fail("missing field `type`", n);
    static_cast<PluginEvent*>(v)->value = std::move(value);
  }
  std::string_view schema_name() const override { return "PluginEvent"; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<CarriedObject<Tag>>) {
  static const CarriedObjectOps<Tag> ops;
  return ops;
}

#define OW_EVENT_CARRIED_OPS(Name) template const rl::TypeOps& ow_rl_ops(rl::tag_t<CarriedObject<Name##Tag>>);
OW_EVENT_CARRIED_OPS(PromptImagePart)
OW_EVENT_CARRIED_OPS(ResolvedPromptReference)
OW_EVENT_CARRIED_OPS(ReloadResponse)
OW_EVENT_CARRIED_OPS(ResolvedSelectionV1)
OW_EVENT_CARRIED_OPS(ModelOptionMutation)
OW_EVENT_CARRIED_OPS(ResolvedSelectionSnapshotV1)
OW_EVENT_CARRIED_OPS(PermissionMonitor)
OW_EVENT_CARRIED_OPS(ClarificationOption)
OW_EVENT_CARRIED_OPS(PermissionClassifierUnsureReportV1)
OW_EVENT_CARRIED_OPS(AskUserQuestionPayload)
OW_EVENT_CARRIED_OPS(NativeCompactionUsageV1)
#undef OW_EVENT_CARRIED_OPS

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginEvent>) {
  static const PluginEventOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<ReasoningEffort>) {
  static const TextCodecOps ops({
      "ReasoningEffort",
      [](const void* v) { return static_cast<const ReasoningEffort*>(v)->label; },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        static_cast<ReasoningEffort*>(v)->label = std::string(text);
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "Provider-facing reasoning-effort label selected for one runtime turn.\n\n"
                             "Configured model capabilities decide which labels are valid. The value stays\n"
                             "string-backed because provider families use model-specific label sets.");
      },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginNameV1>) {
  static const TextCodecOps ops({
      "PluginNameV1",
      [](const void* v) { return static_cast<const PluginNameV1*>(v)->text; },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        if (auto ok = ::ow::core::PluginNameV1::validate(text); !ok) return ok.error().display();
        static_cast<PluginNameV1*>(v)->text = std::string(text);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginPackageDigestV1>) {
  static const TextCodecOps ops({
      "PluginPackageDigestV1",
      [](const void* v) { return static_cast<const PluginPackageDigestV1*>(v)->hex; },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        if (text.size() != 64 || !is_lower_hex(text))
          return "plugin package digest must be 64 lowercase hexadecimal characters";
        static_cast<PluginPackageDigestV1*>(v)->hex = std::string(text);
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema({}, {}, {}); },
  });
  return ops;
}

OW_RL_DEFINE(CatalogDomainV1,
  open_enum<CatalogDomainKnown>("CatalogDomainV1",
    doc("A catalog domain whose successful publication advances the catalog revision."),
    value(CatalogDomainKnown::facets, "facets"),
    value(CatalogDomainKnown::models, "models"),
    value(CatalogDomainKnown::subagents, "subagents"),
    value(CatalogDomainKnown::skills, "skills"),
    value(CatalogDomainKnown::tools, "tools"),
    value(CatalogDomainKnown::mcp, "mcp"),
    value(CatalogDomainKnown::extensions, "extensions"),
    value(CatalogDomainKnown::permissions, "permissions")))

OW_RL_DEFINE(CompactionMethod,
  open_enum<CompactionMethodKnown>("CompactionMethod",
    doc("The strategy used for context compaction."),
    value(CompactionMethodKnown::native, "native"),
    value(CompactionMethodKnown::text, "text")))

OW_RL_DEFINE(PersistenceTarget,
  string_enum<PersistenceTarget>("PersistenceTarget",
    value(PersistenceTarget::session, "session"),
    value(PersistenceTarget::project_local, "project_local"),
    value(PersistenceTarget::project, "project"),
    value(PersistenceTarget::user_local, "user_local"),
    value(PersistenceTarget::user, "user")))

OW_RL_DEFINE(ToolRevealSource,
  tagged_union<&ToolRevealSource::v>("ToolRevealSource",
    alt<0>("tool_search", "ToolSearch", unit)))

}  // namespace ow::core::event_standin
