// Test helper for the storage lock across processes.
//   lock_holder hold <lock path>         take the lock, print "locked <pid>", wait to be killed
//   lock_holder hold-spawn <lock path>   the same, after spawning `sleep 300`; prints its pid
//   lock_holder try <lock path>          print "acquired" or the refusal's text, then exit
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "session_history/lock.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string_view mode = argv[1];
  auto lock = ow::session_history::SessionStorageLock::try_acquire(argv[2]);
  if (mode == "try") {
    std::printf("%s\n", lock ? "acquired" : lock.error().display().c_str());
    return 0;
  }
  if (!lock) {
    std::printf("failed %s\n", lock.error().display().c_str());
    return 1;
  }
  pid_t shown = ::getpid();
  if (mode == "hold-spawn") {
    char sleep_name[] = "sleep";
    char duration[] = "300";
    char* args[] = {sleep_name, duration, nullptr};
    if (posix_spawnp(&shown, "sleep", nullptr, nullptr, args, environ) != 0) return 1;
  }
  std::printf("locked %d\n", static_cast<int>(shown));
  std::fflush(stdout);
  for (;;) ::pause();
}
