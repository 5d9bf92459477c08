// patch_edit against git on this repository's own history: git_diff_to_v4a.py writes the
// change of a real commit as a V4A patch, the tool applies it to the parent's tree, and the
// result must be the child's tree byte for byte. Commits are picked so that adds, updates,
// deletes and moves all occur.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/project_walk/test_trees.hpp"
#include "daemon/tools/patch_edit.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools::patch_edit_peer_test {
namespace {

namespace fs = std::filesystem;
using project_walk::capture_command;
using project_walk::shell_quote;

const std::string kRepo = shell_quote(OW_SOURCE_DIR);

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// The kinds of change of a commit ("A", "D", "M", "R"), none when it is too large to be quick.
std::set<std::string> kinds_of(const std::string& commit) {
  auto listed = capture_command("git -C " + kRepo + " diff --name-status -M " + commit + "^ " + commit);
  std::set<std::string> kinds;
  if (!listed) return kinds;
  const auto rows = lines_of(*listed);
  if (rows.size() > 40) return kinds;
  for (const auto& row : rows) kinds.insert(row.substr(0, 1));
  return kinds;
}

void extract(const std::string& commit, const fs::path& into) {
  fs::create_directories(into);
  ASSERT_TRUE(capture_command("git -C " + kRepo + " archive " + commit + " | tar -x -C " + shell_quote(into.string())))
      << commit;
}

TEST(PatchEditPeer, RealCommitsOfThisRepository) {
  const bool tools = std::system("git --version >/dev/null 2>&1 && python3 --version >/dev/null 2>&1") == 0;
  OW_SKIP_WITHOUT_PEER(tools, "git and python3");
  auto history = capture_command("git -C " + kRepo + " log --no-merges --format=%H -n 400 2>/dev/null");
  // An exported tree or a shallow clone has no history to replay: nothing to compare.
  if (!history || lines_of(*history).size() < 2) GTEST_SKIP() << "no history at " << OW_SOURCE_DIR;

  // And the newest commits of each kind: as the history grows, the last 400 can hold no rename.
  std::vector<std::string> commits = lines_of(*history);
  for (const char* kind : {"A", "D", "M", "R"}) {
    auto of_kind = capture_command("git -C " + kRepo + " log --no-merges -M --diff-filter=" + kind +
                                   " --format=%H -n 40 2>/dev/null");
    if (!of_kind) continue;
    for (const std::string& commit : lines_of(*of_kind)) {
      if (std::ranges::find(commits, commit) == commits.end()) commits.push_back(commit);
    }
  }

  const std::string script = shell_quote(std::string(OW_SOURCE_DIR) + "/src/daemon/tools/git_diff_to_v4a.py");
  std::set<std::string> covered;
  std::size_t applied = 0;
  PatchEditTool tool;
  for (const std::string& commit : commits) {
    if (covered.size() == 4 && applied >= 4) break;
    const auto kinds = kinds_of(commit);
    const bool adds_a_kind = std::ranges::any_of(kinds, [&](const auto& k) { return !covered.contains(k); });
    if (kinds.empty() || (!adds_a_kind && applied >= 4)) continue;

    project_fs::TestTree tree;
    const fs::path patch_file = tree.path("patch.v4a");
    auto status = capture_command("python3 " + script + " " + kRepo + " " + commit + "^ " + commit + " > " +
                                  shell_quote(patch_file.string()) + " 2>/dev/null; echo $?");
    ASSERT_TRUE(status) << commit;
    if (*status == "3\n") continue;   // not expressible in V4A (binary, symbolic link, ...)
    ASSERT_EQ(*status, "0\n") << commit;

    extract(commit + "^", tree.path("parent"));
    extract(commit, tree.path("child"));
    const fs::path root = tree.path("parent");
    core::ToolContext context(root, {}, nullptr, "s", "a");
    context.file_access = std::make_shared<allowed_paths::SessionFileAccess>(
        root, root, allowed_paths::NoCallGrants{}, allowed_paths::make_shared_allowed_paths(root),
        std::make_shared<allowed_paths::CwdExternalCache>());
    rt::TestRuntime runtime;
    boost::json::object input{{"patch", project_fs::read_whole_file(patch_file)}};
    const core::ToolOutput out = runtime.block_on(tool.execute(boost::json::value(std::move(input)), context));
    ASSERT_FALSE(out.is_error) << commit << ": " << text_of(out);
    EXPECT_TRUE(files_below(root) == files_below(tree.path("child"))) << commit << " differs from its child tree";
    covered.insert(kinds.begin(), kinds.end());
    ++applied;
  }
  if (lines_of(*history).size() < 400 && covered.size() < 4) GTEST_SKIP() << "the short history lacks a kind of change";
  EXPECT_GE(applied, 4u);
  EXPECT_EQ(covered, (std::set<std::string>{"A", "D", "M", "R"}));
}

}  // namespace
}  // namespace ow::daemon::tools::patch_edit_peer_test
