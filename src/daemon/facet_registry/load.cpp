// The registry's load: facet discovery with the daemon's own inputs (the shipped bodies of the
// built-in tree, the confined project reader, skill tag expansion over the skill registry),
// then what only the daemon checks and adds: the stem of project files, the configured key of
// each file, the origin and the expanded local references.
#include <algorithm>

#include "base/utf8.hpp"
#include "config/effective_config.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/prompt/skill_tag_expansion.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/templating/local_resources.hpp"
#include "daemon/vfs/shipped_facets.hpp"

namespace ow::daemon::facet_registry {

namespace fs = std::filesystem;
namespace cc = capability_catalog;

namespace {

using Loaded = std::expected<FacetRegistryLoad, FacetRegistryError>;

std::optional<std::string> shipped_facet_source(std::string_view source) {
  const std::optional<std::string_view> body = vfs::shipped_facet_body(source);
  if (!body) return std::nullopt;
  return std::string(*body);
}

// Configured sources are repository content: they are read without leaving the project, by
// path or by link.
std::expected<std::string, std::string> read_inside_project(const fs::path& root, std::string_view relative) {
  auto text = project_fs::read_to_string(root, relative);
  if (!text) return std::unexpected(text.error().display());
  return std::move(*text);
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

// Only a file directly in the project facets directory is checked against its stem here; the
// scan has already checked every directory file.
std::optional<FacetRegistryError> project_stem_mismatch(const fs::path& source, const std::string& name,
                                                        const std::optional<fs::path>& project_dir) {
  const fs::path parent = source.parent_path();
  const bool in_project_dir = project_dir ? parent == *project_dir : parent.empty();
  if (!in_project_dir) return std::nullopt;
  const std::string stem = base::utf8_lossy(source.stem().native());
  if (stem == name) return std::nullopt;
  return FacetRegistryError::name_mismatch(path_text(source), name, stem);
}

// Only the first configured facet naming this file is examined.
std::optional<FacetRegistryError> configured_key_mismatch(const std::string& source_text, const std::string& name,
                                                          const cc::FacetCatalogMetadata& metadata) {
  const auto& configured = metadata.configured_facets;
  const auto it = std::find_if(configured.begin(), configured.end(),
                               [&](const auto& entry) { return entry.second == source_text; });
  if (it == configured.end() || it->first == name) return std::nullopt;
  FacetRegistryError e;
  e.kind = FacetRegistryError::Kind::ConfigKeyMismatch;
  e.key = it->first;
  e.name = name;
  return e;
}

}  // namespace

Loaded FacetRegistry::discover_and_load_with_extra_dirs(const fs::path& project_root,
                                                        const std::optional<fs::path>& project_facets_dir,
                                                        const std::optional<fs::path>& global_facets_dir,
                                                        const std::vector<fs::path>& extra_dirs,
                                                        const config::EffectiveConfig& config,
                                                        const services::SkillRegistry& skills, bool follow_symlinks) {
  return discover_and_load_with_metadata(project_root, project_facets_dir, global_facets_dir, extra_dirs,
                                         cc::FacetCatalogMetadata::from_config(config), skills, follow_symlinks);
}

Loaded FacetRegistry::discover_and_load_with_metadata(const fs::path& project_root,
                                                      const std::optional<fs::path>& project_facets_dir,
                                                      const std::optional<fs::path>& global_facets_dir,
                                                      const std::vector<fs::path>& extra_dirs,
                                                      const cc::FacetCatalogMetadata& metadata,
                                                      const services::SkillRegistry& skills, bool follow_symlinks) {
  cc::FacetDiscoveryInput input;
  input.configured_facets = metadata.configured_facets;
  input.project_root = project_root;
  input.extra_dirs = extra_dirs;
  input.metadata = metadata;
  input.expand_skill_tags = [&skills](std::vector<std::string>& allow, std::vector<std::string>& deny,
                                      std::string_view facet) {
    return prompt::expand_tag_references_in_place(allow, deny, skills, "facet:" + std::string(facet));
  };
  const std::span<const cc::ShippedFacet> shipped = cc::shipped_facets();
  input.shipped_facets.assign(shipped.begin(), shipped.end());
  input.shipped_source_resolver = shipped_facet_source;
  input.project_file_reader = read_inside_project;
  const std::span<const std::string> builtin = builtin_tool_names();
  input.builtin_tool_names.assign(builtin.begin(), builtin.end());
  input.project_facets_dir = project_facets_dir;
  input.global_facets_dir = global_facets_dir;
  input.follow_symlinks = follow_symlinks;

  auto discovered = cc::discover_facets(input);
  if (!discovered) return std::unexpected(FacetRegistryError::from_discovery(discovered.error()));

  FacetRegistryLoad out;
  for (auto& [name, parsed] : discovered->facets) {
    const auto origin_it = discovered->origins.find(name);
    const fs::path* source = origin_it == discovered->origins.end() ? nullptr : &origin_it->second;
    if (source) {
      if (auto mismatch = project_stem_mismatch(*source, name, project_facets_dir)) return std::unexpected(*mismatch);
    }
    if (auto mismatch = configured_key_mismatch(source ? path_text(*source) : std::string(), name, metadata))
      return std::unexpected(*mismatch);

    std::optional<services::FilesystemOrigin> file_origin = source ? services::FilesystemOrigin::make(*source) : std::nullopt;
    services::DefinitionOrigin origin;
    if (file_origin) origin.v = services::DefinitionOrigin::Filesystem{*file_origin};
    FacetDefinition definition = facet_definition_from_parsed(std::move(parsed), std::move(origin));
    // Expansion leaves a reference it cannot resolve as written, so it has no failure to report.
    if (auto expanded = templating::expand_local_resource_refs(*definition.prompt, file_origin, true))
      definition.prompt = std::move(*expanded);
    out.registry.facets_.insert_or_assign(name, std::move(definition));
  }
  static const std::set<std::string> kNoToolNames;
  for (auto& entry : out.registry.facets_) apply_synthetic_appends(entry.second, metadata, kNoToolNames, kNoToolNames);
  for (std::string& link : discovered->skipped_symlinks)
    out.symlink_warnings.push_back(core::SymlinkWarningInfo{std::move(link), std::string(kSymlinkSkippedDescription)});
  return out;
}

}  // namespace ow::daemon::facet_registry
