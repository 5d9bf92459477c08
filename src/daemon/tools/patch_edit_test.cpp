// patch_edit over real files in a temporary project: the application table, the pre-flight
// that leaves every file as it was when any hunk fails, a failure of the writes themselves,
// confinement without a session file access, and the tool's input and answer texts.
#include "daemon/tools/patch_edit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "core/error/tool_error.hpp"
#include "daemon/tools/test_project.hpp"
#include "v4a/parser.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string patch(std::string_view body) { return "*** Begin Patch\n" + std::string(body) + "*** End Patch\n"; }

std::string input_of(std::string_view patch_text) {
  return boost::json::serialize(boost::json::object{{"patch", std::string(patch_text)}});
}

class PatchEditTest : public ::testing::Test {
 protected:
  void seed(const Files& files) {
    for (const auto& [path, content] : files) p.write(path, content);
  }
  core::ToolOutput run(std::string_view patch_text, bool with_access = true) {
    core::ToolContext context = p.context();
    if (!with_access) context.file_access = nullptr;
    return p.run(tool, input_of(patch_text), context);
  }

  TestProject p;
  PatchEditTool tool;
};

TEST_F(PatchEditTest, AppliesOnFixtureFiles) {
  struct Row {
    std::string name;
    Files before;
    std::string patch;
    Files after;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"trailing white space drift",
       {{"a.py", "x = 1   \ny = 2\n"}},
       patch("*** Update File: a.py\n@@\n-x = 1\n+x = 3\n y = 2\n"),
       {{"a.py", "x = 3\ny = 2\n"}},
       R"(Applied patch. Added: [], Modified: ["a.py"], Deleted: [])"},
      {"indentation drift",
       {{"a.c", "int f() {\n\treturn 1;\n}\n"}},
       patch("*** Update File: a.c\n@@ int f() {\n-    return 1;\n+\treturn 2;\n"),
       {{"a.c", "int f() {\n\treturn 2;\n}\n"}},
       R"(Applied patch. Added: [], Modified: ["a.c"], Deleted: [])"},
      {"quote drift",
       {{"t.md", "He said \u201cno\u201d \u2014 twice.\nend\n"}},
       patch("*** Update File: t.md\n@@\n-He said \"no\" - twice.\n+He said \"yes\".\n"),
       {{"t.md", "He said \"yes\".\nend\n"}},
       R"(Applied patch. Added: [], Modified: ["t.md"], Deleted: [])"},
      {"add into missing directories",
       {},
       patch("*** Add File: deep/er/new.txt\n+one\n+\n"),
       {{"deep/er/new.txt", "one\n\n"}},
       R"(Applied patch. Added: ["deep/er/new.txt"], Modified: [], Deleted: [])"},
      {"delete", {{"gone.txt", "x\n"}, {"kept.txt", "y\n"}}, patch("*** Delete File: gone.txt\n"),
       {{"kept.txt", "y\n"}}, R"(Applied patch. Added: [], Modified: [], Deleted: ["gone.txt"])"},
      {"move lists only the destination",
       {{"old/a.txt", "1\n2\n"}},
       patch("*** Update File: old/a.txt\n*** Move to: new/b.txt\n@@\n 1\n-2\n+3\n"),
       {{"new/b.txt", "1\n3\n"}},
       R"(Applied patch. Added: [], Modified: ["new/b.txt"], Deleted: [])"},
      {"move onto an existing file",
       {{"a.txt", "a\n"}, {"b.txt", "b\n"}},
       patch("*** Update File: a.txt\n*** Move to: b.txt\n@@\n-a\n+moved\n"),
       {{"b.txt", "moved\n"}},
       R"(Applied patch. Added: [], Modified: ["b.txt"], Deleted: [])"},
      {"move onto itself keeps the file",
       {{"a.txt", "a\n"}},
       patch("*** Update File: a.txt\n*** Move to: ./a.txt\n@@\n-a\n+b\n"),
       {{"a.txt", "b\n"}},
       R"(Applied patch. Added: [], Modified: ["./a.txt"], Deleted: [])"},
      {"later hunks see earlier ones",
       {{"f.txt", "1\n"}},
       patch("*** Update File: f.txt\n@@\n-1\n+2\n*** Update File: f.txt\n@@\n-2\n+3\n*** Add File: g.txt\n+g\n"
             "*** Delete File: g.txt\n"),
       {{"f.txt", "3\n"}},
       R"(Applied patch. Added: ["g.txt"], Modified: ["f.txt", "f.txt"], Deleted: ["g.txt"])"},
      {"unchanged text ending without a line break is still written with one",
       {{"n.txt", "a\nb"}},
       patch("*** Update File: n.txt\n@@\n a\n"),
       {{"n.txt", "a\nb\n"}},
       R"(Applied patch. Added: [], Modified: ["n.txt"], Deleted: [])"},
  };
  for (const Row& row : rows) {
    for (const bool with_access : {true, false}) {
      TestProject fresh;
      for (const auto& [path, content] : row.before) fresh.write(path, content);
      core::ToolContext context = fresh.context();
      if (!with_access) context.file_access = nullptr;
      const core::ToolOutput out = fresh.run(tool, input_of(row.patch), context);
      EXPECT_FALSE(out.is_error) << row.name << ": " << text_of(out);
      EXPECT_EQ(text_of(out), row.answer) << row.name;
      EXPECT_EQ(files_below(fresh.root()), row.after) << row.name << (with_access ? " (file access)" : " (confined)");
    }
  }
}

