#include "daemon/services/facet_registry.hpp"

#include <algorithm>
#include <iterator>

#include "core/tool/tool_filters.hpp"

namespace ow::daemon::services {

FacetDefinition builtin_execute_facet(const std::vector<std::string>& extra_tools,
                                      const std::optional<std::vector<std::string>>& mcp_tool_names) {
  FacetDefinition facet;
  facet.name = "execute";
  const std::vector<std::string> shorthands = {"tag!ALL", "tag!ALL_MCP", "switch_facet"};
  std::vector<std::string> tools = core::expand_tool_shorthands(shorthands, mcp_tool_names, std::nullopt, true);
  const std::string_view denied[] = {"write_plan", "edit_plan", "handoff_plan"};
  std::erase_if(tools, [&](const std::string& t) { return std::find(std::begin(denied), std::end(denied), t) != std::end(denied); });
  std::vector<std::string> added = extra_tools;
  added.emplace_back("progress_update");
  for (const std::string& extra : added) {
    if (std::find(tools.begin(), tools.end(), extra) == tools.end()) tools.push_back(extra);
  }
  facet.tools = tools;
  facet.effective_tools = std::move(tools);
  facet.undeferred_tools = {"switch_facet", "subagent",  "job_status", "job_result", "job_cancel",
                            "job_block",    "list_jobs", "web_search", "web_fetch"};
  facet.undeferred_tools.insert(facet.undeferred_tools.end(), extra_tools.begin(), extra_tools.end());
  return facet;
}

color::FacetColorPair FacetDefinition::colors() const {
  if (color_light && color_dark) return color::FacetColorPair{*color_light, *color_dark};
  const color::FacetColorPair generated = color::generate_accent(name);
  return color::FacetColorPair{color_light.value_or(generated.light), color_dark.value_or(generated.dark)};
}

bool facet_registered(const FacetRegistry& registry, std::string_view name) {
  return name == "execute" || registry.get(name).has_value();
}

InMemoryFacetRegistry::InMemoryFacetRegistry(std::vector<FacetDefinition> facets) : facets_(std::move(facets)) {}

std::optional<FacetDefinition> InMemoryFacetRegistry::get(std::string_view name) const {
  for (const FacetDefinition& f : facets_) {
    if (f.name == name) return f;
  }
  return std::nullopt;
}

}  // namespace ow::daemon::services
