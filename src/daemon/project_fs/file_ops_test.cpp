// Descents and file operations beneath a root path, a canonical parent and a directory handle,
// on real trees: real links, real renames, a real FIFO, a second file system for EXDEV.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>


#include "base/test_umask.hpp"
#include "base/log/log.hpp"
#include "base/test_peers.hpp"
#include "daemon/project_fs/backend/unix.hpp"
#include "daemon/project_fs/fold_match.hpp"
#include "daemon/project_fs/project_fs.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::project_fs {
namespace {

namespace fs = std::filesystem;
using core::ToolError;

template <class T>
std::string describe(const std::expected<T, ToolError>& r) {
  if (!r) return "err:" + r.error().display();
  if constexpr (std::is_same_v<T, fs::path>) {
    return "ok:" + r->string();
  } else {
    return "ok";
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using base::ScopedUmask;

base::UniqueFd open_dir(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return base::UniqueFd(fd);
}

constexpr std::string_view kTraversal = "err:path traversal outside project root";

class FileOpsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("root/docs/README.md", "readme\n");
    tree_.write("root/twins/Readme.md", "1");
    tree_.write("root/twins/README.MD", "2");
    tree_.write("root/notes.txt", "notes\n");
    tree_.write("root/plain_file", "x");
    tree_.mkdir("root/empty");
    tree_.fifo("root/pipe");
    tree_.write("outside/secret.txt", "secret\n");
    tree_.symlink("root/inner", tree_.path("root/docs"));
    tree_.symlink("root/outer", tree_.path("outside"));
    tree_.symlink("root/dangling", tree_.path("root/nowhere"));
    tree_.symlink("root/final_link.txt", tree_.path("root/notes.txt"));
    tree_.symlink("root/out_link.txt", tree_.path("outside/secret.txt"));
  }
  fs::path root() const { return tree_.path("root"); }
  TestTree tree_;
};

TEST_F(FileOpsTree, RootDescentFollowsOnlyLinksThatStayInside) {
  struct Row {
    std::string_view relative;
    std::string expected;   // "ok:<resolved parent>:<final name>" or "err:<display>"
  };
  const Row rows[] = {
      {"docs/README.md", "ok:" + tree_.path("root/docs").string() + ":README.md"},
      {"inner/README.md", "ok:" + tree_.path("root/docs").string() + ":README.md"},
      {"final_link.txt", "ok:" + root().string() + ":final_link.txt"},   // the final name is not examined
      {"outer/secret.txt", std::string(kTraversal)},
      {"plain_file/x", std::string(kTraversal)},
      {"dangling/x", "err:permission denied"},
      {"missing/x", "err:file not found"},
      {"", "err:invalid input"},
      {"../x", "err:invalid input"},
  };
  for (const Row& row : rows) {
    auto r = backend::open_parent_within_root(root(), row.relative);
    std::string got =
        r ? "ok:" + r->resolved_parent.string() + ":" + r->final_name : "err:" + r.error().display();
    EXPECT_EQ(got, row.expected) << row.relative;
  }
}

TEST_F(FileOpsTree, CanonicalParentThatResolvesElsewhereIsRefused) {
  // The caller judged ".../root/docs"; the same text must still name that directory.
  EXPECT_EQ(describe(open_existing_regular_file_from_parent(tree_.path("root/docs"), "README.md")), "ok");
  EXPECT_EQ(describe(open_existing_regular_file_from_parent(tree_.path("root/inner"), "README.md")), kTraversal);
  EXPECT_EQ(describe(open_existing_regular_file_from_parent(tree_.path("root/outer"), "secret.txt")), kTraversal);
  // mv docs docs.old; ln -s outside docs: the judged text now leads outside.
  fs::rename(tree_.path("root/docs"), tree_.path("root/docs.old"));
  fs::create_directory_symlink(tree_.path("outside"), tree_.path("root/docs"));
  EXPECT_EQ(describe(write_file_from_parent(tree_.path("root/docs"), "secret.txt", as_bytes("overwritten"))), kTraversal);
  EXPECT_EQ(read_whole_file(tree_.path("outside/secret.txt")), "secret\n");
  // A root as held is canonicalised instead, so the link is followed there.
  EXPECT_EQ(describe(backend::open_existing_regular_file_beneath(tree_.path("root/docs"), "secret.txt")), "ok");
}

TEST_F(FileOpsTree, HandleDescentNeverFollowsALink) {
  base::UniqueFd dir = open_dir(root());
  struct Row {
    std::string_view relative;
    std::string_view expected;
  };
  const Row rows[] = {
      {"docs/README.md", "ok:README.md"},
      {"inner/README.md", kTraversal},   // even a link that stays inside
      {"outer/secret.txt", kTraversal},
      {"plain_file/x", kTraversal},
      {"../x", kTraversal},
      {"", "err:invalid input"},
  };
  for (const Row& row : rows) {
    auto r = backend::open_parent_in_dir(dir.get(), row.relative, backend::MissingDirectories::refuse);
    std::string got = r ? "ok:" + r->final_name : "err:" + r.error().display();
    EXPECT_EQ(got, row.expected) << row.relative;
  }
  EXPECT_EQ(describe(check_no_symlink_at(dir.get(), "docs/README.md")), "ok");
  EXPECT_EQ(describe(check_no_symlink_at(dir.get(), "final_link.txt")), kTraversal);
  // The walk ends at the first missing component, whatever would follow.
  EXPECT_EQ(describe(check_no_symlink_at(dir.get(), "docs/missing/outer")), "ok");
}

TEST_F(FileOpsTree, WritesLandOnTheNameThatExistsOrANewOne) {
  ScopedUmask mask(022);
  struct Row {
    std::string_view relative;
    std::string expected;
  };
  const Row rows[] = {
      {"./a.txt", "ok:" + tree_.path("root/a.txt").string()},
      {"docs/readme.md", "ok:" + tree_.path("root/docs/README.md").string()},   // the fold match is reported
      {"new/deeper/b.txt", "ok:" + tree_.path("root/new/deeper/b.txt").string()},
      {"inner/c.txt", "ok:" + tree_.path("root/inner/c.txt").string()},
      {"a/../../x", std::string(kTraversal)},
      {".", "err:invalid input"},
      {"final_link.txt", std::string(kTraversal)},
      {"outer/secret.txt", std::string(kTraversal)},
      {"twins/readme.md", "err:file not found: twins/readme.md (parent exists; nearest entries: README.MD, Readme.md)"},
      {"pipe", "err:invalid input"},   // a FIFO without a reader: refused, never blocks
      {"empty", "err:permission denied"},   // EISDIR, as the I/O mapping has it
  };
  for (const Row& row : rows) EXPECT_EQ(describe(write_file(root(), row.relative, as_bytes("new"))), row.expected) << row.relative;
  EXPECT_EQ(read_whole_file(tree_.path("root/docs/README.md")), "new");
  EXPECT_EQ(read_whole_file(tree_.path("root/docs/c.txt")), "new");
  EXPECT_EQ(read_whole_file(tree_.path("root/notes.txt")), "notes\n");
  EXPECT_EQ(read_whole_file(tree_.path("outside/secret.txt")), "secret\n");
  EXPECT_EQ(mode_of(tree_.path("root/a.txt")), 0644u);
  EXPECT_EQ(mode_of(tree_.path("root/new")), 0755u);
  EXPECT_EQ(mode_of(tree_.path("root/new/deeper")), 0755u);
}

TEST_F(FileOpsTree, AFifoWithAReaderIsRefusedBeforeAnythingIsTruncated) {
  int reader = ::open(tree_.path("root/pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  base::UniqueFd keep(reader);
  EXPECT_EQ(describe(write_file(root(), "pipe", as_bytes("x"))), "err:invalid input");
  base::UniqueFd dir = open_dir(root());
  EXPECT_EQ(describe(write_file_at(dir.get(), "pipe", as_bytes("x"))), "err:invalid input");
}

TEST_F(FileOpsTree, CreatesRefuseWhatExists) {
  EXPECT_EQ(describe(create_file(root(), "fresh.txt", as_bytes("1"))), "ok");
  EXPECT_EQ(describe(create_file(root(), "fresh.txt", as_bytes("2"))),
            "err:destination already exists: " + tree_.path("root/fresh.txt").string() + " (nothing was changed)");
  EXPECT_EQ(read_whole_file(tree_.path("root/fresh.txt")), "1");
  // Exclusive creation makes no fold match: the other spelling is a new file beside it.
  EXPECT_EQ(describe(create_file(root(), "FRESH.txt", as_bytes("3"))), "ok");

  tree_.write("root/scaffold/.hidden", "");
  EXPECT_EQ(describe(create_new_file(root(), "scaffold/x.txt", as_bytes(""), true)),
            "err:operation not available in this context: refusing to scaffold into non-empty directory scaffold");
  EXPECT_EQ(describe(create_new_file(root(), "empty/x.txt", as_bytes("e"), true)), "ok");
  EXPECT_EQ(describe(create_new_file(root(), "brand/new/x.txt", as_bytes("n"), true)), "ok");
  EXPECT_EQ(describe(create_new_file(root(), "brand/new/x.txt", as_bytes("n"), false)),
            "err:destination already exists: brand/new/x.txt (nothing was changed)");
}

TEST_F(FileOpsTree, RemovalsTakeTheEntryItself) {
  EXPECT_EQ(describe(remove_file(root(), "final_link.txt")), kTraversal);
  EXPECT_EQ(describe(remove_file(root(), "empty")), "err:invalid input");
  EXPECT_EQ(describe(remove_file(root(), "docs/readme.md")), "ok");   // fold-matched
  EXPECT_FALSE(fs::exists(tree_.path("root/docs/README.md")));

  backend::RemovalCandidate seen;
  auto record = [&seen](const backend::RemovalCandidate& c) -> std::expected<void, ToolError> {
    seen = c;
    return {};
  };
  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "out_link.txt", record)), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree_.path("root/out_link.txt"))));
  EXPECT_EQ(read_whole_file(tree_.path("outside/secret.txt")), "secret\n");   // the target stays
  EXPECT_EQ(seen.root_path, root());
  EXPECT_EQ(seen.parent_path, root());
  EXPECT_EQ(seen.relative_dir, fs::path());
  EXPECT_EQ(seen.entry_name, "out_link.txt");

  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "inner/NOTES", record)), "err:file not found");
  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "empty", record)), "err:invalid input");
  auto veto = [](const backend::RemovalCandidate&) -> std::expected<void, ToolError> {
    return std::unexpected(ToolError{ToolError::AgentBlockDenied{"notes.txt", "blocked"}});
  };
  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "notes.txt", veto)), "err:agentblock denied access: blocked");
  EXPECT_TRUE(fs::exists(tree_.path("root/notes.txt")));
  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "inner/readme.MD", record)), "err:file not found");
  tree_.write("root/docs/Case.txt", "");
  EXPECT_EQ(describe(remove_entry_no_follow_checked(root(), "inner/case.TXT", record)), "ok");
  EXPECT_EQ(seen.parent_path, tree_.path("root/docs"));   // the link inside was followed to its target
  EXPECT_EQ(seen.relative_dir, fs::path("docs"));
  EXPECT_EQ(seen.entry_name, "Case.txt");
}