TEST_F(PatchEditTest, KeepsPermissionBits) {
  const fs::path script = p.write("run.sh", "echo a\n");
  fs::permissions(script, fs::perms(0750));
  ASSERT_FALSE(run(patch("*** Update File: run.sh\n@@\n-echo a\n+echo b\n")).is_error);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(project_fs::read_whole_file(script), "echo b\n");
}

// The patch's third file does not match: nothing of the first two is written.
TEST_F(PatchEditTest, AFailingHunkChangesNothing) {
  const Files before = {{"one.txt", "1\n"}, {"two.txt", "2\n"}, {"three.txt", "3\n"}};
  const std::string body = "*** Update File: one.txt\n@@\n-1\n+uno\n*** Delete File: two.txt\n*** Add File: four.txt\n+4\n";
  struct Row {
    std::string name;
    std::string tail;
    std::string answer_start;
  };
  const std::vector<Row> rows = {
      {"no match", "*** Update File: three.txt\n@@\n-33\n+x\n",
       "patch apply error: Failed to find expected lines in " + (p.root() / "three.txt").string() + ":\n33"},
      {"missing anchor", "*** Update File: three.txt\n@@ nowhere\n-3\n+x\n",
       "patch apply error: Failed to find context 'nowhere' in " + (p.root() / "three.txt").string()},
      {"missing file", "*** Update File: absent.txt\n@@\n-3\n+x\n",
       "patch apply error: Failed to read file to update " + (p.root() / "absent.txt").string() + ": "},
      {"directory deleted", "*** Delete File: sub\n", "patch apply error: I/O error: "},
  };
  p.tree().mkdir("p/sub");
  for (const Row& row : rows) {
    seed(before);
    const core::ToolOutput out = run(patch(body + row.tail));
    EXPECT_TRUE(out.is_error) << row.name;
    EXPECT_TRUE(text_of(out).starts_with(row.answer_start)) << row.name << ": " << text_of(out);
    EXPECT_EQ(text_of(out).find("Earlier patch hunks"), std::string::npos) << row.name;
    EXPECT_EQ(files_below(p.root()), before) << row.name;
  }
}

