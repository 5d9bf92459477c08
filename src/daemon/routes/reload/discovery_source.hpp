// What a reload re-discovers from besides the configuration: the session's own extra
// directories and the hooks loader, which carries the project hooks approval rule of start-up.
// Start-up installs it once; without it a reload searches no session directories and keeps
// the live hooks.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/hooks/hook_registry.hpp"

namespace ow::daemon::state {
class AppState;
}

namespace ow::daemon::routes::config_reload {

struct ReloadedHooks {
  std::shared_ptr<hooks::HookDispatcher> dispatcher;
  hooks::EventRegistry registry;
  // Set when the project layer waits for approval: starts the question once the staged
  // (global-only) dispatcher is live.
  std::function<void()> ask_project_hooks;
};

struct ReloadDiscoverySource {
  std::vector<std::filesystem::path> skills_dirs;      // the session's own, after the configured ones
  std::vector<std::filesystem::path> facets_dirs;
  std::vector<std::filesystem::path> subagents_dirs;
  // Loads both hook layers again; the loader's text on failure.
  std::function<std::expected<ReloadedHooks, std::string>(std::shared_ptr<state::AppState>)> load_hooks;
};

void install_reload_discovery_source(std::shared_ptr<const ReloadDiscoverySource> source);
std::shared_ptr<const ReloadDiscoverySource> reload_discovery_source();

}  // namespace ow::daemon::routes::config_reload