TEST_F(FileOpsTree, RenamesNeverReplaceADestination) {
  const fs::path docs = tree_.path("root/docs");
  EXPECT_EQ(describe(rename_file_from_parents(root(), "notes.txt", docs, "README.md")),
            "err:destination already exists: " + (docs / "README.md").string() + " (nothing was changed)");
  EXPECT_EQ(read_whole_file(tree_.path("root/notes.txt")), "notes\n");
  EXPECT_EQ(read_whole_file(docs / "README.md"), "readme\n");
  EXPECT_EQ(describe(rename_file_no_replace_from_parents(root(), "notes.txt", root(), "empty")), "err:invalid input");
  EXPECT_EQ(describe(rename_file_from_parents(root(), "final_link.txt", root(), "moved.txt")), kTraversal);
  EXPECT_EQ(describe(rename_file_from_parents(root(), "NOTES.txt", root(), "moved.txt")), "err:file not found");
  EXPECT_EQ(describe(rename_file_no_replace_from_parents(root(), "notes.txt", docs, "moved.txt")), "ok");
  EXPECT_FALSE(fs::exists(tree_.path("root/notes.txt")));
  EXPECT_EQ(read_whole_file(docs / "moved.txt"), "notes\n");

  base::UniqueFd dir = open_dir(root());
  EXPECT_EQ(describe(rename_file_at(dir.get(), "docs/MOVED.TXT", "back.txt", true)), "ok");   // source fold-matched
  EXPECT_EQ(describe(rename_file_at(dir.get(), "back.txt", "docs/README.md", false)),
            "err:destination already exists: docs/README.md (nothing was changed)");
}

