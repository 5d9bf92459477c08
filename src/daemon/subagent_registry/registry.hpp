// The sub-agents a session can use, by name: the shipped definitions (by spice level), the
// global directory, extra directories in order, the project directory and the configured
// sources, a later source replacing a same-named earlier one; plugin definitions never replace.
// Discovery is blocking file-system work for the blocking pool; a finished registry is shared
// read-only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"
#include "daemon/services/skill_registry.hpp"
#include "daemon/services/subagent_registry.hpp"
#include "daemon/services/symlink_policy.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/subagent_registry/subagent_file.hpp"
#include "daemon/subagent_registry/validation.hpp"

namespace ow::daemon::subagent_registry {

inline constexpr std::string_view kSkippedExtraDirLabel = "symlinked extra subagent directory skipped by configuration";
inline constexpr std::string_view kSkippedFileLabel = "subagent definition file";

using SubagentMap = std::unordered_map<std::string, SubagentDefinition>;

// <override>/subagents, else <configuration root>/subagents, else nothing.
std::optional<std::filesystem::path> resolve_global_subagents_dir(const std::optional<std::filesystem::path>& config_dir);
// <project>/.ostrawind/subagents
std::filesystem::path project_subagents_dir(const std::filesystem::path& project_root);

// Validates, expands the body by origin and the skill tags, then inserts (replacing).
std::expected<void, SubagentRegistryError> register_subagent_definition(
    SubagentDefinition definition, const config::EffectiveConfig& config, const services::SkillRegistry& skills,
    const ModelGroups& groups, SubagentMap& map);

// Nothing when the name is taken: the other sources always win over plugins.
std::expected<std::optional<SubagentDefinition>, SubagentRegistryError> register_plugin_subagent(
    SubagentDefinition definition, const services::PluginResourceCatalog* plugin_resources,
    const config::EffectiveConfig& config, const services::SkillRegistry& skills, const ModelGroups& groups,
    SubagentMap& map);

// The configured sources that name plugin resources (`plugin+...`), read from
// `plugin_resources` and registered as configured definitions (replacing).
std::expected<void, SubagentRegistryError> register_configured_plugin_sources(
    const config::EffectiveConfig& config, const services::SkillRegistry& skills, const ModelGroups& groups,
    const services::PluginResourceCatalog& plugin_resources, SubagentMap& map);

struct SubagentDirectories {
  std::filesystem::path project_root;   // configured sources resolve against it
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> global_dir;
  std::vector<std::filesystem::path> extra_dirs;   // weakest first
};

class SubagentRegistry final : public services::SubagentRegistry {
 public:
  SubagentRegistry() = default;

  // The first error aborts the whole load; nothing is kept. `tree` null: the program's own.
  static std::expected<SubagentRegistry, SubagentRegistryError> discover_and_load_with_plugins(
      const SubagentDirectories& dirs, const config::EffectiveConfig& config, const services::SkillRegistry& skills,
      bool follow_symlinks, const ModelGroups& groups, const services::PluginResourceCatalog* plugin_resources,
      const services::VirtualTree* tree = nullptr);
  // With the skill registry's plugin resources; without any, `plugin+` sources wait for the
  // plugin publication (register_configured_plugin_sources).
  static std::expected<SubagentRegistry, SubagentRegistryError> discover_and_load_with_extra_dirs(
      const SubagentDirectories& dirs, const config::EffectiveConfig& config, const services::SkillRegistry& skills,
      bool follow_symlinks, const ModelGroups& groups, const services::VirtualTree* tree = nullptr);

  // Sorted by name, byte order.
  std::vector<SubagentDefinition> definitions() const override;
  std::vector<SubagentDefinition> list() const override { return definitions(); }
  // Exact, case-sensitive.
  std::optional<SubagentDefinition> get(std::string_view name) const override;

  std::vector<std::string> names() const;
  std::size_t size() const { return map_.size(); }
  const std::vector<services::SymlinkSkipNotice>& skipped() const { return skipped_; }
  // Where plugin definitions are added after discovery.
  SubagentMap& map() { return map_; }

  // Compact JSON of every definition, sorted by name, its lists sorted: equal exactly when the
  // registries hold the same definitions.
  std::string canonical_fingerprint() const;

 private:
  SubagentMap map_;
  std::vector<services::SymlinkSkipNotice> skipped_;
};

}  // namespace ow::daemon::subagent_registry
