// The main conversation's AGENTS.md context: the template context the bodies render against
// (from the application state, or from a sub-agent's own values), the global configuration
// directory's file and the files of the project's ancestors, and the project root's file,
// each loaded with the files it links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/model.hpp"
#include "daemon/agents_context/agents_loader.hpp"
#include "daemon/templating/template_context.hpp"
#include "rt/task.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::agents_context {

// What one of the loaders below delivered.
struct ContextLoad {
  std::vector<AgentsContextFile> files;
  std::vector<services::SymlinkSkipNotice> skipped_symlinks;
  std::size_t ancestor_count = 0;   // the ancestor walk only
  bool discovered = false;          // some directory had a context file
};

// The state's configuration-directory override, else the user's configuration directory.
std::optional<std::filesystem::path> global_config_dir(const state::AppState& state);
// `daemon.follow_symlinks_for_configs` of the current configuration; on when unset.
bool follow_symlinks_for_configs(const state::AppState& state);
// The model the session runs with, as templates see it.
templating::ActiveModelDescriptor active_model_descriptor(const state::AppState& state);
templating::ActiveModelDescriptor model_descriptor(const config::ModelConfig& model);
// The session's shared loader: the state's loaded set, the project exempt from the owner check.
AgentsLoader shared_loader(const state::AppState& state);

templating::TemplateContext agents_md_template_context_from_state(const state::AppState& state,
                                                                  const templating::ActiveModelDescriptor& model);

// The session's project variables as templates see them: a mapping of texts.
templating::ProjectVars project_vars_of(const state::AppState& state);

// What a sub-agent's runner holds for its AGENTS.md context.
struct SubagentTemplateSources {
  std::optional<std::string> facet_name;
  std::shared_ptr<const services::FacetRegistry> facets;
  std::shared_ptr<const services::SubagentRegistry> subagents;
  std::shared_ptr<const services::SkillRegistry> skills;
  std::vector<std::string> mcp_server_names;
  std::uint8_t spice_level = 1;
  templating::ProjectVars project_vars;
  std::filesystem::path project_dir;
  std::string harness_type;
  std::vector<std::string> orchestrators;
};
// `tools` is taken as given, unsorted.
templating::TemplateContext agents_md_template_context_for_subagent(const SubagentTemplateSources& sources,
                                                                    const templating::ActiveModelDescriptor& model,
                                                                    std::vector<std::string> tools);

rt::Task<ContextLoad> load_global_agents_context(AgentsLoader loader, std::optional<std::filesystem::path> config_dir,
                                                 templating::TemplateContext context, bool follow_symlinks);
// The ancestors of the canonical project directory, the file-system root first.
rt::Task<ContextLoad> load_ancestor_agents_context(AgentsLoader loader, std::filesystem::path project_dir,
                                                   templating::TemplateContext context, bool follow_symlinks);
// No log event of its own.
rt::Task<ContextLoad> load_project_root_agents_context(AgentsLoader loader, std::filesystem::path project_dir,
                                                       templating::TemplateContext context, bool follow_symlinks);

// The canonical ancestors of `canonical_project`, root first; the project itself is not one.
std::vector<std::filesystem::path> ancestor_directories(const std::filesystem::path& canonical_project);

}  // namespace ow::daemon::agents_context