TEST_F(FileOpsTree, RenameAcrossFileSystemsIsRefused) {
  const fs::path shm = "/dev/shm";
  struct stat here {};
  struct stat there {};
  const bool separate = ::stat(root().c_str(), &here) == 0 && ::stat(shm.c_str(), &there) == 0 &&
                        here.st_dev != there.st_dev;
  OW_SKIP_WITHOUT_PEER(separate, "a second file system at " << shm);
  std::string pattern = (shm / "ow-exdev-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = fs::canonical(pattern);
  EXPECT_EQ(describe(rename_file_from_parents(root(), "notes.txt", other, "notes.txt")),
            "err:operation not available in this context: operation cannot cross filesystem boundaries");
  EXPECT_TRUE(fs::exists(tree_.path("root/notes.txt")));
  EXPECT_FALSE(fs::exists(other / "notes.txt"));
  fs::remove_all(other);
}

TEST_F(FileOpsTree, ResolutionFollowsLinksOnlyInsideAndCanAppendMissingParts) {
  struct Row {
    std::string_view relative;
    std::string existing;
    std::string writable;
  };
  const std::string docs = tree_.path("root/docs").string();
  const Row rows[] = {
      {"inner/README.md", "ok:" + docs + "/README.md", "ok:" + docs + "/README.md"},
      {"docs/a/b/new.txt", "err:file not found: docs/a/b/new.txt", "ok:" + docs + "/a/b/new.txt"},
      {"docs/new.txt", "err:file not found: docs/new.txt (parent exists; nearest entries: README.md)",
       "ok:" + docs + "/new.txt"},
      {"twins/readme.md", "err:file not found: twins/readme.md (parent exists; nearest entries: README.MD, Readme.md)",
       "err:file not found: twins/readme.md (parent exists; nearest entries: README.MD, Readme.md)"},
      {"outer/secret.txt", std::string(kTraversal), std::string(kTraversal)},
      {"out_link.txt", std::string(kTraversal), std::string(kTraversal)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(resolve_existing_path(root(), row.relative)), row.existing) << row.relative;
    EXPECT_EQ(describe(resolve_writable_path(root(), row.relative)), row.writable) << row.relative;
  }
}

TEST(FileOpsHandleFamily, ScratchStyleWritesUsePrivateModes) {
  ScopedUmask mask(022);
  TestTree tree;
  tree.mkdir("scratch");
  tree.write("scratch/Upper.txt", "old");
  tree.fifo("scratch/pipe");
  base::UniqueFd dir = open_dir(tree.path("scratch"));
  auto written = write_file_at(dir.get(), "notes/list.txt", as_bytes("1"));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, fs::path("notes/list.txt"));
  EXPECT_EQ(mode_of(tree.path("scratch/notes")), 0755u);
  EXPECT_EQ(mode_of(tree.path("scratch/notes/list.txt")), 0600u);
  EXPECT_EQ(describe(write_file_at(dir.get(), "upper.TXT", as_bytes("new"))), "ok:Upper.txt");
  EXPECT_EQ(read_whole_file(tree.path("scratch/Upper.txt")), "new");
  EXPECT_EQ(describe(write_file_at(dir.get(), "pipe", as_bytes("x"))), "err:invalid input");
  EXPECT_EQ(describe(create_file_new_at(dir.get(), "notes/list.txt", as_bytes("2"))),
            "err:destination already exists: notes/list.txt (nothing was changed)");
  EXPECT_EQ(describe(open_existing_regular_file_at(dir.get(), "NOTES/list.txt")), "err:file not found");
  EXPECT_EQ(describe(open_existing_regular_file_at(dir.get(), "notes/LIST.txt")), "ok");
  EXPECT_EQ(describe(remove_file_at(dir.get(), "notes/List.TXT")), "ok");
  EXPECT_FALSE(fs::exists(tree.path("scratch/notes/list.txt")));
}

