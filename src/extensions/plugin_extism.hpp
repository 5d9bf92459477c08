// The plugin side of the WebAssembly engine: the Extism guest kernel ("extism:host/env"), the
// WASI preview1 functions a plugin may import, the host functions ("extism:host/user") its
// approved capabilities allow, and the call convention (input bytes in, output bytes or an
// error text out). A plugin reaches nothing of the machine except through host functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event/event_types.hpp"
#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_host_fns.hpp"
#include "extensions/wasm/wasm_engine.hpp"

namespace ow::extensions {

inline constexpr std::uint32_t kPluginMemoryMaxPages = 1024;
inline constexpr std::uint64_t kPluginFuel = 5'000'000'000ULL;
inline constexpr std::size_t kPluginVarsMaxBytes = 1'048'576;
inline constexpr std::string_view kExtismEnvModule = "extism:host/env";
inline constexpr std::string_view kExtismUserModule = "extism:host/user";
inline constexpr std::string_view kWasiModule = "wasi_snapshot_preview1";
// A host function of an instance that no host operations are bound to answers as the placeholder
// host operations do while the daemon binds the plugin lifecycle.
inline constexpr std::string_view kHostFunctionsUnavailable =
    R"({"ok":false,"error":"operation not available in this context: placeholder lifecycle host ops"})";

class PluginHttpRegistrationStageV1;

// The host functions of each capability, in the capability order.
std::vector<std::string_view> host_function_names(core::Capability capability);

// The compiled form of one plugin module with what every instance of it gets: the configuration
// entries and the approved capabilities. Instances are made from it without decoding again.
struct PluginModuleSpec {
  std::string plugin_name;
  std::vector<std::pair<std::string, std::string>> config;
  std::set<core::Capability> approved;
  // What the host functions run their operations on; none answers them as unavailable.
  std::shared_ptr<HostOps> host_ops;
};

class CompiledPlugin {
 public:
  CompiledPlugin(std::shared_ptr<const wasm::CompiledModule> module, PluginModuleSpec spec)
      : module_(std::move(module)), spec_(std::move(spec)) {}
  const std::shared_ptr<const wasm::CompiledModule>& module() const { return module_; }
  const PluginModuleSpec& spec() const { return spec_; }

 private:
  std::shared_ptr<const wasm::CompiledModule> module_;
  PluginModuleSpec spec_;
};

// Compiles module bytes under the plugin limits; the error is the engine's own text.
std::expected<std::shared_ptr<const CompiledPlugin>, std::string> compile_plugin_wasm(std::string_view bytes,
                                                                                    PluginModuleSpec spec);

class PluginInstance {
 public:
  ~PluginInstance();
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;

  // Runs `_initialize` once when exported. The error is the engine's text.
  static std::expected<std::unique_ptr<PluginInstance>, std::string> create(
      std::shared_ptr<const CompiledPlugin> compiled);

  bool export_exists(std::string_view name) const;
  // Calls an export of type () -> i32 (0 is success, else the guest's error text) or () -> ().
  // Holds the instance for the whole call; the budget is full at every call.
  std::expected<std::string, std::string> call(std::string_view name, std::string_view input,
                                               const PluginCallContext& context = {});
  // Holding the lock, a caller may check what it must and then call_while_locked.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::expected<std::string, std::string> call_while_locked(const std::unique_lock<std::mutex>& held,
                                                            std::string_view name, std::string_view input,
                                                            const PluginCallContext& context) {
    (void)held;
    return call_locked(name, input, context);
  }
  std::shared_ptr<wasm::CancelHandle> cancel_handle() const;
  // The stage the registration host function submits to; none for a plugin without serve_http.
  void set_http_registration_stage(std::shared_ptr<PluginHttpRegistrationStageV1> stage);
  const std::shared_ptr<const CompiledPlugin>& compiled() const { return compiled_; }

  struct Kernel;

 private:
  PluginInstance() = default;
  std::expected<std::string, std::string> call_locked(std::string_view name, std::string_view input,
                                                      const PluginCallContext& context);
  std::shared_ptr<const CompiledPlugin> compiled_;
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<wasm::Instance> instance_;
  std::mutex mutex_;
};

}  // namespace ow::extensions
