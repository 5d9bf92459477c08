// What connects the plugin lifecycle to the daemon's hook machinery and event stream: the
// executor that runs `wasm` hook handlers on the lifecycle's hook lanes (only for plugins of the
// published generation), the installation of the published plugins' hook entries beside the
// configured ones, and the sink that forwards lane health to the clients.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/dispatch/scoped_event_sender.hpp"
#include "daemon/hooks/hook_dispatcher.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"

namespace ow::daemon::state {

class AppState;

inline constexpr std::chrono::milliseconds kPluginHookCallTimeout{30'000};
inline constexpr std::string_view kPluginHookPrefix = "plugin:";

// Offers every health change to the event channel without waiting; a full or closed channel
// loses the event with a warning.
class DaemonPluginHealthSink final : public extensions::PluginHealthEventSink {
 public:
  explicit DaemonPluginHealthSink(dispatch::EventSender events) : events_(std::move(events)) {}
  void plugin_health_changed(core::PluginHealthSnapshot snapshot) override;
  std::uint64_t forwarded() const { return counter_.load(); }

 private:
  dispatch::EventSender events_;
  std::atomic<std::uint64_t> counter_{0};
};

// Runs a plugin's hook export on the lifecycle's lanes when the plugin is published now;
// otherwise "extension {plugin}: unknown hook export '{event}'".
class PluginWasmHookExecutor final : public hooks::WasmHookExecutor {
 public:
  explicit PluginWasmHookExecutor(std::weak_ptr<AppState> app) : app_(std::move(app)) {}
  rt::Task<std::expected<std::string, hooks::HookError>> execute(std::string plugin, std::string event,
                                                                 std::string input) override;

 private:
  std::weak_ptr<AppState> app_;
};

std::shared_ptr<hooks::WasmHookExecutor> daemon_wasm_hook_executor(AppState& app);

// "plugin:{plugin}:{event}", handled by the plugin's export for the event.
hooks::HookEntry plugin_hook_entry(const std::string& plugin, const std::string& event);

// Replaces the dispatcher's plugin entries (every entry whose name begins with "plugin:") with
// `entries`; a dispatcher that cannot be built leaves the previous one with a warning.
void install_plugin_hook_entries(AppState& app, std::vector<hooks::HookEntry> entries);

// A dispatcher of configured hooks as the daemon runs it: its own entries whose names do not
// begin with "plugin:", then the published plugins' entries, with the daemon's executor.
std::shared_ptr<hooks::HookDispatcher> with_plugin_hooks(AppState& app, const std::shared_ptr<hooks::HookDispatcher>& configured);

}  // namespace ow::daemon::state
