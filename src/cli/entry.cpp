#include "cli/entry.hpp"

#include <cstdio>
#include <string_view>

namespace ow::cli {

int run_cli_entry(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::printf("ostrawind %s\n", OW_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "ostrawind: no command given; only --version is available so far\n");
  return 2;
}

}  // namespace ow::cli
