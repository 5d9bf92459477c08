#include "proc/open_file_limit.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace ow::proc {
namespace {

// In a child process, so a lowered limit can never leak into the other tests.
TEST(RaiseOpenFileLimit, LiftsALoweredSoftLimitToTheHardLimit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    if (limit.rlim_max <= 64) ::_exit(11);
    limit.rlim_cur = 64;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(12);
    auto raised = raise_open_file_limit();
    if (!raised || *raised != limit.rlim_max) ::_exit(13);
    struct rlimit after {};
    if (::getrlimit(RLIMIT_NOFILE, &after) != 0 || after.rlim_cur != limit.rlim_max) ::_exit(14);
    auto again = raise_open_file_limit();   // already at the hard limit
    ::_exit(again && *again == limit.rlim_max ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ow::proc
