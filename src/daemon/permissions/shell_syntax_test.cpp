#include <gtest/gtest.h>
#include "daemon/permissions/shell_analysis.hpp"
namespace ow::daemon::permissions {
TEST(Scratch, X) {
  for (const char* l : {"git commit -m 'fix it' --amend", "a && b || c; d", "{rm,-rf,x}", "cat <<E\nhi\nE\n", "if :; then rm x; fi; ls"}) {
    for (auto& s : parse_shell_command_subjects(l)) {
      std::printf("%s | %s | %s\n", s.command.c_str(), s.opaque_reason ? std::string(debug_name(*s.opaque_reason)).c_str() : "-", s.executable.value_or("").c_str());
    }
  }
}
}
