// What the plugin tests share: a built C guest read from the fixtures directory (the test target
// defines OW_PLUGIN_FIXTURES_DIR) and instantiated, and host operations whose required operations
// answer empty successes, for tests that override only the operations they watch. Only tests
// include this.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "extensions/host_ops/host_ops.hpp"
#include "extensions/plugin_extism.hpp"

namespace ow::extensions::testing {

// The bytes of the guest module `<stem>.wasm`; empty when it was not built.
inline std::string guest_wasm(const std::string& stem) {
  std::ifstream in(std::string(OW_PLUGIN_FIXTURES_DIR) + "/" + stem + ".wasm", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The guest `<stem>.wasm` compiled with `spec` (named "guest" when the spec names nothing) and
// instantiated; a compile failure reads "compile: " and the compiler's text.
inline std::expected<std::unique_ptr<PluginInstance>, std::string> guest_instance(const std::string& stem,
                                                                                PluginModuleSpec spec = {}) {
  if (spec.plugin_name.empty()) spec.plugin_name = "guest";
  auto compiled = compile_plugin_wasm(guest_wasm(stem), std::move(spec));
  if (!compiled) return std::unexpected("compile: " + compiled.error());
  return PluginInstance::create(*compiled);
}

class QuietHostOps : public HostOps {
 public:
  rt::Task<HostOpResult<std::string>> execute_file_read(std::string, std::string) override { co_return ""; }
  rt::Task<HostOpResult<NetworkResponse>> execute_network_request(std::string, std::string,
                                                                  std::unordered_map<std::string, std::string>,
                                                                  std::optional<std::string>, HostOpTimeout) override {
    co_return NetworkResponse{};
  }
  HostOpResult<void> enqueue_notification(core::Notification) override { return {}; }
  HostOpResult<void> emit_card(PluginCard) override { return {}; }
  HostOpResult<core::SessionStateSnapshot> build_session_state_snapshot(std::string, std::string,
                                                                        std::vector<core::Capability>) override {
    return core::SessionStateSnapshot{};
  }
  rt::Task<HostOpResult<std::string>> execute_file_write(std::string, std::string, std::string) override { co_return ""; }
  rt::Task<HostOpResult<std::string>> execute_shell(std::string, std::string, std::optional<std::uint32_t>,
                                                    HostOpTimeout) override {
    co_return "";
  }
  rt::Task<HostOpResult<std::string>> dispatch_model_query(std::string, std::string, std::string, HostOpTimeout) override {
    co_return "";
  }
};

}  // namespace ow::extensions::testing