TEST_F(PatchEditTest, WriteOutsideTheScopeIsRefusedBeforeAnyWrite) {
  seed({{"a.txt", "a\n"}});
  p.tree().mkdir("out");
  const core::ToolOutput out = run(patch("*** Update File: a.txt\n@@\n-a\n+b\n*** Add File: ../out/x.txt\n+x\n"));
  ASSERT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), core::format_write_scope_refusal((p.tree().root() / "out/x.txt").string(), p.root().string()));
  EXPECT_EQ(files_below(p.root()), (Files{{"a.txt", "a\n"}}));
  EXPECT_FALSE(fs::exists(p.tree().path("out/x.txt")));
}

// Fails the second write as a full disk would.
class FailingWrites final : public v4a::LocalFileSystem {
 public:
  explicit FailingWrites(std::unique_ptr<v4a::LocalFileSystem> inner) : inner_(std::move(inner)) {}
  std::expected<std::string, v4a::IoError> read_file_text(const fs::path& path) override {
    return inner_->read_file_text(path);
  }
  std::expected<void, v4a::IoError> write_file(const fs::path& path, std::span<const std::uint8_t> content) override {
    if (++writes_ == 2) return std::unexpected(v4a::IoError{v4a::IoErrorKind::other, "No space left on device", {}});
    return inner_->write_file(path, content);
  }
  std::expected<void, v4a::IoError> create_directory(const fs::path& path, bool recursive) override {
    return inner_->create_directory(path, recursive);
  }
  std::expected<v4a::Metadata, v4a::IoError> get_metadata(const fs::path& path) override {
    return inner_->get_metadata(path);
  }
  std::expected<void, v4a::IoError> remove(const fs::path& path) override { return inner_->remove(path); }
  std::expected<void, v4a::IoError> check_writable(const fs::path& path) override {
    return inner_->check_writable(path);
  }

 private:
  std::unique_ptr<v4a::LocalFileSystem> inner_;
  int writes_ = 0;
};

