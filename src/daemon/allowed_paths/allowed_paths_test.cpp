#include "daemon/allowed_paths/allowed_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::allowed_paths {
namespace {

namespace fs = std::filesystem;
using project_fs::TestTree;
using Access = AllowedPathAccess;
using Kind = AllowedPathKind;

AllowedPathEntry file(Access access, fs::path path) { return {Kind::File, access, std::move(path)}; }
AllowedPathEntry dir(Access access, fs::path path) { return {Kind::Directory, access, std::move(path)}; }

std::vector<fs::path> anchor_paths(const GrantEntries& set) {
  std::vector<fs::path> out;
  for (const auto& [path, anchor] : set.anchors()) out.push_back(path);
  return out;
}

TEST(AllowedPathEntry, AccessThenComponentCoverage) {
  struct Row {
    AllowedPathEntry entry;
    Access wanted;
    std::string_view path;
    bool allowed;
  };
  const Row rows[] = {
      {dir(Access::Read, "/a/b"), Access::Read, "/a/b", true},
      {dir(Access::Read, "/a/b"), Access::Read, "/a/b/c", true},
      {dir(Access::Read, "/a/b"), Access::Read, "/a/bc", false},
      {dir(Access::Read, "/a/b"), Access::Write, "/a/b/c", false},
      {dir(Access::Read, "/a/b"), Access::ReadWrite, "/a/b/c", false},
      {dir(Access::ReadWrite, "/a/b"), Access::Write, "/a/b/c", true},
      {file(Access::Write, "/a/f"), Access::Write, "/a/f", true},
      {file(Access::Write, "/a/f"), Access::Write, "/a/f/g", false},
      {file(Access::Write, "/a/f"), Access::Read, "/a/f", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.entry.allows(row.wanted, row.path), row.allowed) << row.entry.path << " " << row.path;
  }
}

TEST(AllowedPaths, StartsWithTheCanonicalProjectRootOnly) {
  TestTree tree;
  tree.mkdir("project/src");
  tree.mkdir("other");
  tree.symlink("via", tree.path("project"));
  AllowedPaths paths(tree.path("via"));
  ASSERT_EQ(paths.entries().size(), 1u);
  EXPECT_EQ(paths.entries()[0], dir(Access::ReadWrite, tree.path("project")));
  EXPECT_EQ(anchor_paths(paths), std::vector<fs::path>{tree.path("project")});
  EXPECT_TRUE(paths.allows(Access::ReadWrite, tree.path("project/src/x")));
  EXPECT_FALSE(paths.allows(Access::Read, tree.path("other/x")));
  EXPECT_FALSE(paths.allows(Access::Read, tree.path("project2")));
  // A root that cannot be canonicalised is kept as given, without an anchor.
  AllowedPaths missing(tree.path("gone"));
  EXPECT_EQ(missing.entries()[0].path, tree.path("gone"));
  EXPECT_TRUE(missing.anchors().empty());
}

TEST(AllowedPaths, AddSkipsWidensAndAbsorbs) {
  TestTree tree;
  tree.write("data/a.txt", "");
  tree.write("data/b.txt", "");
  tree.mkdir("project");
  const fs::path data = tree.path("data");

  AllowedPaths paths(tree.path("project"));
  paths.add(file(Access::Read, tree.path("project/x")));   // already covered: nothing changes
  EXPECT_EQ(paths.entries().size(), 1u);

  paths.add(file(Access::Read, data / "a.txt"));
  paths.add(file(Access::Write, data / "a.txt"));   // the same file: one entry, read-write
  ASSERT_EQ(paths.entries().size(), 2u);
  EXPECT_EQ(paths.entries()[1], file(Access::ReadWrite, data / "a.txt"));

  paths.add(file(Access::Write, data / "b.txt"));
  paths.add(file(Access::Read, data / "c.txt"));
  paths.add(dir(Access::Read, data));   // absorbs the read-only entry below it, keeps the others
  std::vector<AllowedPathEntry> expected = {dir(Access::ReadWrite, tree.path("project")),
                                            file(Access::ReadWrite, data / "a.txt"),
                                            file(Access::Write, data / "b.txt"), dir(Access::Read, data)};
  EXPECT_EQ(paths.entries(), expected);
  EXPECT_EQ(anchor_paths(paths),
            (std::vector<fs::path>{data, data / "a.txt", data / "b.txt", tree.path("project")}));

  // Read from one entry and write from another make read-write.
  EXPECT_TRUE(paths.allows(Access::ReadWrite, data / "b.txt"));
  EXPECT_FALSE(paths.allows(Access::ReadWrite, data / "d.txt"));
  // The same directory again only widens it; the entries below stay.
  paths.add(dir(Access::Write, data));
  ASSERT_EQ(paths.entries().size(), 4u);
  EXPECT_EQ(paths.entries()[3], dir(Access::ReadWrite, data));
}

TEST(AllowedPathGrantSet, ApprovalSubjectNamesEveryPath) {
  EXPECT_EQ(AllowedPathGrantSet().approval_subject(), std::nullopt);
  EXPECT_EQ(FilesystemAccessDecision{}.approval_subject(), std::nullopt);
  EXPECT_EQ(AllowedPathGrantSet::one(file(Access::Read, "/x/a")).approval_subject(), "/x/a");
  auto three = AllowedPathGrantSet::from_entries(
      {file(Access::Read, "/x/a"), file(Access::Write, "/x/b"), dir(Access::Read, "/y"), file(Access::Write, "/x/a")});
  EXPECT_EQ(three.approval_subject(), "3 filesystem paths:\n/x/a\n/x/b\n/y");
  EXPECT_EQ(three.entries()[0].access, Access::ReadWrite);   // equal entries merged
  EXPECT_EQ(FilesystemAccessDecision{three}.approval_subject(), three.approval_subject());
}

TEST(GrantFile, GrantsReadOnTheCanonicalFile) {
  TestTree tree;
  tree.mkdir("project");
  tree.write("notes/plan.md", "");
  tree.symlink("link.md", tree.path("notes/plan.md"));
  SharedAllowedPaths shared = make_shared_allowed_paths(tree.path("project"));
  EXPECT_EQ(grant_file(shared, tree.path("missing.md")), std::unexpected(core::ToolError{core::ToolError::FileNotFound{}}));
  ASSERT_TRUE(grant_file(shared, tree.path("link.md")));
  AllowedPaths snapshot = snapshot_allowed_paths(shared);
  ASSERT_EQ(snapshot.entries().size(), 2u);
  EXPECT_EQ(snapshot.entries()[1], file(Access::Read, tree.path("notes/plan.md")));
  EXPECT_TRUE(snapshot.anchors().contains(tree.path("notes/plan.md")));
}

TEST(MergeGrantSet, TheApprovedAnchorIsTheOneInForce) {
  TestTree tree;
  tree.mkdir("project");
  tree.mkdir("granted");
  AllowedPaths session(tree.path("project"));
  auto approved = AllowedPathGrantSet::from_entries(
      {dir(Access::ReadWrite, tree.path("granted")), file(Access::Read, tree.path("project/inside"))});
  const Anchor approved_anchor = approved.anchors().at(tree.path("granted"));
  // The directory is replaced between the classification and the approval.
  fs::rename(tree.path("granted"), tree.path("granted.old"));
  tree.mkdir("granted");
  merge_grant_set(session, approved);
  ASSERT_EQ(session.entries().size(), 2u);   // the covered entry was skipped
  EXPECT_EQ(session.entries()[1], dir(Access::ReadWrite, tree.path("granted")));
  const Anchor& in_force = session.anchors().at(tree.path("granted"));
  EXPECT_EQ(in_force.inode, approved_anchor.inode);
  EXPECT_EQ(in_force.handle, approved_anchor.handle);
}

// The removal record as the project file layer shows it for `relative` beneath `base`, with
// the check that answers verify_anchored for `set`.
bool anchored_removal(const GrantEntries& set, const fs::path& base, std::string_view relative) {
  bool verified = false;
  auto removed = project_fs::remove_entry_no_follow_from_parent_checked(
      base, fs::path(std::string(relative)), [&](const project_fs::backend::RemovalCandidate& candidate) {
        verified = verify_anchored(set, candidate);
        return std::expected<void, core::ToolError>(std::unexpected(core::ToolError{core::ToolError::InvalidInput{}}));
      });
  EXPECT_FALSE(removed);   // the check always refuses: nothing is ever removed here
  return verified;
}

TEST(VerifyAnchored, RefusesADirectoryReplacedAfterTheGrant) {
  TestTree tree;
  tree.mkdir("project");
  tree.write("a/sub/f.txt", "");
  tree.write("files/one.txt", "");
  AllowedPaths paths(tree.path("project"));
  paths.add(dir(Access::ReadWrite, tree.path("a")));
  paths.add(file(Access::ReadWrite, tree.path("files/one.txt")));
  EXPECT_TRUE(anchored_removal(paths, tree.path("a"), "sub/f.txt"));
  EXPECT_TRUE(anchored_removal(paths, tree.path("files"), "one.txt"));

  // mv a b; mkdir a: the same name, another directory.
  fs::rename(tree.path("a"), tree.path("b"));
  tree.write("a/sub/f.txt", "");
  EXPECT_FALSE(anchored_removal(paths, tree.path("a"), "sub/f.txt"));
  fs::rename(tree.path("files"), tree.path("files.old"));
  tree.write("files/one.txt", "");
  EXPECT_FALSE(anchored_removal(paths, tree.path("files"), "one.txt"));

  // Read alone is not enough, and neither is an entry without an anchor.
  AllowedPaths read_only(tree.path("project"));
  read_only.add(dir(Access::Read, tree.path("a")));
  EXPECT_FALSE(anchored_removal(read_only, tree.path("a"), "sub/f.txt"));
  AllowedPathGrantSet unanchored;
  unanchored.add(dir(Access::ReadWrite, tree.path("a")), std::nullopt);
  EXPECT_FALSE(anchored_removal(unanchored, tree.path("a"), "sub/f.txt"));
}

TEST(Anchors, AreClosedOnExecAndNeverReachAChild) {
  TestTree tree;
  tree.mkdir("project");
  AllowedPaths paths(tree.path("project"));
  const int fd = paths.anchors().begin()->second.handle->get();
  const int flags = ::fcntl(fd, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  // A real child: the shell sees no descriptor of that number.
  const std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
  EXPECT_NE(std::system(probe.c_str()), 0);
}

TEST(CwdExternalCache, AnswersOnlyForTheSameDirectory) {
  CwdExternalCache cache;
  EXPECT_EQ(cache.get("/w/p"), std::nullopt);
  cache.set("/w/p", true);
  EXPECT_EQ(cache.get("/w/./p"), std::nullopt);   // compared as written, component by component
  EXPECT_EQ(cache.get("/w/p"), true);
  cache.set("/w/p/sub", false);
  EXPECT_EQ(cache.get("/w/p"), std::nullopt);
  EXPECT_EQ(cache.get("/w/p/sub"), false);
  cache.clear();
  EXPECT_EQ(cache.get("/w/p"), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::allowed_paths
