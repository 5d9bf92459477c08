// file_delete over real entries, through the session file access and through the project
// layer alone: a link goes and its target stays, a directory stays, an `.agentblock` veto
// keeps the file.
#include "daemon/tools/file_delete.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/project_fs/test_tree.hpp"
#include "daemon/protections/agent_block_checker.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;

bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string vetoed(const std::string& path) {
  return "tool 'file_delete' blocked by .agentblock: path '" + path + "' is permanently blocked from agent access (path '" +
         path + "' is blocked by .agentblock rules)";
}

TEST(FileDelete, RemovesOneEntryOrRefuses) {
  struct Row {
    const char* path;
    const char* gone;      // the entry the call removes, empty when refused
    std::string expected;
  };
  for (const bool with_access : {true, false}) {
    TestProject p;
    p.write("target.txt", "kept\n");
    p.tree().symlink("p/link", p.root() / "target.txt");
    p.tree().symlink("p/dir_link", p.root() / "dir");
    p.write("dir/inner.txt", "inner\n");
    p.write("plain.txt", "plain\n");
    p.write("home.txt", "home\n");
    p.write("secret/.agentblock", "*.key\n");
    p.write("secret/a.key", "key\n");
    p.write("secret/b.txt", "b\n");
    project_fs::ScopedHome home(p.root());
    const std::vector<Row> rows = {
        {"link", "link", "deleted link"},
        {"dir_link", "dir_link", "deleted dir_link"},
        {"dir", "", "invalid input"},
        {"plain.txt", "plain.txt", "deleted plain.txt"},
        {"~/home.txt", "home.txt", "deleted ~/home.txt"},
        {"missing.txt", "", "file not found"},
        {"secret/a.key", "", vetoed("secret/a.key")},
        {"secret/.agentblock", "", vetoed("secret/.agentblock")},
        {"secret/b.txt", "secret/b.txt", "deleted secret/b.txt"},
    };
    core::ToolContext context = p.context();
    if (!with_access) context.file_access = nullptr;
    context.agentblock = protections::LazyAgentBlockChecker::make(p.root(), false, nullptr);
    FileDeleteTool tool;
    for (const Row& row : rows) {
      const std::string label = std::string(row.path) + (with_access ? " (session access)" : " (project layer)");
      boost::json::object input{{"path", row.path}};
      const core::ToolOutput out = p.run(tool, boost::json::serialize(input), context);
      EXPECT_EQ(text_of(out), row.expected) << label;
      EXPECT_EQ(out.is_error, std::string_view(row.gone).empty()) << label;
      if (*row.gone) {
        EXPECT_FALSE(entry_exists(p.root() / row.gone)) << label;
      }
    }
    // What the refusals and the link removals left.
    EXPECT_EQ(project_fs::read_whole_file(p.root() / "target.txt"), "kept\n");
    EXPECT_EQ(project_fs::read_whole_file(p.root() / "dir/inner.txt"), "inner\n");
    EXPECT_EQ(project_fs::read_whole_file(p.root() / "secret/a.key"), "key\n");
    EXPECT_TRUE(entry_exists(p.root() / "secret/.agentblock"));
  }
}

// Without a file-access service the path is resolved against the working directory here and
// confined to the canonical project root before anything is removed.
TEST(FileDelete, TheProjectLayerConfinesThePathFirst) {
  TestProject p;
  const fs::path outside = p.tree().write("outside.txt", "outside\n");
  p.tree().write("ext/f.txt", "ext\n");
  p.write("src/a.txt", "a\n");
  p.write("src/keep/inner.txt", "inner\n");
  p.write(".AgentBlock", "\n");
  p.tree().symlink("p/out_link", outside);
  p.tree().symlink("p/ext_dir", p.tree().path("ext"));
  struct Row {
    const char* path;
    const char* gone;   // the entry the call removes, empty when refused
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a.txt", "src/a.txt", "deleted a.txt"},
      {"../../outside.txt", "", "path traversal outside project root"},
      {"/", "", "invalid input"},
      {"keep", "", "invalid input"},
      {"../out_link", "out_link", "deleted ../out_link"},
      {"../ext_dir/f.txt", "", "path traversal outside project root"},
      {"../nodir/a.txt", "", "permission denied"},
      {"../.AgentBlock", "", vetoed(".AgentBlock")},
  };
  core::ToolContext context = p.context();
  context.file_access = nullptr;
  context.working_dir = p.root() / "src";
  context.agentblock = protections::LazyAgentBlockChecker::make(p.root(), false, nullptr);
  FileDeleteTool tool;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    boost::json::object input{{"path", row.path}};
    const core::ToolOutput out = p.run(tool, boost::json::serialize(input), context);
    EXPECT_EQ(text_of(out), row.expected);
    EXPECT_EQ(out.is_error, std::string_view(row.gone).empty());
    if (*row.gone) {
      EXPECT_FALSE(entry_exists(p.root() / row.gone));
    }
  }
  EXPECT_EQ(project_fs::read_whole_file(outside), "outside\n") << "the link went, its target stayed";
  EXPECT_EQ(project_fs::read_whole_file(p.tree().path("ext/f.txt")), "ext\n");
  EXPECT_EQ(project_fs::read_whole_file(p.root() / "src/keep/inner.txt"), "inner\n");
  EXPECT_TRUE(entry_exists(p.root() / ".AgentBlock"));

  // A project root that does not resolve refuses every path, even one that exists.
  context.project_root = p.tree().path("gone");
  const core::ToolOutput refused = p.run(tool, R"({"path":"keep/inner.txt"})", context);
  EXPECT_EQ(text_of(refused), "permission denied");
  EXPECT_TRUE(entry_exists(p.root() / "src/keep/inner.txt"));
}

TEST(FileDelete, AContextWithoutACheckerStillDeletes) {
  TestProject p;
  p.write("x/y.txt", "y\n");
  FileDeleteTool tool;
  const core::ToolOutput out = p.run(tool, R"({"path":"x/y.txt"})", p.context());
  EXPECT_EQ(text_of(out), "deleted x/y.txt");
  EXPECT_FALSE(entry_exists(p.root() / "x/y.txt"));
}

}  // namespace
}  // namespace ow::daemon::tools
