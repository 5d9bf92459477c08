// SessionFileAccess on a real tree: T/w/p is the project (and normally the working directory),
// T/g a read-write granted directory, T/r/readonly.txt a read-granted file, T/outside nothing.
#include "daemon/allowed_paths/session_file_access.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/tool/tool_output.hpp"
#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::allowed_paths {
namespace {

namespace fs = std::filesystem;
using core::ToolError;
using project_fs::as_bytes;
using project_fs::read_whole_file;
using project_fs::ScopedHome;
using project_fs::TestTree;

class Sandbox {
 public:
  Sandbox() : home_(tree_.path("home")) {
    tree_.write("w/p/notes.md", "notes");
    tree_.write("w/p/docs/README.md", "readme");
    tree_.write("w/p/~root/other", "");
    tree_.write("w/x", "above the project");
    tree_.write("g/file.txt", "granted");
    tree_.write("g/caf\u00e9.txt", "accent");
    tree_.write("g/sub/inner.txt", "inner");
    tree_.fifo("g/pipe");
    tree_.write("r/readonly.txt", "read only");
    tree_.write("outside/secret", "secret");
    tree_.write("home/.ssh/id_rsa", "key");
    tree_.write("home/notes.txt", "home notes");
    tree_.symlink("w/p/inner", tree_.path("w/p/docs"));
    tree_.symlink("w/p/out", tree_.path("outside"));
    tree_.symlink("w/p/link_out", tree_.path("outside/secret"));
    tree_.symlink("g/final_link", tree_.path("g/file.txt"));
    tree_.symlink("g/linkdir", tree_.path("g/sub"));
    allowed_ = make_shared_allowed_paths(project());
    allowed_->with([&](AllowedPaths& paths) {
      paths.add({AllowedPathKind::Directory, AllowedPathAccess::ReadWrite, tree_.path("g")});
      paths.add({AllowedPathKind::File, AllowedPathAccess::Read, tree_.path("r/readonly.txt")});
      paths.add({AllowedPathKind::File, AllowedPathAccess::Read, tree_.path("home/notes.txt")});
    });
  }

  fs::path project() const { return tree_.path("w/p"); }
  fs::path path(std::string_view relative) const { return tree_.path(relative); }
  const TestTree& tree() const { return tree_; }
  const SharedAllowedPaths& allowed() const { return allowed_; }

  SessionFileAccess access(std::string_view cwd = "w/p", GrantMode mode = NoCallGrants{}) const {
    return SessionFileAccess(project(), tree_.path(cwd), std::move(mode), allowed_,
                             std::make_shared<CwdExternalCache>());
  }

  // "T" stands for the tree's root in expected texts.
  std::string shorten(std::string text) const {
    const std::string root = tree_.root().string();
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + 1)) {
      text.replace(at, root.size(), "T");
    }
    return text;
  }
  std::string expand(std::string_view text) const {
    std::string out(text);
    if (out.starts_with("T/")) out = tree_.root().string() + out.substr(1);
    return out;
  }

 private:
  TestTree tree_;
  ScopedHome home_;
  SharedAllowedPaths allowed_;
};

using Operation = std::function<std::string(SessionFileAccess&, const std::string&)>;

template <class T>
std::string outcome(const std::expected<T, ToolError>& r, const std::function<std::string(const T&)>& ok) {
  return r ? "ok:" + ok(*r) : "err:" + r.error().display();
}

std::string open_op(SessionFileAccess& access, const std::string& path) {
  auto file = access.open_existing_file(path);
  if (!file) return "err:" + file.error().display();
  std::string content;
  if (!(*file)->read_to_string(content)) return "unreadable";
  return "ok:" + content;
}

std::string write_op(SessionFileAccess& access, const std::string& path) {
  return outcome<fs::path>(access.write_file_reporting_target(path, as_bytes("new")),
                           [](const fs::path& p) { return p.string(); });
}

std::string create_op(SessionFileAccess& access, const std::string& path) {
  return outcome<fs::path>(access.create_file_new(path, as_bytes("created")), [](const fs::path& p) { return p.string(); });
}

std::string remove_op(SessionFileAccess& access, const std::string& path) {
  auto removed = access.remove_file(path);
  return removed ? "ok" : "err:" + removed.error().display();
}

std::string remove_entry_op(SessionFileAccess& access, const std::string& path) {
  auto removed = access.remove_entry_no_follow(path);
  return removed ? "ok" : "err:" + removed.error().display();
}

std::string validate_op(SessionFileAccess& access, const std::string& path) {
  return outcome<std::string>(access.validate_flag_path(path), [](const std::string& s) { return s; });
}

