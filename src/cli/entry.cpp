#include "cli/entry.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/daemon_command.hpp"
#include "cli/exec/command.hpp"
#include "cli/new_command.hpp"

namespace ow::cli {

int run_cli_entry(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "daemon") {
    auto parsed = parse_daemon_args(std::vector<std::string>(argv + 2, argv + argc));
    if (!parsed.args) {
      std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
      return parsed.exit_status;
    }
    return run_daemon_command(std::move(*parsed.args));
  }
  // The global --config-dir may come before the command.
  std::optional<std::filesystem::path> config_dir;
  int at = 1;
  while (at < argc) {
    const std::string_view arg = argv[at];
    if (arg == "--config-dir" && at + 1 < argc) {
      config_dir = argv[at + 1];
      at += 2;
    } else if (arg.starts_with("--config-dir=")) {
      config_dir = std::string(arg.substr(13));
      at += 1;
    } else {
      break;
    }
  }
  if (at < argc && std::string_view(argv[at]) == "exec") {
    // A parse failure is answered before any configuration is read.
    auto parsed = exec::parse_exec_args(std::vector<std::string>(argv + at + 1, argv + argc));
    if (!parsed.args) {
      std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
      return parsed.exit_status;
    }
    return exec::run_exec_command(*parsed.args, config_dir);
  }
  if (at < argc && std::string_view(argv[at]) == "new") {
    auto parsed = parse_new_args(std::vector<std::string>(argv + at + 1, argv + argc));
    if (!parsed.args) {
      std::fputs(parsed.output.c_str(), parsed.exit_status == 0 ? stdout : stderr);
      return parsed.exit_status;
    }
    return dispatch_new_session(*parsed.args, config_dir);
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::printf("ostrawind %s\n", OW_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "ostrawind: no command given; only --version, exec, new --no-attach and daemon are available so far\n");
  return 2;
}

}  // namespace ow::cli
