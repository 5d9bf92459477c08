// Test helper: `start_token_probe <pid>` prints that process's start token, or the error text.
#include <cstdio>
#include <cstdlib>

#include "proc/start_token.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto token = ow::proc::process_start_token(static_cast<pid_t>(std::atoi(argv[1])));
  if (!token) {
    std::printf("error %s\n", token.error().display().c_str());
    return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*token));
  return 0;
}
