// The search output (before secret filtering and line cuts) compared byte for byte with
// ripgrep on real trees: this checkout's src/, any trees named in OW_WALK_PEER_TREES
// (colon-separated, e.g. an unpacked Debian source package), and small fixtures for the order
// of names and for binary files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/project_walk/test_trees.hpp"
#include "daemon/tools/grep.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using project_walk::capture_command;
using project_walk::shell_quote;

bool has_rg() { return std::system("rg --version >/dev/null 2>&1") == 0; }

struct Case {
  std::vector<std::string> patterns;
  std::vector<std::string> paths;  // relative to the tree; none: the tree itself
  std::size_t context = 0;
  std::string include;
};

std::string ours(const fs::path& tree, const Case& c) {
  GrepSearch search;
  auto matcher = compile_grep_patterns(c.patterns);
  EXPECT_TRUE(matcher) << c.patterns.front();
  if (!matcher) return {};
  search.matcher = std::move(*matcher);
  const std::vector<std::string> paths = c.paths.empty() ? std::vector<std::string>{"."} : c.paths;
  for (const auto& path : paths) {
    const fs::path root = fs::canonical(tree / path);
    search.roots.push_back(GlobSearchRoot{root, tree, tree, fs::is_regular_file(root)});
  }
  if (!c.include.empty()) search.include = *core::CharGlobMatcher::make(c.include, false);
  search.context_lines = c.context;
  search.limit = std::numeric_limits<std::uint64_t>::max();
  auto found = run_grep_search(search, project_walk::WalkBudget::with_timeout(std::chrono::seconds(120)));
  EXPECT_FALSE(found.truncated);
  EXPECT_FALSE(found.budget_exhausted);
  return found.output;
}

std::string rg_command(const fs::path& tree, const Case& c) {
  std::string command = "cd " + shell_quote(tree.string()) +
                        " && rg --no-config -n --column --no-heading --color never --sort path --no-mmap -C " +
                        std::to_string(c.context);
  for (const auto& pattern : c.patterns) command += " -e " + shell_quote(pattern);
  if (!c.include.empty()) command += " -g " + shell_quote(c.include);
  for (const auto& path : c.paths) command += " " + shell_quote(path);
  return command;
}

void expect_same_as_rg(const fs::path& tree, const Case& c) {
  const std::string command = rg_command(tree, c);
  const auto expected = capture_command(command, 1);
  ASSERT_TRUE(expected) << command;
  const std::string actual = ours(tree, c);
  EXPECT_EQ(actual, *expected) << command;
}

TEST(GrepPeerTest, OrderOfNamesAndBinaryFiles) {
  OW_SKIP_WITHOUT_PEER(has_rg(), "rg (ripgrep)");
  project_fs::TestTree tree;
  for (const char* name : {"a-b", "a/b", "a.b", "a/b.c/d", "a/b-c", "a0", "a/b/c", "B", "_x"}) {
    if (std::string_view(name) == "a/b") continue;  // a directory below
    tree.write(name, "hit\nmiss\nhit again\n");
  }
  // A NUL beyond the first 64 KiB read, one in it, and one after a line of the first 3 bytes.
  std::string binary = "hit first\n";
  for (int i = 0; i < 8000; ++i) binary += "filler line\n";
  binary += std::string("x\0 hit\nhit after\n", 17);
  tree.write("m.bin", binary);
  tree.write("n.bin", std::string("\0hit\n", 5));
  tree.write("o.bin", std::string("hit\nhit\0\n", 9));
  tree.write("p.bin", std::string("h\nx\0hit\n", 9));
  for (std::size_t context : {0u, 2u}) {
    expect_same_as_rg(tree.root(), Case{{"hit", "^h$"}, {}, context, ""});
    expect_same_as_rg(tree.root(), Case{{"hit"}, {"a", "a-b", "a.b"}, context, ""});
  }
}

TEST(GrepPeerTest, SameOutputAsRipgrepOnRealTrees) {
  OW_SKIP_WITHOUT_PEER(has_rg(), "rg (ripgrep)");
  const fs::path checkout = fs::canonical(OW_SOURCE_DIR);
  const std::vector<Case> on_src = {
      {{"WalkBudget"}, {"src"}, 0, ""},
      {{"[A-Z][a-z]+Error\\("}, {"src"}, 0, ""},
      {{"kLogTarget", "is_hidden_name", "GlobInput", "SymlinkMode", "quoted_path"}, {"src"}, 0, ""},
      {{"^#include <re2", "\\)$"}, {"src/core"}, 0, ""},
      {{"—|é|→"}, {"src"}, 0, ""},
      {{"TODO|return false;"}, {"src/daemon"}, 2, ""},
      {{"return"}, {"src/base"}, 2, ""},
      {{"std::"}, {"src/rt"}, 0, "*.hpp"},
      {{"WalkBudget"}, {"src"}, 1, "src/daemon/tools/*"},
      {{"WalkBudget"}, {"src/daemon/tools", "src"}, 0, ""},
      {{"WalkBudget"}, {"src/daemon/project_walk", "src/core", "src/daemon/tools/glob.hpp"}, 0, ""},
  };
  for (const auto& c : on_src) {
    auto expected = c;
    // Overlapping roots are searched once, in path order: rg over the outer one alone.
    if (c.paths == std::vector<std::string>{"src/daemon/tools", "src"}) expected.paths = {"src"};
    if (c.paths.size() == 3) expected.paths = {"src/core", "src/daemon/project_walk", "src/daemon/tools/glob.hpp"};
    const std::string command = rg_command(checkout, expected);
    const auto rg = capture_command(command, 1);
    ASSERT_TRUE(rg) << command;
    EXPECT_GT(rg->size(), 0u) << command;
    EXPECT_EQ(ours(checkout, c), *rg) << command;
  }
  for (const auto& tree : project_walk::trees_from_env("OW_WALK_PEER_TREES")) {
    const std::vector<Case> cases = {
        {{"deflate"}, {}, 0, ""},
        {{"[0-9]+\\.[0-9]+\\.[0-9]+"}, {}, 0, ""},
        {{"inflate", "crc32", "adler32", "Z_STREAM_END", "windowBits"}, {}, 2, ""},
        {{"^#if", "\\*/$"}, {}, 0, "*.c"},
        {{"[^\\x00-\\x7F]"}, {}, 1, ""},
        {{"deflate"}, {}, 0, "contrib/minizip/*.c"},
    };
    for (const auto& c : cases) expect_same_as_rg(tree, c);
  }
}

}  // namespace
}  // namespace ow::daemon::tools
