#include "daemon/facet_registry/definition_file.hpp"

#include <algorithm>
#include <array>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "capability_catalog/discovery.hpp"
#include "core/catalog/plugin.hpp"
#include "core/tool/tool_filters.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/templating/templating.hpp"

namespace ow::daemon::facet_registry {

namespace fs = std::filesystem;
namespace cc = capability_catalog;

namespace {

constexpr std::array<std::string_view, 3> kToolGroups = {"tag!ALL", "tag!ALL_MCP", "tag!ALL_PLUGINS"};
constexpr std::array<std::string_view, 3> kSyntheticAppends = {"mcp_list_resources", "mcp_read_resource",
                                                               "tool_search"};

bool is_group(std::string_view tool) { return std::ranges::find(kToolGroups, tool) != kToolGroups.end(); }

bool is_shorthand(std::string_view tool) {
  return core::parse_mcp_server_shorthand(tool).has_value() || cc::parse_plugin_namespace_shorthand(tool).has_value();
}

// Names whose tools only a daemon knows: the groups and the shorthands.
bool names_resolved_later(const std::vector<std::string>& tools) {
  return std::ranges::any_of(tools, [](const std::string& t) { return is_group(t) || is_shorthand(t); });
}

bool is_known_tool(std::string_view tool) {
  if (is_group(tool) || is_shorthand(tool) || tool == "switch_facet" || tool.starts_with("mcp__")) return true;
  if (core::parse_plugin_tool_name(tool)) return true;
  const std::span<const std::string> builtin = builtin_tool_names();
  if (std::ranges::find(builtin, tool) != builtin.end()) return true;
  return std::ranges::find(kSyntheticAppends, tool) != kSyntheticAppends.end();
}

}  // namespace

std::string unknown_tool_warning(std::string_view tool) {
  return "tool '" + std::string(tool) +
         "' is not a known built-in, synthetic-append, or MCP tool name; it may be an extension tool or a typo (tool "
         "membership is only resolved when the daemon loads)";
}

std::expected<services::FacetDefinition, FacetRegistryError> parse_facet_definition(std::string_view text,
                                                                                   std::string_view label) {
  // Only the keys are judged here; everything else the strict reader finds wrong is the
  // catalog parser's to report in its own words.
  const templating::FrontMatterStrict strict = templating::parse_front_matter_strict(text);
  if (const auto* present = std::get_if<templating::FrontMatterStrict::Present>(&strict.v);
      present && present->value.is_object()) {
    static const std::vector<std::string_view> kKnown = {"name", "description", "ostrawind"};
    if (auto checked = templating::warn_unknown_front_matter_keys(*present, kKnown, label, "facet"); !checked)
      return std::unexpected(FacetRegistryError::front_matter(std::string(label), std::move(checked.error())));
  }
  auto parsed = cc::parse_facet(text, label);
  if (!parsed) return std::unexpected(FacetRegistryError::from_parse(parsed.error()));
  return facet_definition_from_parsed(std::move(*parsed), services::DefinitionOrigin{});
}

std::expected<std::vector<std::string>, FacetRegistryError> validate_facet_file(const fs::path& path) {
  const std::string path_text = base::utf8_lossy(path.native());
  const std::string stem = base::utf8_lossy(path.stem().native());
  auto text = cc::read_text_file(path);
  if (!text) return std::unexpected(FacetRegistryError::io(path_text, std::move(text.error())));
  auto definition = OW_TRY(parse_facet_definition(*text, path_text));
  if (definition.name != stem)
    return std::unexpected(FacetRegistryError::name_mismatch(path_text, definition.name, stem));
  // The body's local references are not expanded: expansion leaves what it cannot resolve as
  // written, so it has nothing to fail on, and the body is not part of the answer.

  const std::vector<std::string>& tools = definition.effective_tools;
  if (!names_resolved_later(tools)) {
    for (const std::string& undeferred : definition.undeferred_tools) {
      if (std::ranges::find(tools, undeferred) != tools.end()) continue;
      FacetRegistryError e;
      e.kind = FacetRegistryError::Kind::UndeferredNotInTools;
      e.name = definition.name;
      e.tool = undeferred;
      return std::unexpected(std::move(e));
    }
  }
  std::vector<std::string> warnings;
  for (const std::string& tool : tools)
    if (!is_known_tool(tool)) warnings.push_back(unknown_tool_warning(tool));
  return warnings;
}

}  // namespace ow::daemon::facet_registry
