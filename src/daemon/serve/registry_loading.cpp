#include "daemon/serve/registry_loading.hpp"

#include "core/ids/directories.hpp"
#include "daemon/serve/launch_helpers.hpp"
#include "daemon/startup/startup_helpers.hpp"

namespace ow::daemon::serve {
namespace fs = std::filesystem;

namespace {

using E = DaemonStartupError;

bool follow_symlinks(const config::Config& config) { return !config.daemon || config.daemon->follow_symlinks_for_configs; }

// The configuration's `daemon.discovery` lists first, then the command line's.
ExtraDirs extra_dirs(const config::Config& config, const ExtraDirs& command_line) {
  return session_extra_dirs(config, command_line);
}

}  // namespace

std::expected<SkillRegistryLoaded, DaemonStartupError> load_skill_registry(
    const fs::path& project_root, const std::optional<fs::path>& global_config_dir, const config::EffectiveConfig& effective,
    const std::vector<fs::path>& command_line_dirs) {
  const config::Config& config = effective.config;
  const auto spice = static_cast<std::uint8_t>(config.daemon ? config.daemon->spice_level : config::SpiceLevel::standard);
  std::optional<fs::path> global_skills;
  if (global_config_dir) {
    global_skills = *global_config_dir / "skills";
  } else if (auto root = core::config_root()) {
    global_skills = *root / "skills";
  }
  const std::optional<std::string> home = core::env_text("HOME");
  const std::optional<fs::path> global_agents =
      skill_registry::resolve_global_agents_skills_dir(home ? std::optional<fs::path>(*home) : std::nullopt);
  const ExtraDirs extra = extra_dirs(config, ExtraDirs{command_line_dirs, {}, {}});
  SkillRegistryLoaded out;
  auto loaded = skill_registry::SkillRegistry::discover_and_load_with_extra_dirs(
      spice, global_skills, skill_registry::project_skills_dir(project_root), follow_symlinks(config), out.skipped,
      out.invalid, skill_registry::agents_skills_dir(project_root), global_agents, extra.skills,
      skill_registry::BuiltinSkillContext::from_environment(build_version()));
  if (!loaded) return std::unexpected(E{E::SkillRegistryLoad{loaded.error().display()}});
  out.registry = std::move(*loaded);
  return out;
}

std::expected<facet_registry::FacetRegistryLoad, DaemonStartupError> load_facet_registry(
    const fs::path& project_root, const std::optional<fs::path>& global_config_dir, const config::EffectiveConfig& effective,
    const std::vector<fs::path>& command_line_dirs, const services::SkillRegistry& skills) {
  std::optional<fs::path> global_facets;
  if (global_config_dir) global_facets = facet_registry::global_facets_dir(*global_config_dir);
  const ExtraDirs extra = extra_dirs(effective.config, ExtraDirs{{}, command_line_dirs, {}});
  auto loaded = facet_registry::FacetRegistry::discover_and_load_with_extra_dirs(
      project_root, facet_registry::project_facets_dir(project_root), global_facets, extra.facets, effective, skills,
      follow_symlinks(effective.config));
  if (!loaded) return std::unexpected(E{E::FacetRegistryLoad{loaded.error().display()}});
  return std::move(*loaded);
}

std::expected<subagent_registry::SubagentRegistry, DaemonStartupError> load_subagent_registry(
    const fs::path& project_root, const std::optional<fs::path>& global_config_dir, const config::EffectiveConfig& effective,
    const std::vector<fs::path>& command_line_dirs, const services::SkillRegistry& skills) {
  subagent_registry::SubagentDirectories dirs;
  dirs.project_root = project_root;
  dirs.project_dir = subagent_registry::project_subagents_dir(project_root);
  dirs.global_dir = subagent_registry::resolve_global_subagents_dir(global_config_dir);
  dirs.extra_dirs = extra_dirs(effective.config, ExtraDirs{{}, {}, command_line_dirs}).subagents;
  auto loaded = subagent_registry::SubagentRegistry::discover_and_load_with_extra_dirs(
      dirs, effective, skills, follow_symlinks(effective.config), effective.model_group_routes);
  if (!loaded) return std::unexpected(E{E::SubagentRegistryLoad{loaded.error().display()}});
  return std::move(*loaded);
}

}  // namespace ow::daemon::serve
