#include "cli/exec/extensions.hpp"

#include "base/log/log.hpp"

namespace ow::cli::exec {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExtensionsTarget = "ostrawind_cli::exec::tools_extensions";

// The global hook file loads; a project one only when the developer approved its bytes in an
// interactive session, since a headless run cannot ask.
class FileHookLoader final : public ExecHookLoader {
 public:
  std::expected<daemon::StartupHooks, ExecError> load(const std::optional<fs::path>& global_dir,
                                                      const fs::path& project_root,
                                                      const fs::path& project_config_dir) const override {
    auto loaded = daemon::load_headless_hooks(global_dir, project_root, project_config_dir / "hooks.json",
                                              daemon::resolve_effective_global_config_dir(global_dir));
    if (!loaded) return std::unexpected(ExecError(ExecError::Kind::HookLoad, std::move(loaded.error())));
    return std::move(*loaded);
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
  return {std::make_shared<FileHookLoader>(), std::make_shared<InertMcpConnector>(), std::make_shared<InertDrainWaits>()};
}

}  // namespace ow::cli::exec
