#include "daemon/project_walk/project_walk.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/project_walk/test_stepping_clock.hpp"
#include "daemon/services/project_files.hpp"

namespace ow::daemon::project_walk {
namespace {

namespace fs = std::filesystem;
using project_fs::TestTree;
using Files = std::vector<std::string>;


const EnumerateBudget kUnlimited{};

TEST(ProjectWalkTest, FiltersPerSetting) {
  TestTree tree;
  tree.write("p/README.md", "");
  tree.write("p/src/main.c", "");
  tree.write("p/node_modules/x/index.js", "");
  tree.write("p/web/node_modules/y.js", "");
  tree.write("p/bazel/output/z", "");
  tree.write("p/bazel/src/w", "");
  tree.write("p/.github/ci.yml", "");
  tree.write("p/.env", "");
  tree.write("p/.git/HEAD", "");
  tree.write("p/.gitignore", "ignored.txt\n");
  tree.write("p/.claudeignore", "claude.txt\n");
  tree.write("p/.ostrawindignore", "own.txt\n");
  tree.write("p/ignored.txt", "");
  tree.write("p/claude.txt", "");
  tree.write("p/own.txt", "");
  tree.write("p/.ostrawind/state", "");
  tree.write("outside.txt", "");
  tree.symlink("p/link_file", tree.path("outside.txt"));
  tree.symlink("p/link_dir", tree.path("p/src"));
  struct Case {
    const char* name;
    bool respect;
    bool skip_build;
    Files expected;
  };
  const std::vector<Case> cases{
      {"respected, build outputs skipped", true, true,
       {"README.md", "bazel/", "bazel/src/", "bazel/src/w", "src/", "src/main.c", "web/"}},
      {"respected, build outputs kept", true, false,
       {"README.md", "bazel/", "bazel/output/", "bazel/output/z", "bazel/src/", "bazel/src/w", "node_modules/",
        "node_modules/x/", "node_modules/x/index.js", "src/", "src/main.c", "web/", "web/node_modules/",
        "web/node_modules/y.js"}},
      {"nothing ignored", false, true,
       {".claudeignore", ".env", ".github/", ".github/ci.yml", ".gitignore", ".ostrawind/", ".ostrawind/state",
        ".ostrawindignore", "README.md", "bazel/", "bazel/src/", "bazel/src/w", "claude.txt", "ignored.txt",
        "own.txt", "src/", "src/main.c", "web/"}},
  };
  for (const auto& c : cases) {
    auto result = enumerate_project_files(tree.path("p"), c.respect, nullptr, c.skip_build, kUnlimited);
    EXPECT_EQ(result.files, c.expected) << c.name;
    EXPECT_FALSE(result.truncated) << c.name;
  }
}

TEST(ProjectWalkTest, BudgetsByCountAndTime) {
  TestTree tree;
  for (int i = 0; i < 50; ++i) tree.write(fmt::format("deep/a/f{:02}", i), "");
  tree.write("deep/b/late", "");
  for (int i = 0; i < 20; ++i) tree.write(fmt::format("flat/f{:02}", i), "");
  for (int i = 0; i < 300; ++i) tree.write(fmt::format("slow/a/f{:03}", i), "");
  tree.write("slow/b/late", "");

  // A limit finishes the top-level directory it struck in and lists nothing after it.
  auto deep = enumerate_project_files_with_policy(tree.path("deep"), true, nullptr, false, {10}, false);
  EXPECT_TRUE(deep.truncated);
  EXPECT_EQ(deep.files.size(), 51u);
  EXPECT_EQ(std::count(deep.files.begin(), deep.files.end(), "b/late"), 0);

  auto flat = enumerate_project_files_with_policy(tree.path("flat"), true, nullptr, false, {10}, false);
  EXPECT_TRUE(flat.truncated);
  EXPECT_EQ(flat.files.size(), 10u);

  // Time is read every 256 entries: the clock moves a second per reading, so the first
  // reading after the start (at the 256th entry) finds the second used up.
  auto clock = std::make_shared<SteppingClock>(std::chrono::seconds(1));
  auto slow = enumerate_project_files_with_policy(tree.path("slow"), true, nullptr, false,
                                                  {1000, std::chrono::seconds(1)}, false, clock);
  EXPECT_TRUE(slow.truncated);
  EXPECT_EQ(slow.files.size(), 301u);  // a/ and all its files
  EXPECT_EQ(std::count(slow.files.begin(), slow.files.end(), "b/late"), 0);

  // Inside a working copy the budget applies only when forced.
  tree.mkdir("flat/.git");
  EXPECT_FALSE(enumerate_project_files(tree.path("flat"), true, nullptr, false, {10}).truncated);
  EXPECT_TRUE(enumerate_project_files_with_policy(tree.path("flat"), true, nullptr, false, {10}, true).truncated);
}

TEST(ProjectWalkTest, NoGoDirectoriesUnlessTheWalkStartsInOne) {
  TestTree tree;
  tree.write("Library/proj/a.txt", "");
  tree.write("work/b.txt", "");
  auto no_go = std::make_shared<const core::NoGoDirSet>(tree.root(), nullptr);
  EXPECT_EQ(enumerate_project_files(tree.root(), true, no_go, false, kUnlimited).files,
            (Files{"work/", "work/b.txt"}));
  EXPECT_EQ(enumerate_project_files(tree.path("Library/proj"), true, no_go, false, kUnlimited).files,
            (Files{"a.txt"}));
}

TEST(ProjectWalkTest, MissingRootListsNothingAndSaysWhy) {
  base::log::Capture capture;
  TestTree tree;
  EXPECT_EQ(enumerate_project_files(tree.path("nope"), true, nullptr, false, kUnlimited), EnumerateResult{});
  EXPECT_EQ(capture.lines_with_message("project file enumeration complete (root canonicalize failed)").size(), 1u);
  EXPECT_TRUE(enumerate_directory_children(tree.path("nope"), true, false).empty());
  EXPECT_EQ(capture.lines_with_message("directory children enumeration complete (canonicalize failed)").size(), 1u);
}

TEST(ProjectWalkTest, DirectoryChildren) {
  TestTree tree;
  tree.write("bazel/README.md", "");
  tree.write("bazel/src/x", "");
  tree.write("bazel/output/y", "");
  tree.write("bazel/.git/HEAD", "");
  tree.write("bazel/.env", "");
  tree.write("bazel/ignored", "");
  tree.write("bazel/.gitignore", "ignored\n");
  struct Case {
    bool respect;
    bool skip_build;
    Files expected;
  };
  for (const auto& c : std::vector<Case>{
           {true, true, {"README.md", "src/"}},
           {true, false, {"README.md", "output/", "src/"}},
           {false, true, {".env", ".gitignore", "README.md", "ignored", "src/"}},
       }) {
    EXPECT_EQ(enumerate_directory_children(tree.path("bazel"), c.respect, c.skip_build), c.expected)
        << c.respect << c.skip_build;
  }
}

// The catalog behind `@` references, on the real walk.
TEST(ProjectWalkTest, FileCatalogWalker) {
  TestTree tree;
  tree.write("a.txt", "");
  tree.write("node_modules/b.js", "");
  tree.write(".gitignore", "c.txt\n");
  tree.write("c.txt", "");
  const WalkingProjectFileWalker walker;
  const services::ProjectFileWalker& catalog = walker;
  EXPECT_EQ(catalog.enumerate_project_files_with_policy(tree.root(), services::FileCatalogSettings{}).files,
            (Files{"a.txt"}));
  services::FileCatalogSettings keep_generated;
  keep_generated.exclude_generated = false;
  EXPECT_EQ(catalog.enumerate_project_files_with_policy(tree.root(), keep_generated).files,
            (Files{"a.txt", "node_modules/", "node_modules/b.js"}));
}

}  // namespace
}  // namespace ow::daemon::project_walk
