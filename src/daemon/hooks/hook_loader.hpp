// Reads the global and the project `hooks.json`, combines them (project negations remove
// global hooks by name), checks them against the event registry and builds the dispatcher.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "daemon/hooks/hook_dispatcher.hpp"
#include "daemon/hooks/hook_error.hpp"

namespace ow::daemon::hooks {

// The layers the loader reads: the global file (absent when none resolves) and the project's
// `.ostrawind/hooks.json`.
std::expected<std::shared_ptr<HookDispatcher>, HookError> load_with_global_override(
    const std::optional<std::filesystem::path>& global_dir, const std::filesystem::path& project_dir,
    const EventRegistry& registry);

// The global file through XDG_CONFIG_HOME (when set and non-empty) else HOME/.config.
std::expected<std::shared_ptr<HookDispatcher>, HookError> load_with_executor_and_registry(
    const std::optional<std::string>& xdg_config_home, const std::optional<std::string>& home,
    const std::filesystem::path& project_dir, const EventRegistry& registry);

// Loads the two given files (either may be absent) without looking anything up.
std::expected<std::shared_ptr<HookDispatcher>, HookError> load_hook_files(
    const std::optional<std::filesystem::path>& global_file, const std::filesystem::path& project_file,
    const EventRegistry& registry);

// Both layers of one load: the global file alone, the two combined (project negations applied),
// and the project file's own entries alone. Fails as load_hook_files on the combined files.
struct HookLayers {
  std::shared_ptr<HookDispatcher> global_only;
  std::shared_ptr<HookDispatcher> combined;
  std::shared_ptr<HookDispatcher> project_only;
};
std::expected<HookLayers, HookError> load_hook_layers(const std::optional<std::filesystem::path>& global_file,
                                                      const std::filesystem::path& project_file,
                                                      const EventRegistry& registry);

// The entries a dispatcher holds, as the serialised list a reload compares.
std::string serialized_entries(const HookDispatcher& dispatcher);

}  // namespace ow::daemon::hooks
