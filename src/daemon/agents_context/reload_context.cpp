#include "daemon/agents_context/reload_context.hpp"

#include <algorithm>
#include <system_error>

#include "daemon/state/app_state.hpp"

namespace ow::daemon::routes::reload::agents_context {
namespace fs = std::filesystem;
namespace ac = daemon::agents_context;

namespace {

void gather(ReloadedAgentsContext& out, ac::ContextLoad load) {
  for (ac::AgentsContextFile& file : load.files) {
    fs::path key = file.path;
    out.files.insert_or_assign(std::move(key), std::move(file));
  }
  out.skipped_symlinks.insert(out.skipped_symlinks.end(), std::make_move_iterator(load.skipped_symlinks.begin()),
                              std::make_move_iterator(load.skipped_symlinks.end()));
}

}  // namespace

bool path_already_loaded(const state::AgentsLoadedSet& set, const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return false;
  return set.with([&](const std::map<fs::path, std::string>& loaded) { return loaded.contains(canonical); });
}

rt::Task<ReloadedAgentsContext> reload_agents_context(std::shared_ptr<state::AppState> state,
                                                      templating::TemplateContext context, bool follow_symlinks,
                                                      std::vector<fs::path> previously_loaded) {
  const fs::path project = state->identity.session_context.project_dir;
  std::error_code ec;
  const fs::path canonical_project = fs::canonical(project, ec);
  // Never the daemon's running loader.
  const ac::AgentsLoader loader(ec ? std::nullopt : std::optional<fs::path>(canonical_project));
  ReloadedAgentsContext out;
  std::optional<fs::path> global_dir = ac::global_config_dir(*state);   // named: see docs/HACKING.md
  gather(out, co_await ac::load_global_agents_context(loader, std::move(global_dir), context, follow_symlinks));
  gather(out, co_await ac::load_ancestor_agents_context(loader, project, context, follow_symlinks));
  gather(out, co_await ac::load_project_root_agents_context(loader, project, context, follow_symlinks));
  std::stable_sort(previously_loaded.begin(), previously_loaded.end());
  for (const fs::path& path : previously_loaded) {
    if (path_already_loaded(*loader.shared_set(), path)) continue;
    ac::ContextLoad again;
    ac::ContextTree tree = co_await loader.load_context_tree(path, project, context, follow_symlinks);
    again.files = std::move(tree.loaded);
    again.skipped_symlinks = std::move(tree.skipped_symlinks);
    gather(out, std::move(again));
  }
  out.loaded_set = loader.loaded_set_copy();
  co_return out;
}

}  // namespace ow::daemon::routes::reload::agents_context
