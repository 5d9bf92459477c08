#include "daemon/project_fs/project_fs.hpp"

#include <gtest/gtest.h>

#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/beneath_opener.hpp"
#include "daemon/project_fs/fold_match.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::project_fs {
namespace {

using core::ToolError;

std::string describe(const std::expected<std::string, ToolError>& r) {
  return r ? "ok:" + *r : "err:" + r.error().display();
}

TEST(NormalizeRelativePath, KeepsNormalComponentsOnly) {
  struct Row {
    std::string_view input;
    std::string_view expected;   // "err:<display>" for failures
  };
  const Row rows[] = {
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"./a.txt", "a.txt"},
      {"a//b/", "a/b"},
      {".", "err:invalid input"},
      {"a/..", "err:invalid input"},
      {"", "err:invalid input"},
      {"/etc/passwd", "err:invalid input"},
      {"a/../../x", "err:path traversal outside project root"},
  };
  for (const Row& row : rows) {
    auto r = normalize_tool_path(row.input);
    std::string got = r ? r->string() : "err:" + r.error().display();
    EXPECT_EQ(got, row.expected) << row.input;
  }
}

TEST(ResolveCwdRelativeToProject, StaysBelowTheRootByComponents) {
  struct Row {
    std::string_view path;
    std::string_view expected;
  };
  const Row rows[] = {
      {"../x", "ok:x"},
      {"/p", "ok:."},
      {"/p/../p2/f", "err:path traversal outside project root"},
      {"/p2/f", "err:path traversal outside project root"},
      {"", "err:invalid input"},
      {"y/./z", "ok:sub/y/z"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(resolve_cwd_relative_to_project("/p", "/p/sub", row.path)), row.expected) << row.path;
  }
  EXPECT_EQ(normalize_lexically_under("/a/b/../../../c").string(), "/c");
}

class ProjectFsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("project/notes.md", "notes\n");
    tree_.write("project/docs/README.md", "readme\n");
    tree_.write("project/bin.dat", std::string("\xff\xfe", 2));
    tree_.write("project/twins/Readme.md", "1");
    tree_.write("project/twins/README.MD", "2");
    tree_.mkdir("project/empty");
    tree_.fifo("project/pipe");
    tree_.write("outside/secret.txt", "secret\n");
    tree_.symlink("project/inner_link", tree_.path("project/docs"));
    tree_.symlink("project/outer_link", tree_.path("outside"));
    tree_.symlink("project/final_link.md", tree_.path("project/notes.md"));
    tree_.symlink("project/dangling", tree_.path("project/nowhere"));
  }
  std::filesystem::path project() const { return tree_.path("project"); }
  TestTree tree_;
};

TEST_F(ProjectFsTree, ReadToStringFollowsOnlyLinksThatStayInside) {
  struct Row {
    std::string_view path;
    std::string_view expected;
  };
  const Row rows[] = {
      {"notes.md", "ok:notes\n"},
      {"docs/README.md", "ok:readme\n"},
      {"docs/readme.md", "ok:readme\n"},   // the one entry that folds to the same name
      {"inner_link/README.md", "ok:readme\n"},
      {"outer_link/secret.txt", "err:path traversal outside project root"},
      {"final_link.md", "err:path traversal outside project root"},
      {"dangling/x", "err:permission denied"},
      {"../outside/secret.txt", "err:path traversal outside project root"},
      {"bin.dat", "err:file not found"},
      {"empty", "err:file not found"},
      {"pipe", "err:file not found"},   // refused without blocking
      {"missing.md", "err:file not found: missing.md (parent exists; nearest entries: inner_link, outer_link, dangling)"},
      {"twins/readme.md", "err:file not found: twins/readme.md (parent exists; nearest entries: README.MD, Readme.md)"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(read_to_string(project(), row.path)), row.expected) << row.path;
  }
}

TEST_F(ProjectFsTree, ResolveExistingPathGivesCanonicalPathsInsideTheRoot) {
  struct Row {
    std::string_view path;
    std::string expected;
  };
  const Row rows[] = {
      {"docs/README.md", "ok:" + tree_.path("project/docs/README.md").string()},
      {"inner_link/README.md", "ok:" + tree_.path("project/docs/README.md").string()},
      {"final_link.md", "ok:" + tree_.path("project/notes.md").string()},
      {"docs/readme.md", "ok:" + tree_.path("project/docs/README.md").string()},
      {"outer_link/secret.txt", "err:path traversal outside project root"},
      {"nope/x.md", "err:file not found: nope/x.md"},
      {"twins/readme.md", "err:file not found: twins/readme.md (parent exists; nearest entries: README.MD, Readme.md)"},
  };
  for (const Row& row : rows) {
    auto r = resolve_existing_path(project(), row.path);
    std::string got = r ? "ok:" + r->string() : "err:" + r.error().display();
    EXPECT_EQ(got, row.expected) << row.path;
  }
}

