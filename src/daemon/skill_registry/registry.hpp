// The skill registry: every skill a session can use by name, built from the built-in skills and
// five kinds of skills directory (a later source replaces a same-named skill of an earlier one),
// extended by plugin skills that never replace anything, and fingerprinted for reloads.
// Immutable once built; discovery is blocking file-system work for the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "daemon/services/skill_registry.hpp"
#include "daemon/services/virtual_tree.hpp"
#include "daemon/skill_registry/skill_metadata.hpp"

namespace ow::daemon::skill_registry {

using services::SkillDefinition;

// A (path, description) pair of the skipped and invalid lists.
struct SkillLoadNotice {
  std::string path;
  std::string description;
  friend bool operator==(const SkillLoadNotice&, const SkillLoadNotice&) = default;
};

inline constexpr std::string_view kSkippedExtraDirDescription = "symlinked extra skill directory skipped by configuration";
inline constexpr std::string_view kSkippedLinkDescription = "symlink skipped by configuration";

// An active plugin of the registry's plugin resource catalog.
struct PluginPackage {
  std::string name;
  std::optional<std::string> package_digest;
  friend bool operator==(const PluginPackage&, const PluginPackage&) = default;
};

// <home>/.agents/skills; nothing without a home directory.
std::optional<std::filesystem::path> resolve_global_agents_skills_dir(const std::optional<std::filesystem::path>& home);
std::filesystem::path agents_skills_dir(const std::filesystem::path& project);
std::filesystem::path project_skills_dir(const std::filesystem::path& project);

// What discovery needs besides the directories: the build version put into the built-in texts
// and whether the duder-only skill is admitted (DUDER_ENV exactly "1").
struct BuiltinSkillContext {
  std::string build_version;
  bool duder = false;
  // Where the built-in texts are read; null: the program's own tree.
  const services::VirtualTree* tree = nullptr;
  // The duder flag from this process's environment.
  static BuiltinSkillContext from_environment(std::string_view build_version);
};

class SkillRegistry final : public services::SkillRegistry {
 public:
  SkillRegistry() = default;

  // Weakest first: built-in, global agents, global, each extra directory in order, project
  // agents, project. The first error aborts and nothing is kept. A built-in text that does not
  // parse is a defect of the program and throws std::logic_error.
  static std::expected<SkillRegistry, SkillRegistryError> discover_and_load_with_extra_dirs(
      std::uint8_t spice_level, const std::optional<std::filesystem::path>& global_skills_dir,
      const std::optional<std::filesystem::path>& project_skills_dir, bool follow_symlinks,
      std::vector<SkillLoadNotice>& skipped, std::vector<SkillLoadNotice>& invalid,
      const std::optional<std::filesystem::path>& project_agents_skills_dir,
      const std::optional<std::filesystem::path>& global_agents_skills_dir,
      const std::vector<std::filesystem::path>& extra_dirs, const BuiltinSkillContext& builtin);

  // Sorted by name.
  std::vector<SkillDefinition> definitions() const override;
  // Sorted by name as well: a hash map has no order of its own worth keeping.
  std::vector<SkillDefinition> list() const override { return definitions(); }
  std::optional<SkillDefinition> get(std::string_view name) const override;
  std::vector<std::string> active_plugin_names() const override;

  // All names, ascending by byte order.
  std::vector<std::string> names() const;
  std::size_t size() const { return skills_.size(); }

  // The definition under its name, replacing a same-named one; the plugin catalog stays.
  SkillRegistry with_skill_replaced(SkillDefinition definition) &&;
  // Inserts only when the name is free; nothing (the definition dropped) when it is taken.
  const SkillDefinition* insert_plugin_skill(SkillDefinition definition);
  // The active plugins, kept in name order, and the catalog their resources are read from.
  void set_plugin_catalog(std::vector<PluginPackage> plugins,
                          std::shared_ptr<const services::PluginResourceCatalog> resources = nullptr);
  std::shared_ptr<const services::PluginResourceCatalog> plugin_resources() const override { return resources_; }
  // A copy without the skills that came from plugins and without plugins.
  SkillRegistry without_plugin_skills() const;

  // Compact JSON of every observable part: skills by name (tags sorted) and the plugins.
  std::string canonical_fingerprint() const;

 private:
  friend std::expected<void, SkillRegistryError> load_skill_directory(
      const std::filesystem::path& dir, std::unordered_map<std::string, SkillDefinition>& skills, bool follow_symlinks,
      std::vector<SkillLoadNotice>& skipped, std::vector<SkillLoadNotice>& invalid);
  std::unordered_map<std::string, SkillDefinition> skills_;
  std::vector<PluginPackage> plugins_;
  std::shared_ptr<const services::PluginResourceCatalog> resources_;
};

// One skills directory into the map being built; a later same-named skill replaces an earlier.
std::expected<void, SkillRegistryError> load_skill_directory(const std::filesystem::path& dir,
                                                             std::unordered_map<std::string, SkillDefinition>& skills,
                                                             bool follow_symlinks, std::vector<SkillLoadNotice>& skipped,
                                                             std::vector<SkillLoadNotice>& invalid);

}  // namespace ow::daemon::skill_registry