std::string search_op(SessionFileAccess& access, const std::string& path) {
  return outcome<fs::path>(access.resolve_search_root(path), [](const fs::path& p) { return p.string(); });
}

std::string exists_op(SessionFileAccess& access, const std::string& path) {
  return access.write_target_exists(path) ? "true" : "false";
}

struct Row {
  std::string_view name;
  Operation operation;
  std::string_view path;   // "T/..." is made absolute below the tree
  std::string_view expected;
  std::string_view cwd = "w/p";
};

void run_rows(std::span<const Row> rows) {
  for (const Row& row : rows) {
    Sandbox sandbox;   // every row on a fresh tree
    SessionFileAccess access = sandbox.access(row.cwd);
    EXPECT_EQ(sandbox.shorten(row.operation(access, sandbox.expand(row.path))), row.expected)
        << row.name << " " << row.path << " from " << row.cwd;
  }
}

constexpr std::string_view kOutsideSecret =
    "err:path outside session scope: T/outside/secret (session project root: T/w/p)";
constexpr std::string_view kTraversal = "err:path traversal outside project root";

// The corpus rows of this layer, working directory T/w/p.
TEST(SessionFileAccessCorpus, PathsOutsideTheScopeAreRefusedUntilGranted) {
  const Row rows[] = {
      {"44", open_op, "../x", "err:path outside session scope: T/w/x (session project root: T/w/p)"},
      {"44", open_op, "/etc/passwd", "err:path outside session scope: /etc/passwd (session project root: T/w/p)"},
      {"44", open_op, "~/.ssh/id_rsa",
       "err:path outside session scope: T/home/.ssh/id_rsa (session project root: T/w/p)"},
      // Not a home path: a name below the working directory.
      {"44b", open_op, "~root/x", "err:file not found: ~root/x (parent exists; nearest entries: other)"},
      {"45", write_op, "out/x", "err:path outside session scope: T/outside/x (session project root: T/w/p)"},
  };
  run_rows(rows);

  Sandbox sandbox;
  for (const char* file : {"w/x", "home/.ssh/id_rsa"}) ASSERT_TRUE(grant_file(sandbox.allowed(), sandbox.path(file)));
  SessionFileAccess access = sandbox.access();
  EXPECT_EQ(open_op(access, "../x"), "ok:above the project");
  EXPECT_EQ(open_op(access, "~/.ssh/id_rsa"), "ok:key");
  ASSERT_TRUE(grant_file(sandbox.allowed(), "/etc/passwd"));
  EXPECT_TRUE(access.open_existing_file("/etc/passwd").has_value());

  // The write tools read the refusal as the write-scope text.
  auto refused = access.write_file("out/x", as_bytes("x"));
  ASSERT_FALSE(refused);
  const auto output = core::tool_error_for_tool("file_write", refused.error());
  const auto* text = std::get_if<core::ToolResultContent::kText>(&output.content.value);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(sandbox.shorten(*text).starts_with(
      "write refused: no grant or rule admits this path. Path: T/outside/x. Project root: T/w/p. Remedies:"))
      << *text;
  EXPECT_FALSE(fs::exists(sandbox.path("outside/x")));
}

TEST(SessionFileAccess, OpensInsideTheProjectAndWhereGranted) {
  const Row rows[] = {
      {"project", open_op, "notes.md", "ok:notes"},
      {"fold", open_op, "docs/readme.md", "ok:readme"},
      {"inner link", open_op, "inner/README.md", "ok:readme"},
      {"link judged at its target", open_op, "T/w/p/link_out", kOutsideSecret},
      {"relative into a grant", open_op, "../../g/file.txt", "ok:granted"},
      {"absolute grant", open_op, "T/g/file.txt", "ok:granted"},
      {"intermediate link in a grant", open_op, "T/g/linkdir/inner.txt", "ok:inner"},
      {"composed against decomposed", open_op, "T/g/cafe\u0301.txt", "ok:accent"},
      {"missing, parent exists", open_op, "T/g/fil.txt",
       "err:file not found: T/g/fil.txt (parent exists; nearest entries: file.txt, final_link, linkdir)"},
      {"missing parent", open_op, "T/g/none/x.txt", "err:file not found: T/g/none/x.txt (parent does not exist)"},
      {"missing in project", open_op, "note.md",
       "err:file not found: note.md (parent exists; nearest entries: notes.md, link_out, inner)"},
      {"fifo", open_op, "T/g/pipe", "err:invalid input"},
      {"directory", open_op, "T/g/sub", "err:invalid input"},
      {"external cwd", open_op, "file.txt", "ok:granted", "g"},
      {"external cwd, outside", open_op, "../outside/secret", kOutsideSecret, "g"},
  };
  run_rows(rows);
}

