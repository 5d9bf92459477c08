// The loaded skills as prompt assembly reads them. skill_registry::SkillRegistry is the
// production form (discovery from the skills directories); InMemorySkillRegistry serves tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/services/definition_origin.hpp"
#include "daemon/services/plugin_resource_catalog.hpp"

namespace ow::daemon::services {

// Modification time (nanoseconds since the Unix epoch) and length of a skill file at load.
struct SkillOriginStat {
  __extension__ unsigned __int128 modified_nanos = 0;
  std::uint64_t len = 0;
  // Follows symbolic links; nothing when the metadata or a usable modification time is missing.
  static std::optional<SkillOriginStat> from_path(const std::filesystem::path& path);
  friend bool operator==(const SkillOriginStat&, const SkillOriginStat&) = default;
};

struct SkillDefinition {
  std::string name;
  std::string description;
  // The body after local-resource expansion; a template when `ostrawind` is set.
  std::string raw_body_template;
  std::vector<std::string> tags;
  bool disable_model_invocation = false;
  // Where it came from: a project skill file, or a plugin resource with its package digest.
  std::optional<std::filesystem::path> skill_file;
  std::optional<std::string> plugin_resource;
  std::optional<std::string> package_digest;
  std::optional<std::string> license;
  std::optional<std::string> compatibility;
  std::map<std::string, std::string> metadata;
  bool ostrawind = false;
  DefinitionOrigin origin;
  std::optional<FilesystemOrigin> local_origin;
  std::optional<SkillOriginStat> origin_stat;
  friend bool operator==(const SkillDefinition&, const SkillDefinition&) = default;
};

class SkillRegistry {
 public:
  virtual ~SkillRegistry() = default;
  // Sorted by name (byte order).
  virtual std::vector<SkillDefinition> definitions() const = 0;
  // In the registry's own order.
  virtual std::vector<SkillDefinition> list() const = 0;
  virtual std::optional<SkillDefinition> get(std::string_view name) const = 0;
  // Plugins that contribute skills.
  virtual std::vector<std::string> active_plugin_names() const = 0;
  // The resource files of the published plugins; null when no plugin was ever published.
  virtual std::shared_ptr<const PluginResourceCatalog> plugin_resources() const { return nullptr; }
};

class InMemorySkillRegistry final : public SkillRegistry {
 public:
  explicit InMemorySkillRegistry(std::vector<SkillDefinition> skills = {}, std::vector<std::string> plugins = {});
  std::vector<SkillDefinition> definitions() const override;
  std::vector<SkillDefinition> list() const override;
  std::optional<SkillDefinition> get(std::string_view name) const override;
  std::vector<std::string> active_plugin_names() const override;

 private:
  std::vector<SkillDefinition> skills_;
  std::vector<std::string> plugins_;
};

}  // namespace ow::daemon::services
