// The directory lists of the skill, facet and sub-agent registries of one session, assembled in
// one place for the daemon's start-up and for the commands that run its machinery in-process
// (exec through the start-up phases, doctor directly), so that their lists cannot drift. The
// discovery, parsing and precedence rules are the registries' own. Each loader blocks: callers
// run it on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "config/effective_config.hpp"
#include "daemon/facet_registry/registry.hpp"
#include "daemon/skill_registry/registry.hpp"
#include "daemon/startup/startup_error.hpp"
#include "daemon/subagent_registry/registry.hpp"

namespace ow::daemon::serve {

struct SkillRegistryLoaded {
  skill_registry::SkillRegistry registry;
  std::vector<skill_registry::SkillLoadNotice> skipped;   // links not followed
  std::vector<skill_registry::SkillLoadNotice> invalid;   // files that did not parse, left out
};

// Project `.ostrawind/skills` and `.agents/skills`, the agents directory under HOME (none when
// HOME is unset), `skills` in the global directory or else in the configuration root, then the
// configuration's `extra_skills_dirs` followed by `command_line_dirs`.
std::expected<SkillRegistryLoaded, DaemonStartupError> load_skill_registry(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& global_config_dir,
    const config::EffectiveConfig& config, const std::vector<std::filesystem::path>& command_line_dirs);

// Project `.ostrawind/facets`, `facets` in the global directory only when one is given (an
// explicit configuration directory reads no user layer), then the configuration's
// `extra_facets_dirs` followed by `command_line_dirs`.
std::expected<facet_registry::FacetRegistryLoad, DaemonStartupError> load_facet_registry(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& global_config_dir,
    const config::EffectiveConfig& config, const std::vector<std::filesystem::path>& command_line_dirs,
    const services::SkillRegistry& skills);

// Project `.ostrawind/subagents`, the global sub-agents directory, then the configuration's
// `extra_subagents_dirs` followed by `command_line_dirs`.
std::expected<subagent_registry::SubagentRegistry, DaemonStartupError> load_subagent_registry(
    const std::filesystem::path& project_root, const std::optional<std::filesystem::path>& global_config_dir,
    const config::EffectiveConfig& config, const std::vector<std::filesystem::path>& command_line_dirs,
    const services::SkillRegistry& skills);

}  // namespace ow::daemon::serve
