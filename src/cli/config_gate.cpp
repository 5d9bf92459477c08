#include "cli/config_gate.hpp"

#include <unistd.h>

#include "base/try.hpp"
#include "cli/configurator_launch.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/environment.hpp"

namespace ow::cli {
namespace fs = std::filesystem;

namespace {

fs::path canonical_or_given(const fs::path& dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(dir, ec);
  return ec ? dir : canonical;
}

fs::path user_dir_or_placeholder() {
  if (auto dir = config::user_config_dir()) return *dir;
  return fs::path("<global-config-dir>");
}

// The candidates of no command, `exec`, `models` and `new`.
std::optional<GateDirectories> front_end_directories(const Cli& cli, const std::optional<fs::path>& global_option) {
  fs::path project;
  if (cli.config) {
    project = *cli.config;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    project = cwd / ".ostrawind";
  }
  fs::path global = cli.config ? *cli.config : global_option ? *global_option : user_dir_or_placeholder();
  return GateDirectories{std::move(global), canonical_or_given(project)};
}

}  // namespace

fs::path gate_global_dir(const std::optional<fs::path>& config_dir) {
  return config_dir ? *config_dir : user_dir_or_placeholder();
}

std::optional<GateDirectories> gate_directories(const Cli& cli) {
  if (!cli.command) return front_end_directories(cli, std::nullopt);
  switch (cli.command->name) {
    case CommandName::exec:
    case CommandName::models:
      return front_end_directories(cli, std::nullopt);
    case CommandName::new_session:
      return front_end_directories(cli, std::get<NewArgs>(cli.command->args).global_config);
    case CommandName::daemon: {
      const auto& args = std::get<daemon::DaemonArgs>(cli.command->args);
      // A daemon the front end spawned always has its listener; only one started by hand is gated.
      if (args.listener_fd) return std::nullopt;
      fs::path global = args.global_config ? *args.global_config : user_dir_or_placeholder();
      fs::path project = args.project_config ? *args.project_config : project_config_dir(args.project_path);
      return GateDirectories{std::move(global), canonical_or_given(project)};
    }
    default:
      return std::nullopt;
  }
}

std::string no_config_found_error(std::string_view global_dir) {
  const std::string dir(global_dir);
  return "No Ostrawind config was found. Run `ostrawind --config-dir " + dir +
         " config ui` from an interactive terminal, or edit config directly with `ostrawind --config-dir " + dir +
         " config edit --user`.";
}

namespace {

// Whether either directory holds a configuration file.
std::expected<bool, ErrorReport> config_found(const GateDirectories& dirs) {
  for (const fs::path& dir : {dirs.global_dir, dirs.project_dir}) {
    auto found = config::discover_in(dir);
    if (!found) return std::unexpected(ErrorReport{found.error().display(), false});
    if (found->has_value()) return true;
  }
  return false;
}

}  // namespace

CommandOutcome first_run_config_gate(const Cli& cli) {
  const auto dirs = gate_directories(cli);
  if (!dirs) return {};
  auto found = OW_TRY(config_found(*dirs));
  if (found) return {};
  // From a terminal the configurator opens on the global directory; whatever it leaves behind
  // is looked for again.
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    if (auto ran = launch_configurator(dirs->global_dir); !ran) return ran;
    auto again = OW_TRY(config_found(*dirs));
    if (again) return {};
  }
  return report(no_config_found_error(dirs->global_dir.string()));
}

}  // namespace ow::cli
