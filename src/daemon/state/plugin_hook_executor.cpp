#include "daemon/state/plugin_hook_executor.hpp"

#include "base/log/log.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_lifecycle.hpp"

namespace ow::daemon::state {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::plugin_lifecycle";

bool is_plugin_entry(const hooks::HookEntry& entry) { return entry.name.starts_with(kPluginHookPrefix); }

}  // namespace

void DaemonPluginHealthSink::plugin_health_changed(core::PluginHealthSnapshot snapshot) {
  core::DaemonEvent event(rl::Box<core::DaemonEvent::PluginHealthChanged>(
      core::DaemonEvent::PluginHealthChanged{std::move(snapshot)}));
  auto sent = events_.try_send(std::move(event));
  if (sent) {
    counter_.fetch_add(1);
    return;
  }
  using Kind = rt::mpsc::TrySendError<core::DaemonEvent>::Kind;
  if (sent.error().kind == Kind::full)
    OW_LOG_WARN(kTarget, "plugin health event dropped: dispatch channel full");
  else
    OW_LOG_WARN(kTarget, "plugin health event dropped: dispatch channel closed");
}

rt::Task<std::expected<std::string, hooks::HookError>> PluginWasmHookExecutor::execute(std::string plugin,
                                                                                      std::string event,
                                                                                      std::string input) {
  std::shared_ptr<AppState> app = app_.lock();
  std::shared_ptr<PluginLifecycleHandle> lifecycle = app ? app->services.plugin_lifecycle.get() : nullptr;
  if (!lifecycle || !lifecycle->registrations()->contains(plugin))
    co_return std::unexpected(hooks::HookError{hooks::HookError::Kind::UnknownExtensionExport, plugin, event});
  std::shared_ptr<extensions::PluginHookScheduler> scheduler = lifecycle->hook_scheduler();
  rt::Task<std::expected<std::string, hooks::HookError>> running =
      scheduler->execute(std::move(plugin), std::move(event), std::move(input));
  co_return co_await std::move(running);
}

std::shared_ptr<hooks::WasmHookExecutor> daemon_wasm_hook_executor(AppState& app) {
  return std::make_shared<PluginWasmHookExecutor>(app.weak_from_this());
}

hooks::HookEntry plugin_hook_entry(const std::string& plugin, const std::string& event) {
  hooks::HookEntry entry;
  entry.name = std::string(kPluginHookPrefix) + plugin + ":" + event;
  entry.event = event;
  entry.handler_kind = hooks::HandlerKind::wasm;
  entry.handler = plugin;
  return entry;
}

void install_plugin_hook_entries(AppState& app, std::vector<hooks::HookEntry> entries) {
  std::shared_ptr<hooks::HookDispatcher> current = app.services.hook_dispatcher.get();
  std::vector<hooks::HookEntry> combined;
  if (current)
    for (hooks::HookEntry& entry : current->entries())
      if (!is_plugin_entry(entry)) combined.push_back(std::move(entry));
  for (hooks::HookEntry& entry : entries) combined.push_back(std::move(entry));
  auto built = hooks::HookDispatcher::with_executor(std::move(combined), daemon_wasm_hook_executor(app));
  if (!built) {
    OW_LOG_WARN(kTarget, "plugin hook dispatcher rebuild failed; keeping prior dispatcher", {"err", built.error().display()});
    return;
  }
  app.services.hook_dispatcher.set(std::move(*built));
}

std::shared_ptr<hooks::HookDispatcher> with_plugin_hooks(AppState& app,
                                                         const std::shared_ptr<hooks::HookDispatcher>& configured) {
  std::vector<hooks::HookEntry> combined;
  if (configured)
    for (hooks::HookEntry& entry : configured->entries())
      if (!is_plugin_entry(entry)) combined.push_back(std::move(entry));
  if (std::shared_ptr<PluginLifecycleHandle> lifecycle = app.services.plugin_lifecycle.get())
    for (const hooks::HookEntry& entry : *lifecycle->plugin_hook_entries()) combined.push_back(entry);
  auto built = hooks::HookDispatcher::with_executor(std::move(combined), daemon_wasm_hook_executor(app));
  if (!built) {
    OW_LOG_WARN(kTarget, "plugin hook dispatcher rebuild failed; keeping prior dispatcher", {"err", built.error().display()});
    return configured;
  }
  return std::move(*built);
}

}  // namespace ow::daemon::state
