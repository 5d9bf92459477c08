// Field tables of the daemon catalog and the wire reasoning capability.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"
#include "core/catalog/catalog.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

namespace json = boost::json;

namespace {

class RgbOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    const auto& c = static_cast<const RgbBytes*>(v)->rgb;
    s.begin_seq(3);
    for (auto b : c) s.u8(b);
    s.end_seq();
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    if (n.kind() != rl::NodeKind::array) rl::fail_invalid_type(n, "an array of length 3");
    if (n.size() != 3) rl::fail("invalid length " + std::to_string(n.size()) + ", expected an array of length 3", n);
    auto& out = static_cast<RgbBytes*>(v)->rgb;
    for (std::size_t i = 0; i < 3; ++i) rl::ops_of<std::uint8_t>().read(&out[i], n.element(i), c);
  }
  json::value schema(rl::SchemaGen& g) const override {
    json::object item{{"type", "integer"}, {"minimum", 0}};
    if (g.openapi()) item["format"] = "int32";
    else item["maximum"] = 255;
    return json::object{{"type", "array"}, {"items", item}, {"minItems", 3}, {"maxItems", 3}};
  }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<RgbBytes>) {
  static const RgbOps ops;
  return ops;
}

const rl::TypeOps& ow_rl_ops(rl::tag_t<CatalogCapabilityId>) {
  static const TextCodecOps ops({
      "CatalogCapabilityId",
      [](const void* v) { return static_cast<const CatalogCapabilityId*>(v)->as_str(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        *static_cast<CatalogCapabilityId*>(v) = CatalogCapabilityId(std::string(text));
        return std::nullopt;
      },
      [](rl::SchemaGen&) {
        return string_schema({}, {},
                             "A bounded open string capability value. Unknown values are intentionally\n"
                             "retained so older clients can display newer daemon capabilities.");
      },
  });
  return ops;
}

using W = WireModelReasoningCapability;

OW_RL_DEFINE(WireModelReasoningCapability,
  tagged_union<&W::v>("WireModelReasoningCapability",
    doc("Wire form of the configuration's model reasoning capability, kept in the core vocabulary so\n"
        "the daemon and the terminal interface can exchange it without depending on the configuration."),
    alt<0>("no_reasoning", "NoReasoning", doc("The model has no reasoning capability to control.")),
    alt<1>("effort", "Effort", doc("The model takes a discrete reasoning effort."),
      field<&W::Effort::effort_set>("effort_set",
        doc("The effort family the levels belong to, for example an OpenAI reasoning effort set.")),
      field<&W::Effort::can_disable>("can_disable", doc("Whether the model can turn reasoning off.")),
      field<&W::Effort::levels>("levels", doc("The discrete effort levels the model accepts, in the provider's order.")),
      field<&W::Effort::default_level>("default_level",
        doc("The effort used when none is named; when present it must be one of `levels`."))),
    alt<2>("thinking", "Thinking", doc("The model reasons in a thinking mode that has no effort levels."),
      field<&W::Thinking::can_disable>("can_disable", doc("Whether the model can turn thinking off.")))))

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

OW_RL_DEFINE(CatalogSkillOriginV1,
  open_enum<CatalogSkillOriginKnown>("CatalogSkillOriginV1", doc("The coarse origin of a loaded skill."),
    value(CatalogSkillOriginKnown::internal, "internal"),
    value(CatalogSkillOriginKnown::global, "global"),
    value(CatalogSkillOriginKnown::project, "project")))

OW_RL_DEFINE(CatalogFacetColorsV1,
  record<CatalogFacetColorsV1>("CatalogFacetColorsV1", doc("Effective facet colors represented as RGB bytes."),
    field<&CatalogFacetColorsV1::light>("light"),
    field<&CatalogFacetColorsV1::dark>("dark")))

using F = DaemonCatalogFacetV1;
OW_RL_DEFINE(DaemonCatalogFacetV1,
  record<F>("DaemonCatalogFacetV1", doc("Sanitized facet metadata. The body is deliberately absent."),
    field<&F::name>("name"),
    field<&F::description>("description"),
    field<&F::model>("model"),
    field<&F::fallback_models>("fallback_models", default_on_read),
    field<&F::colors>("colors"),
    field<&F::tools>("tools", default_on_read),
    field<&F::undeferred_tools>("undeferred_tools", default_on_read),
    field<&F::tools_deny>("tools_deny", default_on_read),
    field<&F::skills_allow>("skills_allow", default_on_read),
    field<&F::skills_deny>("skills_deny", default_on_read),
    field<&F::transitions>("transitions", default_on_read),
    field<&F::autonomous_hint>("autonomous_hint"),
    field<&F::compaction_hint>("compaction_hint")))

using M = DaemonCatalogModelV1;
OW_RL_DEFINE(DaemonCatalogModelV1,
  record<M>("DaemonCatalogModelV1", doc("Sanitized model metadata and its resolved request-option declarations."),
    field<&M::name>("name"),
    field<&M::label>("label"),
    field<&M::provider>("provider"),
    field<&M::api_type>("api_type"),
    field<&M::reasoning>("reasoning"),
    field<&M::reasoning_capability>("reasoning_capability", default_on_read,
      doc("How this model controls reasoning: the reasoning kind, the discrete\n"
          "levels it accepts when it uses effort, the default level, and whether\nreasoning can be turned off.")),
    field<&M::autonomous_hint>("autonomous_hint"),
    field<&M::context_window>("context_window"),
    field<&M::max_output_tokens>("max_output_tokens"),
    field<&M::supports_vision>("supports_vision"),
    field<&M::edit_format>("edit_format"),
    field<&M::tool_loading>("tool_loading"),
    field<&M::request_options>("request_options")))

using S = DaemonCatalogSubagentV1;
OW_RL_DEFINE(DaemonCatalogSubagentV1,
  record<S>("DaemonCatalogSubagentV1",
    doc("Sanitized subagent definition metadata. Prompt bodies are never published."),
    field<&S::name>("name"),
    field<&S::description>("description"),
    field<&S::model>("model"),
    field<&S::fallback_models>("fallback_models", default_on_read),
    field<&S::inherit_tools>("inherit_tools"),
    field<&S::allow_subagent_spawn>("allow_subagent_spawn"),
    field<&S::tools>("tools", default_on_read),
    field<&S::undeferred_tools>("undeferred_tools", default_on_read),
    field<&S::tools_deny>("tools_deny", default_on_read),
    field<&S::skills_allow>("skills_allow", default_on_read),
    field<&S::skills_deny>("skills_deny", default_on_read)))

using K = DaemonCatalogSkillV1;
OW_RL_DEFINE(DaemonCatalogSkillV1,
  record<K>("DaemonCatalogSkillV1", doc("Sanitized skill metadata. The body is never published."),
    field<&K::name>("name"),
    field<&K::description>("description"),
    field<&K::tags>("tags", default_on_read),
    field<&K::origin>("origin"),
    field<&K::user_referenceable>("user_referenceable"),
    field<&K::model_invocable>("model_invocable")))

using T = DaemonCatalogToolV1;
OW_RL_DEFINE(DaemonCatalogToolV1,
  record<T>("DaemonCatalogToolV1", doc("Tool metadata. Recovery examples are intentionally omitted."),
    field<&T::name>("name"),
    field<&T::description>("description"),
    field<&T::input_schema>("input_schema"),
    field<&T::strict>("strict"),
    field<&T::source>("source")))

using P = DaemonCatalogMcpV1;
OW_RL_DEFINE(DaemonCatalogMcpV1,
  record<P>("DaemonCatalogMcpV1", doc("Sanitized MCP server metadata."),
    field<&P::name>("name"),
    field<&P::transport>("transport"),
    field<&P::state>("state"),
    field<&P::tool_count>("tool_count"),
    field<&P::synthetic_tools>("synthetic_tools", default_on_read)))

using X = DaemonCatalogExtensionV1;
OW_RL_DEFINE(DaemonCatalogExtensionV1,
  record<X>("DaemonCatalogExtensionV1", doc("Metadata for an extension that is actually loaded and approved."),
    field<&X::name>("name"),
    field<&X::role>("role"),
    field<&X::capabilities>("capabilities", default_on_read)))

using C = DaemonCatalogV1;
OW_RL_DEFINE(DaemonCatalogV1,
  record<C>("DaemonCatalogV1", doc("Complete immutable daemon catalog publication."),
    field<&C::version>("version"),
    field<&C::daemon_epoch>("daemon_epoch"),
    field<&C::catalog_revision>("catalog_revision"),
    field<&C::domains>("domains", default_on_read),
    field<&C::facets>("facets", default_on_read),
    field<&C::models>("models", default_on_read),
    field<&C::subagents>("subagents", default_on_read),
    field<&C::skills>("skills", default_on_read),
    field<&C::tools>("tools", default_on_read),
    field<&C::mcp>("mcp", default_on_read),
    field<&C::extensions>("extensions", default_on_read)))

}  // namespace ow::core
