// The counting allocator in child processes (allocator_child.cpp), with and without the worker
// variable: counting is fixed at a process's first allocation.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

Ran run_child(const std::string& scenario, bool worker) {
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("OSTRAWIND_TOOL_FLOW_WORKER=")) continue;
    env_texts.emplace_back(*e);
  }
  if (worker) env_texts.emplace_back("OSTRAWIND_TOOL_FLOW_WORKER=1");
  std::vector<char*> env;
  for (auto& e : env_texts) env.push_back(e.data());
  env.push_back(nullptr);
  std::string binary = OW_ALLOCATOR_CHILD;
  std::string argument = scenario;
  char* argv[] = {binary.data(), argument.data(), nullptr};
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  pid_t pid = 0;
  Ran ran;
  const int spawned = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ran.out = drain(out[0]);
  ran.err = drain(err[0]);
  if (spawned != 0) return ran;
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

TEST(CountingAllocator, Scenarios) {
  const struct {
    std::string scenario;
    bool worker;
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      // Reaching the budget exactly is allowed; one byte more stops the process.
      {"exact-budget", true, 65, "used 1000\n", "tool-flow worker: tool-flow worker memory limit exceeded\n"},
      // A block from before counting started takes nothing back: the count neither wraps nor
      // loses the block counted since.
      {"before-counting", true, 0, "on 0\ncounted 100\nearly freed 100\nall freed 0\n", ""},
      {"reallocation", true, 0,
       "allocated 1000\nshrunk 400\ngrown 1500\naligned 1600\naligned shrunk 1550\ncontents kept\nreleased 0\n", ""},
      // Sized and unsized, aligned and nothrow forms all release what they charged.
      {"every-form", true, 0, "array 80\naligned 128\naligned array 256\nsized 24\nnothrow 8\ncontainers gone 0\n", ""},
      {"plain-large", false, 0, "not a worker\nallocated 1 GiB\n", ""},
      // Nor does a worker refuse anything before counting is switched on.
      {"plain-large", true, 0, "switched on\nallocated 1 GiB\n", ""},
  };
  for (const auto& row : rows) {
    const Ran ran = run_child(row.scenario, row.worker);
    const std::string name = row.scenario + (row.worker ? " (worker)" : "");
    EXPECT_EQ(ran.status, row.status) << name << "\n" << ran.err;
    EXPECT_EQ(ran.out, row.out) << name;
    EXPECT_EQ(ran.err, row.err) << name;
  }
}

}  // namespace
