#include "cli/configurator_launch.hpp"

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "cli/commands/config/config.hpp"
#include "cli/configurator/runner.hpp"
#include "cli/interactive_logging.hpp"
#include "core/ids/directories.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
namespace cc = commands::config_command;

configurator::ConfigFileOps production_ops() {
  configurator::ConfigFileOps ops;
  ops.resolve = [](const std::optional<fs::path>& dir) -> std::expected<configurator::ConfiguratorPaths, std::string> {
    auto target = OW_TRY(cc::resolve_user_config_dir(dir));
    return configurator::ConfiguratorPaths{target.file, target.dir, false};
  };
  ops.content_differs = cc::config_content_differs;
  ops.archive = [](const fs::path& path) -> std::expected<void, std::string> {
    OW_TRY(cc::archive_config_file(path));
    return {};
  };
  ops.write = [](const fs::path& path, std::string_view bytes) { return cc::write_config_file_atomically(path, bytes); };
  return ops;
}

CommandOutcome run(const std::optional<fs::path>& config_dir) {
  auto ran = configurator::run_configurator(config_dir, production_ops());
  if (!ran) return report(ran.error());
  return {};
}

}  // namespace

CommandOutcome launch_configurator(const std::optional<fs::path>& config_dir) {
  auto logs = core::logs_dir();
  if (!logs) return run(config_dir);
  auto log = init_configurator_logging(*logs);
  if (!log) return report("failed to initialize configurator logging: " + log.error().display());
  // Nothing is installed for `config` at start-up; should a sink be there, it stays.
  auto scope = base::log::install(std::move(log->sink), std::move(log->filter));
  return run(config_dir);
}

}  // namespace ow::cli
