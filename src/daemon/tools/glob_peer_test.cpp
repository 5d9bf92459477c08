// The listing compared with fd and git on real trees: this checkout, plus any trees named in
// OW_WALK_PEER_TREES (colon-separated, e.g. an unpacked Debian source package).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "core/tool/tool_paths.hpp"
#include "daemon/project_walk/test_trees.hpp"
#include "daemon/tools/glob.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using project_walk::shell_quote;
using Paths = std::set<std::string>;

Paths lines_of(const std::string& text, std::string_view strip_prefix = {}) {
  Paths out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.starts_with("./")) line.erase(0, 2);
    if (!strip_prefix.empty() && line.starts_with(strip_prefix)) line.erase(0, strip_prefix.size());
    if (!line.empty()) out.insert(line);
    at = end + 1;
  }
  return out;
}

// What the tool lists for `pattern` with no `path`, relative to `tree`.
Paths glob_listing(const fs::path& tree, std::string_view pattern, bool include_hidden) {
  const auto spec = core::glob_search_spec(std::nullopt, pattern);
  auto glob = core::CharGlobMatcher::make(spec.pattern, false);
  EXPECT_TRUE(glob) << pattern;
  if (!glob) return {};
  const std::vector<GlobSearchRoot> roots{{fs::weakly_canonical(tree / spec.root), tree, tree, false}};
  auto found = collect_unique_matches(roots, *glob, true, include_hidden, SymlinkMode::none, nullptr,
                                      project_walk::WalkBudget::with_timeout(std::chrono::seconds(120)));
  EXPECT_FALSE(found.budget_exhausted);
  Paths out;
  for (const auto& m : found.matches) out.insert(m.display_path);
  return out;
}

std::vector<fs::path> peer_trees() {
  std::vector<fs::path> trees{fs::canonical(OW_SOURCE_DIR)};
  for (auto& tree : project_walk::trees_from_env("OW_WALK_PEER_TREES")) trees.push_back(std::move(tree));
  return trees;
}

TEST(GlobPeerTest, SameFilesAsFd) {
  OW_SKIP_WITHOUT_PEER(std::system("fdfind --version >/dev/null 2>&1") == 0, "fdfind (fd-find)");
  for (const auto& tree : peer_trees()) {
    for (std::string_view pattern : {"**/*.cpp", "**/*.c", "*.md", "src/**/*.hpp", "src/**/*.h", "**/*"}) {
      const auto spec = core::glob_search_spec(std::nullopt, pattern);
      if (!fs::is_directory(tree / spec.root)) continue;
      // fd matches a pattern without "/" against the file name, one with "/" against the whole path.
      const bool full = spec.pattern.find('/') != std::string::npos;
      const std::string fd_pattern = full ? (spec.pattern.starts_with("**/") ? "" : "**/") + spec.pattern : spec.pattern;
      const std::string command = "cd " + shell_quote(tree.string()) + " && fdfind -t f --glob " +
                                  (full ? "--full-path " : "") + shell_quote(fd_pattern) + " " +
                                  (spec.root == "." ? std::string() : shell_quote(spec.root));
      const auto fd = project_walk::capture_command(command);
      ASSERT_TRUE(fd) << command;
      const auto listed = glob_listing(tree, pattern, false);
      EXPECT_EQ(listed, lines_of(*fd)) << tree << " " << pattern;
      if (pattern == "**/*") {
        EXPECT_GT(listed.size(), 100u) << tree;
      }
    }
  }
}

TEST(GlobPeerTest, SameFilesAsGitOnACleanCheckout) {
  OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1") == 0, "git");
  const fs::path tree = fs::canonical(OW_SOURCE_DIR);
  const auto git = project_walk::capture_command("git -C " + shell_quote(tree.string()) + " ls-files -co --exclude-standard");
  OW_SKIP_WITHOUT_PEER(git.has_value(), "a git checkout at " << tree);
  // git lists links and tracked files alike; the walk (links not followed) lists regular files.
  Paths expected;
  for (const auto& path : lines_of(*git)) {
    struct stat st {};
    if (::lstat((tree / path).c_str(), &st) == 0 && S_ISREG(st.st_mode)) expected.insert(path);
  }
  Paths listed;
  for (const auto& path : glob_listing(tree, "**/*", true)) {
    if (path != ".git" && !path.starts_with(".git/")) listed.insert(path);
  }
  EXPECT_GT(listed.size(), 100u);
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace ow::daemon::tools
