#include "daemon/tools/hashline_file_access.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_other_user.hpp"
#include "core/tool/path_messages.hpp"
#include "daemon/tools/file_edit_hashline.hpp"
#include "daemon/tools/file_read_hashline.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;

class HashlineFileAccessTest : public ::testing::Test {
 protected:
  HashlineFileAccessTest() {
    p.write("a.txt", "a\n");
    p.tree().write("outside/secret.txt", "secret\n");
    p.tree().symlink("p/link", p.root() / "dir");
    p.write("dir/b.txt", "b\n");
  }

  // Both tools on `path`, without a file-access service unless `with_access`.
  std::pair<std::string, std::string> run_both(std::string_view path, bool with_access, std::string prefix = "") {
    core::ToolContext context(p.root(), {}, nullptr, "s", "a");
    if (with_access) context.file_access = p.access();
    context.tool_name_prefix = std::move(prefix);
    const std::string read = text_of(p.run(read_tool, fmt::format(R"({{"path":"{}"}})", path), context));
    const std::string edit = text_of(p.run(
        edit_tool, fmt::format(R"({{"path":"{}","edits":[{{"op":"delete","start":"1#ZZZZ"}}]}})", path), context));
    return {read, edit};
  }

  TestProject p;
  FileReadHashlineTool read_tool;
  FileEditHashlineTool edit_tool;
};

TEST_F(HashlineFileAccessTest, WithoutFileAccessPathsAreConfinedToTheRoot) {
  const std::string outside = p.tree().path("outside/secret.txt").string();
  struct Case {
    std::string path;
    std::string read;
    std::string edit;
  };
  const std::vector<Case> cases = {
      {outside, "file_read_hashline invalid input: `path` must be a non-empty project-relative file path",
       "file_edit_hashline invalid input: `path` must be a non-empty project-relative file path"},
      {"", "file_read_hashline invalid input: `path` must be a non-empty project-relative file path",
       "file_edit_hashline invalid input: `path` must be a non-empty project-relative file path"},
      {"../outside/secret.txt", "path traversal outside project root", "path traversal outside project root"},
      {"link/b.txt", "path traversal outside project root", "path traversal outside project root"},
      {"missing.txt", "file not found", "file not found"},
  };
  for (const auto& c : cases) {
    const auto [read, edit] = run_both(c.path, false);
    EXPECT_EQ(read, c.read) << c.path;
    EXPECT_EQ(edit, c.edit) << c.path;
  }
  EXPECT_EQ(resolve_project_path(p.root(), "dir/./b.txt"), fs::canonical(p.root() / "dir/b.txt"));
}

TEST_F(HashlineFileAccessTest, WithoutFileAccessAnEditIsWrittenBeneathTheRoot) {
  core::ToolContext context(p.root(), {}, nullptr, "s", "a");
  const auto out = p.run(edit_tool, R"({"path":"dir/b.txt","edits":[{"op":"insert_before","anchor":"1#)" +
                                        hashline::line_anchor_hash("b", 1) + R"(","lines":["new"]}]})",
                         context);
  ASSERT_FALSE(out.is_error) << text_of(out);
  std::ifstream in(p.root() / "dir/b.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\nb\n");
}

TEST_F(HashlineFileAccessTest, OutsideTheSessionScope) {
  const std::string outside = p.tree().path("outside/secret.txt").string();
  const auto [read, edit] = run_both(outside, true, "wrap_");
  EXPECT_EQ(read, fmt::format("path is outside this session's allowed paths: {}. This session is anchored at {}; file "
                              "access is confined to the project root and paths the user has granted. To work in "
                              "another directory (for example a worktree), call wrap_pushd with that directory so "
                              "the user can approve access, or ask the user to grant access to the path.",
                              outside, p.root().string()));
  EXPECT_EQ(edit, core::format_write_scope_denial(outside, p.root().string()));
}

TEST_F(HashlineFileAccessTest, PermissionDeniedByTheSystem) {
  if (!base::can_run_as_unprivileged()) GTEST_SKIP() << "needs root to drop to another user";
  const fs::path secret = p.write("private.txt", "mine\n");
  ::chmod(p.tree().root().c_str(), 0755);
  ::chmod(p.root().c_str(), 0755);
  ::chmod(secret.c_str(), 0600);
  const auto text = base::run_as_unprivileged([&] {
    auto bytes = read_file_bytes(p.root(), nullptr, "private.txt", false);
    return bytes ? std::string("read") : text_of(file_access_error_output("", "file_read_hashline", bytes.error()));
  });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "permission denied by the operating system. If the user intends this access, they may need to adjust "
            "file permissions.");
}

}  // namespace
}  // namespace ow::daemon::tools
