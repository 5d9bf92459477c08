// The AGENTS.md context rebuilt for a configuration reload: a fresh loader runs the global,
// ancestor and project-root loads, then loads again every earlier path they did not deliver.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/agents_context/agents_context.hpp"

namespace ow::daemon::routes::reload::agents_context {

struct ReloadedAgentsContext {
  // By the path the loads returned it under.
  std::map<std::filesystem::path, daemon::agents_context::AgentsContextFile> files;
  std::vector<services::SymlinkSkipNotice> skipped_symlinks;
  std::map<std::filesystem::path, std::string> loaded_set;   // the fresh loader's
};

// Never fails.
rt::Task<ReloadedAgentsContext> reload_agents_context(std::shared_ptr<state::AppState> state,
                                                      templating::TemplateContext context, bool follow_symlinks,
                                                      std::vector<std::filesystem::path> previously_loaded);

// False when the path cannot be canonicalised.
bool path_already_loaded(const state::AgentsLoadedSet& set, const std::filesystem::path& path);

}  // namespace ow::daemon::routes::reload::agents_context
