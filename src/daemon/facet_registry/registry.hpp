// The facets one session can use, keyed by exact name, with the MCP and plugin tool names every
// facet's tool policy is resolved against. A plain value without a lock: the daemon publishes it
// as a snapshot and replaces it with a changed copy. Loading reads directories and files with
// blocking calls; the daemon runs it on its blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capability_catalog/discovery.hpp"
#include "color/facet_color.hpp"
#include "core/wire/state_entries.hpp"
#include "capability_catalog/projection.hpp"
#include "daemon/facet_registry/editable_facets.hpp"
#include "daemon/facet_registry/registry_error.hpp"
#include "daemon/services/facet_registry.hpp"

namespace ow::config {
struct EffectiveConfig;
}  // namespace ow::config

namespace ow::daemon::services {
class PluginResourceCatalog;
class SkillRegistry;
}  // namespace ow::daemon::services

namespace ow::daemon::facet_registry {

using services::FacetDefinition;

inline constexpr std::string_view kSymlinkSkippedDescription = "symlink skipped by configuration";

// What "tag!ALL" stands for when facets load, in this order (50 names; switch_facet is not one:
// a facet gets it only by naming it).
std::span<const std::string> builtin_tool_names();

// `.ostrawind/facets` under the project root, and `facets` under the global configuration directory.
std::filesystem::path project_facets_dir(const std::filesystem::path& project_root);
std::filesystem::path global_facets_dir(const std::filesystem::path& global_config_dir);

// Every field copied (the body as the compiled prompt), with the given origin.
FacetDefinition facet_definition_from_parsed(capability_catalog::ParsedFacet parsed, services::DefinitionOrigin origin);

// What the catalog projection reads of the definition, borrowed from it.
capability_catalog::FacetView facet_view(const FacetDefinition& definition);

// Re-resolves the definition's tool policy from its authored tools in place. A failure never
// fails the caller: it is logged as a warning naming the facet, and the definition stays as it was.
void apply_synthetic_appends(FacetDefinition& definition, const capability_catalog::FacetCatalogMetadata& metadata,
                             const std::set<std::string>& plugin_tool_names, const std::set<std::string>& mcp_tool_names);

struct FacetRegistryLoad;

class FacetRegistry final : public services::FacetRegistry {
 public:
  FacetRegistry() = default;

  std::optional<FacetDefinition> get(std::string_view name) const override;
  const FacetDefinition* find(std::string_view name) const;
  // Ascending by byte order.
  std::vector<std::string_view> list() const;
  std::vector<std::string> facet_names() const;
  // Every facet's (light, dark) pair as FacetDefinition::colors gives it.
  std::map<std::string, color::FacetColorPair> facet_theme_colors() const;
  std::size_t size() const { return facets_.size(); }
  const std::set<std::string>& mcp_tool_names() const { return mcp_tool_names_; }
  const std::set<std::string>& plugin_tool_names() const { return plugin_tool_names_; }

  // One text that is equal for two registries exactly when every facet has the same name, texts,
  // authored lists, transitions, colours, compiled body and origin: a compact JSON array of one
  // object per facet, by name. Lists whose order carries no meaning are sorted; the fallback
  // models keep theirs. The resolved tools are left out, so publishing tool names keeps it.
  std::string canonical_fingerprint() const;

  // A copy, with its published tool names, without the facets that came from plugins.
  FacetRegistry without_plugin_facets() const;

  // The definition under its name, replacing a same-named one; its tool policy is not resolved.
  FacetRegistry with_facet(FacetDefinition definition) &&;

  // Replace one set of published names (duplicates collapse) and re-resolve every facet.
  void set_mcp_tool_names(const std::vector<std::string>& names, const config::EffectiveConfig& config);
  void set_plugin_tool_names(const std::vector<std::string>& names, const config::EffectiveConfig& config);

  // A facet a plugin supplies. Fails for a definition without a plugin origin; answers nothing
  // (the definition dropped) when the name is taken, since every other source wins over a
  // plugin; otherwise a copy of what was registered. Its tool policy waits for the next
  // tool-name update.
  std::expected<std::optional<FacetDefinition>, FacetRegistryError> register_runtime_facet(
      FacetDefinition definition, const services::PluginResourceCatalog& plugin_resources,
      const services::SkillRegistry& skills);

  // The load: shipped facets, then the global directory, the extra directories in order, the
  // project directory and the configured sources, a later one replacing a same-named earlier one.
  // The first failure ends it and nothing is kept. `follow_symlinks` is the configuration's
  // permission to follow links to configuration files.
  static std::expected<FacetRegistryLoad, FacetRegistryError> discover_and_load_with_extra_dirs(
      const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& project_facets_dir,
      const std::optional<std::filesystem::path>& global_facets_dir,
      const std::vector<std::filesystem::path>& extra_dirs, const config::EffectiveConfig& config,
      const services::SkillRegistry& skills, bool follow_symlinks);
  // The same with the catalog metadata already derived from the configuration.
  static std::expected<FacetRegistryLoad, FacetRegistryError> discover_and_load_with_metadata(
      const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& project_facets_dir,
      const std::optional<std::filesystem::path>& global_facets_dir,
      const std::vector<std::filesystem::path>& extra_dirs, const capability_catalog::FacetCatalogMetadata& metadata,
      const services::SkillRegistry& skills, bool follow_symlinks);

  // The shipped facets and the global directory's files, loaded apart with their provenance for
  // the configuration editor. Never fails: each failure is an entry of the report, and the other
  // facets are still reported. Shipped sources are read from the built-in tree.
  static FacetInspectionReport inspect_builtins_and_global(const std::optional<std::filesystem::path>& global_facets_dir,
                                                           const config::EffectiveConfig& config);
  // The same with the shipped sources read through `read_shipped`.
  static FacetInspectionReport inspect_builtins_and_global_with(
      const std::optional<std::filesystem::path>& global_facets_dir, const config::EffectiveConfig& config,
      const ShippedSourceReader& read_shipped);

 private:
  void reresolve_all(const config::EffectiveConfig& config);

  std::unordered_map<std::string, FacetDefinition> facets_;
  std::set<std::string> mcp_tool_names_;
  std::set<std::string> plugin_tool_names_;
};

struct FacetRegistryLoad {
  FacetRegistry registry;
  std::vector<core::SymlinkWarningInfo> symlink_warnings;   // one per skipped link, in discovery order
};

}  // namespace ow::daemon::facet_registry
