#include "daemon/facet_registry/frontmatter_schema.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/schema.hpp"

namespace ow::daemon::facet_registry {

// The records exist only to describe the front matter; nothing reads or writes them.
struct FacetTransitionFrontMatter {
  bool allowed = false;
  std::optional<std::string> condition;
};
OW_RL_DECLARE(FacetTransitionFrontMatter);

struct FacetOstrawindFrontMatter {
  std::optional<std::string> model;
  std::optional<std::string> autonomous_hint;
  std::optional<std::string> auto_facet_hint;
  std::optional<std::string> compaction_hint;
  std::optional<std::string> color;
  std::optional<std::string> color_light;
  std::optional<std::string> color_dark;
  std::optional<std::vector<std::string>> fallback_models;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> tools_deny;
  std::optional<std::vector<std::string>> undeferred_tools;
  std::optional<std::map<std::string, FacetTransitionFrontMatter>> facet_transitions;
  std::optional<std::vector<std::string>> skills_allow;
  std::optional<std::vector<std::string>> skills_deny;
};
OW_RL_DECLARE(FacetOstrawindFrontMatter);

struct FacetFrontMatter {
  std::string name;
  rl::Json ostrawind;   // `true` or the settings object
};
OW_RL_DECLARE(FacetFrontMatter);

OW_RL_DEFINE(FacetTransitionFrontMatter,
  record<FacetTransitionFrontMatter>("FacetTransitionFrontMatter",
    field<&FacetTransitionFrontMatter::allowed>("allowed", doc("Whether switching to the target facet is permitted.")),
    field<&FacetTransitionFrontMatter::condition>("condition",
      doc("Condition that must hold for the switch. Omit for an unconditional\nswitch."))))

OW_RL_DEFINE(FacetOstrawindFrontMatter,
  record<FacetOstrawindFrontMatter>("FacetOstrawindFrontMatter", doc("Ostrawind-specific facet controls."),
    field<&FacetOstrawindFrontMatter::model>("model", doc("Model this facet uses, overriding the session default.")),
    field<&FacetOstrawindFrontMatter::autonomous_hint>("autonomous_hint",
      doc("Guidance for the autonomous permission classifier: in Autonomous mode,\nOstrawind adds this text to the "
          "classifier's context for each tool\ncall made in this facet, steering the allow, ask, and deny decision.")),
    field<&FacetOstrawindFrontMatter::auto_facet_hint>("auto_facet_hint",
      doc("Backwards-compatible alias of `autonomous_hint`.")),
    field<&FacetOstrawindFrontMatter::compaction_hint>("compaction_hint",
      doc("Guidance Ostrawind appends to the compaction summary prompt when this\nfacet is active, naming the "
          "context the summary should preserve for\nthis facet's work.")),
    field<&FacetOstrawindFrontMatter::color>("color",
      doc("Accent color for the facet, used in the sidebar and indicators.")),
    field<&FacetOstrawindFrontMatter::color_light>("color_light",
      doc("Accent color for the facet on light backgrounds.")),
    field<&FacetOstrawindFrontMatter::color_dark>("color_dark", doc("Accent color for the facet on dark backgrounds.")),
    field<&FacetOstrawindFrontMatter::fallback_models>("fallback_models",
      doc("Models Ostrawind tries, in order, if the primary model is unavailable.")),
    field<&FacetOstrawindFrontMatter::tools>("tools",
      doc("Tools this facet exposes, as tool names or `tag!` groups (for example\n`tag!ALL`).")),
    field<&FacetOstrawindFrontMatter::tools_deny>("tools_deny",
      doc("Tools to exclude after `tools` expands. Applied last.")),
    field<&FacetOstrawindFrontMatter::undeferred_tools>("undeferred_tools",
      doc("Tools to always send in full, even under native-deferred tool loading.")),
    field<&FacetOstrawindFrontMatter::facet_transitions>("facet_transitions",
      doc("Rules for switching to other facets from this one, keyed by target facet\nname.")),
    field<&FacetOstrawindFrontMatter::skills_allow>("skills_allow",
      doc("Skills this facet can invoke, as skill names or `tag!` groups.")),
    field<&FacetOstrawindFrontMatter::skills_deny>("skills_deny", doc("Skills to exclude from `skills_allow`."))))

OW_RL_DEFINE(FacetFrontMatter,
  record<FacetFrontMatter>("FacetFrontMatter",
    field<&FacetFrontMatter::name>("name", doc("Display name of the facet.")),
    field<&FacetFrontMatter::ostrawind>("ostrawind",
      json_schema(R"({"anyOf":[{"const":true},{"$ref":"#/$defs/FacetOstrawindFrontMatter"}]})"))))

namespace json = boost::json;

json::value front_matter_json_schema() {
  rl::SchemaGen generator(rl::Dialect::json_schema);
  json::value root = rl::ops_of<FacetFrontMatter>().schema(generator);
  // The property's literal schema refers to the settings record; defining it brings the
  // transition record along.
  generator.define(rl::ops_of<FacetOstrawindFrontMatter>());
  json::object& doc = root.as_object();
  // Both properties are generated as required; a bare `name` front matter is a complete one.
  if (json::value* required = doc.if_contains("required"); required && required->is_array()) {
    json::array& names = required->as_array();
    names.erase(std::remove(names.begin(), names.end(), json::value("ostrawind")), names.end());
    if (names.empty()) doc.erase("required");
  }
  doc["title"] = "Facet frontmatter";
  doc["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  json::object defs;
  for (const auto& [name, schema] : generator.definitions()) defs[name] = schema;
  doc["$defs"] = std::move(defs);
  return root;
}

}  // namespace ow::daemon::facet_registry
