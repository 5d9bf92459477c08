#include "daemon/agent_loop/permission_gate/tool_paths.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "daemon/agent_loop/permission_gate/testing/permission_gate_testing.hpp"

namespace ow::daemon::agent_loop::permission_gate {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// What a decision reads as in a table: "n/a", "refused: <text>", "none" or the grants as
// "<access> <path>" joined by ", ".
std::string describe(const FilesystemDecisionOutcome& outcome) {
  if (std::holds_alternative<FilesystemDecisionOutcome::NotApplicable>(outcome.v)) return "n/a";
  if (const auto* r = std::get_if<FilesystemDecisionOutcome::Refused>(&outcome.v)) return "refused: " + r->error.display();
  const auto& decided = std::get<FilesystemDecisionOutcome::Decided>(outcome.v);
  if (!decided.grants) return "none";
  static constexpr const char* kAccess[] = {"read", "write", "read-write"};
  std::string out;
  for (const auto& entry : decided.grants->entries()) {
    if (!out.empty()) out += ", ";
    out += std::string(entry.kind == allowed_paths::AllowedPathKind::Directory ? "dir " : "") +
           kAccess[static_cast<int>(entry.access)] + " " + entry.path.string();
  }
  return out;
}

class ToolPathsTest : public testing::GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    write_file(project_ / "src/a.txt");
    write_file(outside_ / "secret.txt");
    write_file(outside_ / "a.txt");
    write_file(home_ / "notes.txt");
    fs::create_symlink(outside_ / "secret.txt", project_ / "link");
  }
  std::string decide(const std::string& tool, std::string_view input, PathClassification classify = {}) {
    return describe(runtime_.block_on(filesystem_decision_for_tool(runner_, tool, testing::json(input), classify)));
  }
  void session_may_write(const fs::path& directory) {
    app_->permission_state.permission_store->with([&](permissions::PermissionStoreSnapshot& store) {
      auto rule = config::FilesystemRule::make(config::FilesystemCapability::write, directory.string() + "{,/**}");
      ASSERT_TRUE(store.add_overlay_grant(permissions::GrantRule(rule), permissions::PermissionVerdict::Allow,
                                          permissions::GrantSource::Human, std::nullopt, 0));
    });
  }
  void change_directory(const fs::path& directory) {
    app_->session.session_state.with([&](core::DurableSessionState& s) { s.cwd.push(directory); });
  }
};