TEST_F(PatchEditTest, AFailedWriteSaysEarlierHunksMayBeApplied) {
  seed({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
  auto hunks = v4a::parse_patch(patch("*** Update File: a.txt\n@@\n-a\n+A\n*** Update File: b.txt\n@@\n-b\n+B\n"));
  ASSERT_TRUE(hunks);
  for (const bool with_access : {true, false}) {
    seed({{"a.txt", "a\n"}, {"b.txt", "b\n"}});
    PatchEditRequest request{p.root(), p.root(), *hunks, with_access ? p.access() : nullptr,
                             [](std::unique_ptr<v4a::LocalFileSystem> inner) -> std::unique_ptr<v4a::LocalFileSystem> {
                               return std::make_unique<FailingWrites>(std::move(inner));
                             }};
    const core::ToolOutput out = apply_patch_blocking(std::move(request));
    EXPECT_TRUE(out.is_error);
    EXPECT_EQ(text_of(out),
              "patch apply error: I/O error: No space left on device Earlier patch hunks may already have been applied.");
    EXPECT_EQ(files_below(p.root()), (Files{{"a.txt", "A\n"}, {"b.txt", "b\n"}}));
  }
}

TEST_F(PatchEditTest, ConfinesEveryPathWithoutFileAccess) {
  seed({{"in.txt", "1\n"}, {"real/f.txt", "f\n"}});
  p.tree().write("outside.txt", "o\n");
  p.tree().symlink("p/link", p.root() / "real");
  struct Row {
    std::string name;
    std::string hunk;
    std::string written;
  };
  const std::vector<Row> rows = {
      {"dot-dot out", "*** Add File: ../escaped.txt\n+x\n", "../escaped.txt"},
      {"absolute outside", "*** Delete File: " + p.tree().path("outside.txt").string() + "\n",
       p.tree().path("outside.txt").string()},
      {"link inside the project", "*** Update File: link/f.txt\n@@\n-f\n+g\n", "link/f.txt"},
      {"move out", "*** Update File: in.txt\n*** Move to: ../moved.txt\n@@\n-1\n+2\n", "../moved.txt"},
      {"missing delete target", "*** Delete File: nope.txt\n", "nope.txt"},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = run(patch("*** Add File: first.txt\n+1\n" + row.hunk), false);
    EXPECT_EQ(text_of(out), "path traversal: " + row.written + " escapes project root") << row.name;
    EXPECT_FALSE(fs::exists(p.root() / "first.txt")) << row.name;
  }
  EXPECT_EQ(project_fs::read_whole_file(p.root() / "in.txt"), "1\n");
  EXPECT_TRUE(fs::exists(p.tree().path("outside.txt")));

  // A link outside the project that leads back into it is followed.
  const fs::path back = p.tree().symlink("back", p.root() / "real");
  const core::ToolOutput out = run(patch("*** Update File: " + (back / "f.txt").string() + "\n@@\n-f\n+g\n"), false);
  EXPECT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(project_fs::read_whole_file(p.root() / "real/f.txt"), "g\n");
}

TEST_F(PatchEditTest, InputAndParseRefusals) {
  struct Row {
    std::string name;
    std::string input;
    std::string answer;
  };
  const std::string parse_failure =
      "patch parse error: invalid patch: The first line of the patch must be '*** Begin Patch'";
  const std::vector<Row> rows = {
      {"patch is a number", R"({"patch":3})", "patch_edit invalid input: patch field required"},
      {"no patch", R"({"diff":"x"})", "patch_edit invalid input: patch field required"},
      {"not an object", R"([])", "patch_edit invalid input: patch field required"},
      {"unparsable", input_of("--- a/x\n+++ b/x\n"), parse_failure},
      {"no hunks", input_of("*** Begin Patch\n*** End Patch"),
       "patch apply error: No files were modified.: No files were modified."},
      {"delete of a missing file", input_of(patch("*** Delete File: none.txt\n")),
       "patch apply error: I/O error: file not found: " + (p.root() / "none.txt").string()},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = p.run(tool, row.input, p.context());
    EXPECT_TRUE(out.is_error) << row.name;
    EXPECT_EQ(text_of(out), row.answer) << row.name;
  }
}

TEST_F(PatchEditTest, RelativePathsFollowTheWorkingDirectory) {
  seed({{"sub/a.txt", "a\n"}});
  core::ToolContext context = p.context();
  context.working_dir = p.root() / "sub";
  context.file_access = std::make_shared<allowed_paths::SessionFileAccess>(
      p.root(), p.root() / "sub", allowed_paths::NoCallGrants{}, allowed_paths::make_shared_allowed_paths(p.root()),
      std::make_shared<allowed_paths::CwdExternalCache>());
  const std::string text = patch("*** Update File: a.txt\n@@\n-a\n+b\n");
  EXPECT_FALSE(p.run(tool, input_of(text), context).is_error);
  EXPECT_EQ(project_fs::read_whole_file(p.root() / "sub/a.txt"), "b\n");
  context.file_access = nullptr;
  EXPECT_FALSE(p.run(tool, input_of(patch("*** Update File: a.txt\n@@\n-b\n+c\n")), context).is_error);
  EXPECT_EQ(project_fs::read_whole_file(p.root() / "sub/a.txt"), "c\n");
}

TEST_F(PatchEditTest, Definition) {
  rt::TestRuntime runtime;
  const core::ToolDefinition definition = runtime.block_on(tool.definition());
  EXPECT_EQ(definition.name, "patch_edit");
  EXPECT_EQ(boost::json::serialize(definition.input_schema),
            R"({"type":"object","properties":{"patch":{"type":"string"}},"required":["patch"]})");
  ASSERT_EQ(definition.examples.size(), 1u);
  EXPECT_TRUE(v4a::parse_patch(std::string_view(definition.examples[0].input.as_object().at("patch").as_string())));
}

}  // namespace
}  // namespace ow::daemon::tools