TEST(FoldLookupInDir, LargeDirectoriesGiveNoSuggestions) {
  TestTree tree;
  for (int i = 0; i < 5000; ++i) tree.write("big/f" + std::to_string(i), "");
  tree.write("big/Exact.txt", "");
  tree.write("small/readme.md", "");
  tree.write("small/Readme.md", "");
  tree.write("small/other.md", "");
  base::UniqueFd big = open_dir(tree.path("big"));
  auto lookup = fold_lookup_in_dir(big.get(), "exact.txt", "big/exact.txt");
  ASSERT_TRUE(lookup);
  EXPECT_FALSE(lookup->found);
  EXPECT_TRUE(lookup->nearest.empty());
  base::UniqueFd small = open_dir(tree.path("small"));
  auto ambiguous = fold_lookup_in_dir(small.get(), "README.md", "small/README.md");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().display(),
            "file not found: small/README.md (parent exists; nearest entries: Readme.md, readme.md)");
  auto nearest = fold_lookup_in_dir(small.get(), "oth", "small/oth");
  ASSERT_TRUE(nearest);
  EXPECT_EQ(nearest->nearest, (std::vector<std::string>{"other.md", "Readme.md", "readme.md"}));
}

}  // namespace
}  // namespace ow::daemon::project_fs
