// A plan write or edit killed with SIGKILL before each of its file-system operations leaves the
// old plan or the new one, never a partial file, and the next write sweeps what it left.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/test_temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Ran {
  int status = 0;
  std::string out;
};

Ran run_child(const std::string& mode, const fs::path& dir, std::uint64_t n) {
  const std::string command = std::string(OW_PLAN_CRASH_CHILD) + " " + mode + " '" + dir.string() + "' " + std::to_string(n);
  Ran ran;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[256];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) ran.out.append(buffer, got);
  ran.status = ::pclose(pipe);
  return ran;
}

std::uint64_t ops_of(const Ran& ran) { return std::stoull(ran.out.substr(ran.out.find(' ') + 1)); }

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void seed(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "plan-001.md", std::ios::binary) << "the old plan\n";
}

class PlanKillPoints : public ::testing::TestWithParam<std::string> {};

TEST_P(PlanKillPoints, EveryKillLeavesAWholePlan) {
  const std::string mode = GetParam();
  const ow::base::TempDir tmp;
  const fs::path dir = tmp.path() / "plans";
  seed(dir);
  const Ran full = run_child(mode, dir, 0);
  ASSERT_TRUE(WIFEXITED(full.status) && WEXITSTATUS(full.status) == 0) << full.out;
  const std::uint64_t ops = ops_of(full);
  ASSERT_GE(ops, 4u);
  for (std::uint64_t n = 1; n <= ops; ++n) {
    SCOPED_TRACE("killed before operation " + std::to_string(n));
    seed(dir);
    const Ran killed = run_child(mode, dir, n);
    // The shell reports the child's SIGKILL as its own, or as exit status 137.
    ASSERT_TRUE((WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) ||
                (WIFEXITED(killed.status) && WEXITSTATUS(killed.status) == 128 + SIGKILL))
        << killed.status << " " << killed.out;
    if (mode == "edit") {
      const std::string plan = read_text(dir / "plan-001.md");
      EXPECT_TRUE(plan == "the old plan\n" || plan == "the new plan\n") << plan;
    } else {
      EXPECT_EQ(read_text(dir / "plan-001.md"), "the old plan\n");
      if (fs::exists(dir / "plan-002.md")) {
        EXPECT_EQ(read_text(dir / "plan-002.md"), "the new plan\n");
      }
    }
    // The next write sweeps the temporary and takes the next free number.
    const Ran next = run_child("write", dir, 0);
    ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.out;
    for (const std::string& name : names(dir)) EXPECT_FALSE(name.starts_with('.')) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PlanKillPoints, ::testing::Values("write", "edit"));

}  // namespace
