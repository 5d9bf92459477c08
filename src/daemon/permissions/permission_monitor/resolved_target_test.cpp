#include "daemon/permissions/permission_monitor/resolved_target.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::permissions {
namespace {

namespace fs = std::filesystem;

class ResolvedTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string();
    env_.set("HOME", root_ + "/h");
    fs::create_directories(dir_ / "p/sub");
    fs::create_directories(dir_ / "h");
    std::ofstream(dir_ / "p/.env") << "x";
    fs::create_symlink(".env", dir_ / "p/e");
    fs::create_symlink(root_ + "/h/.bashrc", dir_ / "p/dangling");
    fs::create_symlink(root_ + "/h", dir_ / "p/home");
  }
  std::optional<std::string> resolve(std::string_view path) {
    return resolve_file_tool_target(path, root_ + "/p", env_);
  }

  base::TempDir dir_;
  std::string root_;
  config::MapEnvironment env_;
};

TEST_F(ResolvedTarget, Cases) {
  struct Case {
    const char* path;
    std::optional<std::string> expected;   // below the root
  };
  const Case cases[] = {
      {".env", "/p/.env"},
      {".ENV", "/p/.env"},            // a case-folded name meets the file it opens
      {"e", "/p/.env"},               // links followed
      {"dangling", "/h/.bashrc"},     // writing through it creates its target
      {"home/new", "/h/new"},         // a link in the parent
      {"sub/new.txt", "/p/sub/new.txt"},
      {"~/x", "/h/x"},
      {"nodir/x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto expected = c.expected ? std::optional(root_ + *c.expected) : std::nullopt;
    EXPECT_EQ(resolve(c.path), expected) << c.path;
  }
}

rt::Task<void> resolve_on_the_pool(std::string path, std::string cwd, const config::Environment* env,
                                   std::string expected) {
  auto joined = co_await spawn_resolved_file_tool_target(std::move(path), std::move(cwd), *env).join();
  EXPECT_TRUE(joined);
  if (!joined) co_return;
  EXPECT_EQ(*joined, std::optional(expected));
}

TEST_F(ResolvedTarget, RunsOnTheBlockingPool) {
  rt::TestRuntime runtime;
  runtime.block_on(resolve_on_the_pool(".ENV", root_ + "/p", &env_, root_ + "/p/.env"));
}

}  // namespace
}  // namespace ow::daemon::permissions