TEST(SessionFileAccess, WritesOnlyWhereWriteIsGranted) {
  const Row rows[] = {
      {"fold reported", write_op, "docs/readme.md", "ok:T/w/p/docs/README.md"},
      {"missing directories", write_op, "new/dir/f.txt", "ok:T/w/p/new/dir/f.txt"},
      {"grant", write_op, "T/g/new.txt", "ok:T/g/new.txt"},
      {"grant, fold", write_op, "T/g/FILE.TXT", "ok:T/g/file.txt"},
      {"grant, below missing directories", write_op, "T/g/a/b/c.txt", "ok:T/g/a/b/c.txt"},
      {"final link", write_op, "T/g/final_link", kTraversal},
      {"middle link followed", write_op, "T/g/linkdir/x.txt", "ok:T/g/sub/x.txt"},
      {"directory", write_op, "T/g/sub", "err:invalid input"},
      {"fifo, never blocks", write_op, "T/g/pipe", "err:invalid input"},
      {"read grant only", write_op, "T/r/readonly.txt",
       "err:path outside session scope: T/r/readonly.txt (session project root: T/w/p)"},
      {"relative into a grant", write_op, "../../g/rel.txt", "ok:T/g/rel.txt"},
      {"external cwd", write_op, "here.txt", "ok:T/g/here.txt", "g"},
      {"create existing", create_op, "notes.md",
       "err:destination already exists: T/w/p/notes.md (nothing was changed)"},
      {"create existing grant", create_op, "T/g/file.txt",
       "err:destination already exists: T/g/file.txt (nothing was changed)"},
      {"create", create_op, "T/g/brand.txt", "ok:T/g/brand.txt"},
      {"remove grant", remove_op, "T/g/file.txt", "ok"},
      {"remove needs read-write", remove_op, "T/r/readonly.txt",
       "err:path outside session scope: T/r/readonly.txt (session project root: T/w/p)"},
      {"remove follows a final link to its granted target", remove_op, "T/g/final_link", "ok"},
      {"remove, link to outside", remove_op, "link_out", kOutsideSecret},
      {"exists", exists_op, "notes.md", "true"},
      {"exists, missing", exists_op, "nope.md", "false"},
      {"exists outside every grant", exists_op, "/etc/passwd", "false"},
      {"exists, write grant", exists_op, "T/g/file.txt", "true"},
      {"exists, read grant only", exists_op, "T/r/readonly.txt", "false"},
      {"exists, relative into a grant", exists_op, "../../g/file.txt", "true"},
  };
  run_rows(rows);
}

TEST(SessionFileAccess, FlagPathsAndSearchRoots) {
  const Row rows[] = {
      {"empty", validate_op, "", "err:invalid input"},
      {"project", validate_op, "docs/../notes.md", "ok:notes.md"},
      {"tilde kept as written", validate_op, "~/notes.txt", "ok:~/notes.txt"},
      {"no grant fallback", validate_op, "../../g/file.txt", kTraversal},
      {"external cwd gives the resolved path", validate_op, "file.txt", "ok:T/g/file.txt", "g"},
      {"directory", validate_op, "docs", "err:invalid input"},
      {"project", search_op, "docs", "ok:T/w/p/docs"},
      {"project link", search_op, "inner", "ok:T/w/p/docs"},
      {"grant", search_op, "T/g", "ok:T/g"},
      {"relative into a grant", search_op, "../../g/sub", "ok:T/g/sub"},
      {"outside", search_op, "T/outside", "err:path outside session scope: T/outside (session project root: T/w/p)"},
  };
  run_rows(rows);

  Sandbox sandbox;
  SessionFileAccess access = sandbox.access();
  auto root = access.resolve_existing_search_root("/etc");
  ASSERT_FALSE(root);
  const auto* outside = std::get_if<core::SearchRootError::OutsideAllowedPaths>(&root.error().v);
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(outside->resolved_path, "/etc");
}