TEST_F(ToolPathsTest, DecisionsOverARealTree) {
  const std::string outside = outside_.string();
  const std::string home = home_.string();
  const std::string sibling = (project_.parent_path() / "x").string();
  fs::create_directories(sibling);
  struct Row {
    const char* name;
    std::string tool;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a project file needs nothing", "file_read", R"({"path":"src/a.txt"})", "none"},
      {"a link from the project to outside asks for its target", "file_read", R"({"path":"link"})",
       "read " + outside + "/secret.txt"},
      {"a tilde path is the home directory's", "file_read", R"({"path":"~/notes.txt"})", "read " + home + "/notes.txt"},
      {"an edit needs read-write", "file_edit_search_replace", R"({"path":")" + outside + R"(/a.txt"})",
       "read-write " + outside + "/a.txt"},
      {"a missing file is refused", "file_read", R"({"path":"src/none.txt"})",
       "refused: file not found: " + project_.string() + "/src/none.txt (parent exists; nearest entries: a.txt)"},
      {"grep roots outside are directory grants", "grep", R"({"pattern":"x","path":[")" + outside + R"("]})",
       "dir read " + outside},
      {"a patch asks write for its new file", "patch_edit",
       R"({"patch":"*** Begin Patch\n*** Add File: )" + outside + R"(/n.txt\n+x\n*** End Patch"})", "write " + outside + "/n.txt"},
      {"a patch without a patch is invalid input", "patch_edit", R"({})", "refused: invalid input"},
      {"a patch that does not parse is invalid input", "patch_edit", R"({"patch":"nonsense"})", "refused: invalid input"},
      {"pushd outside needs a directory grant", "pushd", R"({"path":")" + outside + R"("})", "dir read " + outside},
      {"subagent with a cwd is a directory change", "subagent", R"({"cwd":")" + outside + R"("})", "dir read " + outside},
      {"subagent without a cwd", "subagent", R"({"prompt":"x"})", "n/a"},
      {"subagent with a cwd that is not text", "subagent", R"({"cwd":3})", "n/a"},
      {"subagent with a relative cwd", "subagent", R"({"cwd":"../x"})", "dir read " + sibling},
      {"pushd without a path", "pushd", R"({})", "n/a"},
      {"pushd with a path that is not text", "pushd", R"({"path":7})", "n/a"},
      {"the names are compared exactly", "File_read", R"({"path":")" + outside + R"(/a.txt"})", "n/a"},
      {"a scratch tool without a scratch area", "scratch_file_read", R"({"path":"a"})", "n/a"},
      {"a scratch write without a scratch area", "scratch_file_write", R"({"path":"a","content":"x"})", "n/a"},
      {"a tool with no paths", "shell_exec", R"({"command":"ls"})", "n/a"},
      {"no path argument at all", "file_read", R"({})", "n/a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decide(row.tool, row.input), row.expected);
  }
}

TEST_F(ToolPathsTest, RelativePathsJoinTheCurrentDirectoryNotTheProject) {
  // The project has src/a.txt and outside has a.txt: "a.txt" names the latter once the
  // session moved there.
  change_directory(outside_);
  EXPECT_EQ(decide("file_read", R"({"path":"a.txt"})"), "read " + (outside_ / "a.txt").string());
  EXPECT_EQ(write_check_path(testing::json(R"({"path":"../x/./y.txt"})"), outside_),
            std::optional<std::string>((outside_.parent_path() / "x/y.txt").string()));
  EXPECT_EQ(write_check_path(testing::json(R"({"path":"~/y.txt"})"), outside_),
            std::optional<std::string>((home_ / "y.txt").string()));
}

TEST_F(ToolPathsTest, OnlyAPlainWriteIsLiftedByTheWriteOverlay) {
  session_may_write(home_);
  session_may_write(outside_);
  const std::string outside = outside_.string();
  EXPECT_EQ(decide("file_write", R"({"path":"~/new.txt","content":"x"})"), "none") << "a tilde write checks the home path";
  change_directory(outside_);
  EXPECT_EQ(decide("file_write", R"({"path":"rel.txt","content":"x"})"), "none") << "a relative write checks the cwd path";
  EXPECT_EQ(decide("file_edit_search_replace", R"({"path":")" + outside + R"(/a.txt"})"),
            "read-write " + outside + "/a.txt");
  EXPECT_EQ(decide("patch_edit", R"({"patch":"*** Begin Patch\n*** Add File: )" + outside + R"(/n.txt\n+x\n*** End Patch"})"),
            "write " + outside + "/n.txt");
}

// With a scratch area the scratch tools are judged against it alone, never against the project.
TEST_F(ToolPathsTest, ScratchToolsAreJudgedAgainstTheScratchArea) {
  auto scratch = *protections::ScratchSpace::initialize(app_->sessions_dir(), app_->session_id(), true).value();
  app_->install_scratch_space(scratch);
  write_file(scratch->path() / "notes.txt");
  const std::string root = scratch->path().string();
  const std::string outside = outside_.string();
  const auto refused = [&](const std::string& path) {
    return "refused: path outside session scope: " + path + " (session project root: " + root + ")";
  };
  struct Row {
    const char* name;
    std::string tool;
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"a scratch file needs nothing", "scratch_file_read", R"({"path":"notes.txt"})", "none"},
      {"an absolute path inside", "scratch_file_write", R"({"path":")" + root + R"(/new.txt"})", "none"},
      {"a project file is outside the scratch area", "scratch_file_read", R"({"path":")" + project_.string() + R"(/src/a.txt"})",
       refused(project_.string() + "/src/a.txt")},
      {"climbing out", "scratch_file_edit_hashline", R"({"path":"../x"})", refused("../x")},
      {"one patch path outside", "scratch_patch_edit",
       R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Add File: )" + outside + R"(/n.txt\n+x\n*** End Patch"})",
       refused(outside + "/n.txt")},
      {"no path", "scratch_file_read", R"({})", "n/a"},
      {"the plain tools keep their rows", "file_read", R"({"path":"src/a.txt"})", "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decide(row.tool, row.input), row.expected);
  }
}

TEST_F(ToolPathsTest, AFailedClassificationTaskIsRefused) {
  base::log::Capture capture;
  const PathClassification panics = [](const PathClassificationRequest&) -> FilesystemDecisionOutcome {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(decide("file_read", R"({"path":"src/a.txt"})", panics),
            "refused: internal error: filesystem classification failed: task panicked: boom");
  EXPECT_EQ(capture.lines_with_message("filesystem_decision_for_tool spawn_blocking failed").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::agent_loop::permission_gate
