#include "cli/exec/extensions.hpp"

#include "base/log/log.hpp"

namespace ow::cli::exec {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExtensionsTarget = "ostrawind_cli::exec::tools_extensions";

class InertHookLoader final : public ExecHookLoader {
 public:
  std::expected<daemon::StartupHooks, ExecError> load(const std::optional<fs::path>& global_dir,
                                                      const fs::path& project_config_dir) const override {
    std::vector<fs::path> dirs;
    if (global_dir) dirs.push_back(*global_dir);
    dirs.push_back(project_config_dir);
    if (auto refused = daemon::refuse_configured_hooks(dirs))
      return std::unexpected(ExecError(ExecError::Kind::HookLoad, std::move(*refused)));
    return daemon::StartupHooks{daemon::hooks::HookDispatcher::empty(), daemon::hooks::EventRegistry::builtin()};
  }
};

class InertMcpConnector final : public ExecMcpConnector {
 public:
  rt::Task<std::vector<std::string>> connect_enabled(std::map<std::string, bool> servers) const override {
    for (const auto& [name, enabled] : servers) {
      if (enabled) OW_LOG_INFO(kExtensionsTarget, "exec MCP reconnect did not reach Connected", {"server", name});
    }
    co_return std::vector<std::string>{};
  }
};

class InertDrainWaits final : public ExecDrainWaits {
 public:
  rt::Task<std::vector<std::string>> settle(rt::Instant) const override { co_return std::vector<std::string>{}; }
};

}  // namespace

ExecExtensions inert_exec_extensions() {
  return {std::make_shared<InertHookLoader>(), std::make_shared<InertMcpConnector>(), std::make_shared<InertDrainWaits>()};
}

}  // namespace ow::cli::exec
