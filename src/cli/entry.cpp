#include "cli/entry.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/daemon_command.hpp"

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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::printf("ostrawind %s\n", OW_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "ostrawind: no command given; only --version and daemon are available so far\n");
  return 2;
}

}  // namespace ow::cli
