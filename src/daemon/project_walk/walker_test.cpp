#include "daemon/project_walk/walker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::project_walk {
namespace {

namespace fs = std::filesystem;
using project_fs::TestTree;

std::vector<std::string> files_of(const fs::path& root, WalkOptions options) {
  std::mutex mutex;
  std::vector<std::string> out;
  walk(root, options, [&](const WalkItem& item) {
    if (item && item->kind == EntryKind::file) {
      std::lock_guard lock(mutex);
      out.push_back(fs::path(item->path).lexically_relative(root).string());
    }
    return WalkAction::proceed;
  });
  std::sort(out.begin(), out.end());
  return out;
}

// Several threads list what one thread lists, links followed, loops ended, nothing twice.
TEST(WalkerTest, ThreadsAgreeAndLoopsEnd) {
  TestTree tree;
  std::vector<std::string> expected;
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 40; ++f) {
      const auto name = fmt::format("d{}/e{}/f{}.txt", d, f % 4, f);
      tree.write(name, "");
      expected.push_back(name);
    }
    tree.symlink(fmt::format("d{}/e0/up", d), "../..");
  }
  tree.symlink("self", ".");
  std::sort(expected.begin(), expected.end());
  WalkOptions options;
  options.follow_links = true;
  for (std::size_t threads : {1, 4}) {
    options.threads = threads;
    EXPECT_EQ(files_of(tree.root(), options), expected) << threads;
  }
}

TEST(WalkerTest, DepthLimitAndQuit) {
  TestTree tree;
  tree.write("a/b/c/deep.txt", "");
  tree.write("a/top.txt", "");
  WalkOptions options;
  options.max_depth = 2;
  EXPECT_EQ(files_of(tree.root(), options), std::vector<std::string>{"a/top.txt"});
  std::size_t seen = 0;
  walk(tree.root(), WalkOptions{}, [&](const WalkItem&) {
    ++seen;
    return WalkAction::quit;
  });
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace ow::daemon::project_walk
