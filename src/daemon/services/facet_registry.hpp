// Facet definitions as prompt assembly, request preparation and compaction read them (model
// pin, skill access settings, tool lists, prompt template, hints, colours and transitions).
// facet_registry::FacetRegistry is the production form (facet files and the shipped facets);
// InMemoryFacetRegistry serves tests and hand-built definitions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "color/facet_color.hpp"
#include "daemon/services/definition_origin.hpp"

namespace ow::daemon::services {

// A rule for switching from a facet to the target its key names.
struct FacetTransition {
  bool allowed = false;
  std::optional<std::string> condition;   // absent: unconditional
  friend bool operator==(const FacetTransition&, const FacetTransition&) = default;
};

struct FacetDefinition {
  std::string name;
  std::optional<std::string> model;
  std::vector<std::string> skills_allow;   // skill tags expanded
  std::vector<std::string> skills_deny;
  bool skills_access_closed = false;
  // The tools as authored: names, the "tag!ALL", "tag!ALL_MCP" and "tag!ALL_PLUGINS" groups, MCP
  // server and plugin shorthands. Requests read `effective_tools`.
  std::vector<std::string> tools;
  // Always sent with their full schema; resolved with `effective_tools`.
  std::vector<std::string> undeferred_tools;
  // The compiled prompt template: the body with its local resource references expanded.
  std::optional<std::string> prompt;
  std::vector<std::string> fallback_models;   // tried in order when the model is unavailable
  std::vector<std::string> effective_tools;   // what the facet exposes, groups resolved
  std::vector<std::string> tools_deny;
  std::optional<std::string> description;
  std::optional<std::string> autonomous_hint;   // for the autonomous permission classifier
  std::optional<std::string> compaction_hint;   // appended to the compaction summary prompt
  DefinitionOrigin origin;
  std::unordered_map<std::string, FacetTransition> facet_transitions;
  std::optional<color::FacetColor> color_light;
  std::optional<color::FacetColor> color_dark;

  // (light, dark): each the stated colour, else the accent generated from the name.
  color::FacetColorPair colors() const;
  friend bool operator==(const FacetDefinition&, const FacetDefinition&) = default;
};

// A skill tag: ^[a-z][a-z0-9-]*$.
inline bool is_valid_tag_name(std::string_view tag) {
  if (tag.empty() || tag[0] < 'a' || tag[0] > 'z') return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

class FacetRegistry {
 public:
  virtual ~FacetRegistry() = default;
  virtual std::optional<FacetDefinition> get(std::string_view name) const = 0;
};

// The shipped execute facet as far as its tool policy goes, for sessions built without facet
// files: every built-in and MCP tool except the plan tools (as authored and as effective tools).
// `extra_tools` join the list, never deferred; "tag!ALL_MCP" stands for `mcp_tool_names`.
FacetDefinition builtin_execute_facet(const std::vector<std::string>& extra_tools = {},
                                      const std::optional<std::vector<std::string>>& mcp_tool_names = std::nullopt);

// Whether a session may run under the facet: the registry has it, and "execute" always counts,
// so a daemon whose facets have not loaded yet still runs the default facet.
bool facet_registered(const FacetRegistry& registry, std::string_view name);

class InMemoryFacetRegistry final : public FacetRegistry {
 public:
  explicit InMemoryFacetRegistry(std::vector<FacetDefinition> facets = {});
  std::optional<FacetDefinition> get(std::string_view name) const override;
  const std::vector<FacetDefinition>& facets() const { return facets_; }

 private:
  std::vector<FacetDefinition> facets_;
};

}  // namespace ow::daemon::services