TEST(SessionFileAccess, RemovalWithoutFollowingLinks) {
  const Row rows[] = {
      {"link in the project", remove_entry_op, "link_out", "ok"},
      {"link in a grant", remove_entry_op, "T/g/final_link", "ok"},
      {"read grant only", remove_entry_op, "T/r/readonly.txt",
       "err:path outside session scope: T/r/readonly.txt (session project root: T/w/p)"},
      {"outside", remove_entry_op, "T/outside/secret", kOutsideSecret},
      {"directory", remove_entry_op, "docs", "err:invalid input"},
      {"missing", remove_entry_op, "T/g/none.txt", "err:file not found"},
  };
  run_rows(rows);

  Sandbox sandbox;
  SessionFileAccess access = sandbox.access();
  ASSERT_TRUE(access.remove_entry_no_follow("link_out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox.path("w/p/link_out"))));
  EXPECT_EQ(read_whole_file(sandbox.path("outside/secret")), "secret");   // the target stays
  EXPECT_EQ(read_whole_file(sandbox.path("g/file.txt")), "granted");
  ASSERT_TRUE(access.remove_entry_no_follow(sandbox.path("g/final_link").string()));
  EXPECT_EQ(read_whole_file(sandbox.path("g/file.txt")), "granted");

  // The identity check refuses an entry that changed since it was looked at.
  struct stat st {};
  ASSERT_EQ(::lstat(sandbox.path("w/p/notes.md").c_str(), &st), 0);
  const core::EntryIdentity seen{st.st_dev, st.st_ino};
  sandbox.tree().write("w/p/notes.new", "replaced");   // made first, so its inode differs
  fs::rename(sandbox.path("w/p/notes.new"), sandbox.path("w/p/notes.md"));
  EXPECT_EQ(access.remove_entry_no_follow_checked("notes.md", seen),
            std::unexpected(ToolError{ToolError::PermissionDenied{}}));
  EXPECT_TRUE(fs::exists(sandbox.path("w/p/notes.md")));

  // A granted directory swapped after the grant no longer passes the anchor check.
  fs::rename(sandbox.path("g"), sandbox.path("g.old"));
  sandbox.tree().write("g/file.txt", "new g");
  EXPECT_EQ(sandbox.shorten(access.remove_entry_no_follow(sandbox.path("g/file.txt").string()).error().display()),
            "path outside session scope: T/g/file.txt (session project root: T/w/p)");
  EXPECT_TRUE(fs::exists(sandbox.path("g/file.txt")));
}

TEST(SessionFileAccess, RenamesResolveBothEnds) {
  Sandbox sandbox;
  SessionFileAccess access = sandbox.access();
  auto describe = [&](std::expected<void, ToolError> r) {
    return r ? std::string("ok") : sandbox.shorten(r.error().display());
  };
  EXPECT_EQ(describe(access.rename("notes.md", "docs/README.md")),
            "destination already exists: T/w/p/docs/README.md (nothing was changed)");
  EXPECT_EQ(read_whole_file(sandbox.path("w/p/notes.md")), "notes");
  EXPECT_EQ(describe(access.rename_no_replace("notes.md", "missing/dir/x.md")), "file not found");
  EXPECT_EQ(describe(access.rename("link_out", "moved")), "path traversal outside project root");
  EXPECT_EQ(describe(access.rename(sandbox.path("g/final_link").string(), "moved")),
            "path traversal outside project root");
  EXPECT_EQ(describe(access.rename(sandbox.path("outside/secret").string(), "moved")),
            "path outside session scope: T/outside/secret (session project root: T/w/p)");
  EXPECT_EQ(describe(access.rename("notes.md", sandbox.path("r/moved.md").string())),
            "path outside session scope: T/r/moved.md (session project root: T/w/p)");
  EXPECT_EQ(describe(access.rename("notes.md", sandbox.path("g/moved.md").string())), "ok");
  EXPECT_EQ(read_whole_file(sandbox.path("g/moved.md")), "notes");
  EXPECT_EQ(describe(access.rename_no_replace("../../g/moved.md", "back.md")), "ok");
  EXPECT_EQ(read_whole_file(sandbox.path("w/p/back.md")), "notes");
}

TEST(SessionFileAccess, GrantModes) {
  Sandbox sandbox;
  const std::string secret = sandbox.path("outside/secret").string();
  SessionFileAccess all = sandbox.access("w/p", AllPaths{});
  EXPECT_EQ(open_op(all, secret), "ok:secret");
  // Every path passes the grant test, but it must still resolve.
  EXPECT_EQ(sandbox.shorten(open_op(all, secret + "s")),
            "err:file not found: T/outside/secrets (parent exists; nearest entries: secret)");

  SessionFileAccess call = sandbox.access(
      "w/p", CallGrants{AllowedPathGrantSet::one({AllowedPathKind::File, AllowedPathAccess::Read, secret})});
  EXPECT_EQ(open_op(call, secret), "ok:secret");
  EXPECT_EQ(sandbox.shorten(write_op(call, secret)), kOutsideSecret);
  EXPECT_EQ(open_op(call, "notes.md"), "ok:notes");   // the session's grants still count
}

}  // namespace
}  // namespace ow::daemon::allowed_paths