// Paths in walk order and out of it: the kept directories are reused only while they are on
// the way; no link is followed, not even one that stays inside.
TEST_F(ProjectFsTree, BeneathOpenerOpensEntriesWithoutFollowingLinks) {
  auto opener = BeneathOpener::open(std::filesystem::canonical(project()));
  ASSERT_TRUE(opener);
  struct Row {
    std::string_view path;
    std::string_view expected;
  };
  const Row rows[] = {
      {"docs/README.md", "ok:readme\n"},
      {"notes.md", "ok:notes\n"},
      {"docs/README.md", "ok:readme\n"},
      {"inner_link/README.md", "err:path traversal outside project root"},
      {"outer_link/secret.txt", "err:path traversal outside project root"},
      {"final_link.md", "err:path traversal outside project root"},
      {"docs/../notes.md", "err:invalid input"},
      {"docs//README.md", "err:invalid input"},
      {"docs/missing.md", "err:file not found"},
      {"notes.md", "ok:notes\n"},
  };
  for (const Row& row : rows) {
    auto fd = opener->open_existing(row.path);
    std::string got;
    if (fd) {
      auto content = read_up_to(fd->get(), 100);
      got = content ? "ok:" + *content : "err:read";
    } else {
      got = "err:" + fd.error().display();
    }
    EXPECT_EQ(got, row.expected) << row.path;
  }
  // A FIFO opens without a writer and without blocking.
  EXPECT_TRUE(opener->open_existing("pipe"));
}

TEST(FoldMatchNames, PrefersExactThenTheSingleFoldedName) {
  auto names = [](std::initializer_list<const char*> list) {
    std::vector<ListingEntry> out;
    for (const char* n : list) out.emplace_back(std::string(n));
    return out;
  };
  FoldMatch m = fold_match_names("README.md", names({"readme.md"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::Matched);
  EXPECT_EQ(m.name, "readme.md");
  m = fold_match_names("readme.md", names({"README.md", "readme.md"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::Matched);
  EXPECT_EQ(m.name, "readme.md");
  m = fold_match_names("caf\u00e9", names({"cafe\u0301"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::Matched);
  EXPECT_EQ(m.name, "cafe\u0301");
  m = fold_match_names("readme.MD", names({"Readme.md", "README.MD"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::Ambiguous);
  EXPECT_EQ(m.candidates, (std::vector<std::string>{"README.MD", "Readme.md"}));
  m = fold_match_names(std::string("\xff", 1), names({"a", "\xff"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::Matched);
  m = fold_match_names("x", names({"\xfe", "y"}));
  EXPECT_EQ(m.kind, FoldMatch::Kind::NoMatch);
  EXPECT_EQ(m.all_names, (std::vector<std::string>{"y"}));
}

TEST(FoldMatch, LargeDirectoriesMatchOnlyExactly) {
  TestTree tree;
  for (int i = 0; i < 5000; ++i) tree.write("big/f" + std::to_string(i), "");
  tree.write("big/Exact.txt", "");
  auto folded = path_listing_match(tree.path("big"), "exact.txt");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->kind, FoldMatch::Kind::NoMatch);
  EXPECT_TRUE(folded->all_names.empty());
  auto missing = fold_lookup_by_path(tree.path("gone"), "x", "gone/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "file not found: gone/x (parent does not exist)");
}

TEST(EscapeNameForDisplay, CutsLongNamesAndEscapesControls) {
  EXPECT_EQ(escape_name_for_display(std::string(300, 'a')), std::string(157, 'a') + "...");
  EXPECT_EQ(escape_name_for_display("a\nb\tc"), "a\\nb\\tc");
  EXPECT_EQ(escape_name_for_display("a\u2028b"), "a\\u{2028}b");
  EXPECT_EQ(escape_name_for_display("with space"), "with space");
  EXPECT_EQ(common_prefix_chars("h\u00e9llo", "h\u00e9lp"), 3u);
}

TEST(AncestorHasEntry, WalksLexicalAncestors) {
  TestTree tree;
  tree.mkdir("p/sub/deeper");
  tree.write("p/.git", "gitdir: elsewhere\n");
  tree.symlink("p/sub/.jj", tree.path("p/nowhere"));
  EXPECT_TRUE(ancestor_has_entry(tree.path("p/sub/deeper"), ".git"));
  EXPECT_FALSE(ancestor_has_entry(tree.path("p/sub/deeper"), ".jj"));   // a dangling link does not count
  EXPECT_FALSE(ancestor_has_entry(tree.path("p/sub"), ".no-such-marker"));
}

}  // namespace
}  // namespace ow::daemon::project_fs
