// flag_important over a real project with the session file access (and without one), and
// conversation_update's text rules: the texts and the one delta each success returns.
#include "daemon/tools/flag_tools.hpp"

#include <gtest/gtest.h>

#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
using D = core::StateDelta;

class FlagToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.write("src/a.rs", "a\n");
    p.tree().mkdir("p/dir");
    fs::create_symlink("src/a.rs", p.root() / "link.rs");
    p.tree().write("outside/x.txt", "x\n");
  }
  core::ToolOutput run(const core::Tool& tool, std::string_view input, bool with_access = true) {
    core::ToolContext context = p.context();
    if (!with_access) context.file_access = nullptr;
    return p.run(tool, input, context);
  }
  std::string outside() const { return p.tree().path("outside/x.txt").string(); }

  TestProject p;
  FlagImportantTool flag;
  ConversationUpdateTool update;
};

TEST_F(FlagToolsTest, FlagAnswersWithItsTextsAndDeltas) {
  const std::string invalid = "flag_important invalid input: ";
  struct Row {
    std::string name;
    std::string input;
    bool with_access;
    bool error;
    std::string text_start;   // the invalid-input outputs go on with recovery guidance
    std::optional<D> delta;
  };
  const std::vector<Row> rows = {
      {"unflag a path never flagged", R"({"path":"nowhere/x","remove":true})", true, false, "unflagged: nowhere/x",
       D{D::UnflagImportant{"nowhere/x"}}},
      {"remove combined with mode", R"({"path":"a","remove":true,"mode":"included"})", true, true,
       invalid + "`remove: true` must not be combined with `mode`", std::nullopt},
      {"empty path", R"({"path":"","remove":true})", true, true, invalid + "`path` must not be empty", std::nullopt},
      {"no mode", R"({"path":"src/a.rs","remove":false})", true, true,
       invalid + "`mode` must be either \"included\" or \"referenced\" unless `remove` is true", std::nullopt},
      {"capitalised mode", R"({"path":"src/a.rs","mode":"Included"})", true, true,
       invalid + "`mode` must be either \"included\" or \"referenced\" unless `remove` is true", std::nullopt},
      {"included file", R"({"path":"src/a.rs","mode":"included"})", true, false, "flagged src/a.rs as included",
       D{D::FlagImportant{"src/a.rs", core::FlagMode::included}}},
      {"referenced file", R"({"path":"src/a.rs","mode":"referenced"})", true, false, "flagged src/a.rs as referenced",
       D{D::FlagImportant{"src/a.rs", core::FlagMode::referenced}}},
      {"included absolute path outside the project", R"({"path":")" + outside() + R"(","mode":"included"})", true, true,
       invalid + "`included` paths must be within the project; use `referenced` for session-allowed external files",
       std::nullopt},
      {"referenced path outside the session", R"({"path":")" + outside() + R"(","mode":"referenced"})", true, true,
       "path is outside this session's allowed paths: ", std::nullopt},
      {"included symbolic link", R"({"path":"link.rs","mode":"included"})", true, true,
       "path traversal outside project root", std::nullopt},
      {"included directory", R"({"path":"dir","mode":"included"})", true, true,
       invalid + "`included` path must be an existing regular file", std::nullopt},
      {"referenced directory", R"({"path":"dir","mode":"referenced"})", true, true, "invalid input", std::nullopt},
      {"without file access: relative file", R"({"path":"src/a.rs","mode":"referenced"})", false, false,
       "flagged " + fs::canonical(p.root() / "src/a.rs").string() + " as referenced",
       D{D::FlagImportant{fs::canonical(p.root() / "src/a.rs").string(), core::FlagMode::referenced}}},
      {"without file access: absolute path", R"({"path":"/etc/hostname","mode":"referenced"})", false, true,
       "path traversal outside project root", std::nullopt},
      {"without file access: directory", R"({"path":"dir","mode":"referenced"})", false, true, "invalid input",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const core::ToolOutput out = run(flag, row.input, row.with_access);
    EXPECT_EQ(out.is_error, row.error);
    EXPECT_TRUE(text_of(out).starts_with(row.text_start)) << text_of(out);
    if (!row.error) {
      EXPECT_EQ(text_of(out), row.text_start);
    }
    if (row.delta) {
      EXPECT_EQ(out.deltas, std::vector<D>{*row.delta});
    } else {
      EXPECT_TRUE(out.deltas.empty());
    }
  }
}

TEST_F(FlagToolsTest, AScopeRefusalNamesTheRemedies) {
  const std::string text = text_of(run(flag, R"({"path":")" + outside() + R"(","mode":"referenced"})"));
  EXPECT_TRUE(text.find("This session is anchored at " + p.root().string() + "; flagging needs READ access") !=
              std::string::npos)
      << text;
  EXPECT_TRUE(text.find("(a pushd chdir approval grants read access to its directory)") != std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("or use `referenced` mode for session-allowed external files.")) << text;
}

TEST(IncludedPathOutsideProject, ComparesWholeCanonicalComponents) {
  project_fs::TestTree tree;
  tree.write("p/a.txt", "a");
  tree.write("p2/b.txt", "b");
  fs::create_symlink(tree.path("p2"), tree.path("p/escape"));
  const fs::path project = tree.path("p");
  struct Row {
    std::string path;
    bool outside;
  };
  const std::vector<Row> rows = {
      {"relative/never/outside", false},
      {tree.path("p/a.txt").string(), false},
      {tree.path("p2/b.txt").string(), true},          // a shared prefix is not a parent
      {tree.path("p/escape/b.txt").string(), true},    // links are resolved
      {tree.path("p/missing.txt").string(), true},     // cannot be canonicalized
  };
  for (const Row& row : rows) EXPECT_EQ(included_path_outside_project(project, row.path), row.outside) << row.path;
}

TEST_F(FlagToolsTest, ConversationUpdateNormalisesAndCountsCharacters) {
  const std::string invalid = "conversation_update invalid input: ";
  std::string spaced;
  for (int i = 0; i < 50; ++i) spaced += "ab  ";   // 150 characters, 50 double spaces
  std::string normal;
  for (int i = 0; i < 50; ++i) normal += (i ? " ab" : "ab");
  struct Row {
    std::string name;
    std::string text;
    bool error;
    std::string output;
    std::string recorded;
  };
  const std::vector<Row> rows = {
      {"blank", " \n\t ", true, invalid + "text must not be empty", ""},
      {"double spaces collapse", spaced, false, "Conversation update recorded.", normal},
      {"201 characters", std::string(201, 'a'), true, invalid + "text exceeds 200 characters (got 201); shorten it", ""},
      {"200 letters and surrounding blanks", "  " + std::string(200, 'a') + "\n", false,
       "Conversation update recorded.", std::string(200, 'a')},
      {"characters, not bytes", std::string(100, 'a') + std::string(50, ' ') + "\xc3\xa9", false,
       "Conversation update recorded.", std::string(100, 'a') + " \xc3\xa9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    boost::json::object input{{"text", row.text}};
    const core::ToolOutput out = run(update, boost::json::serialize(input));
    EXPECT_EQ(out.is_error, row.error);
    EXPECT_TRUE(text_of(out).starts_with(row.output)) << text_of(out);
    if (row.error) {
      EXPECT_TRUE(out.deltas.empty());
      continue;
    }
    ASSERT_EQ(out.deltas.size(), 1u);
    EXPECT_EQ(std::get<D::ConversationUpdate>(out.deltas[0].v).text.as_str(), row.recorded);
  }
  EXPECT_TRUE(update.excluded_from_subagents());
  EXPECT_FALSE(flag.excluded_from_subagents());
}

TEST(InsertConversationUpdateExtra, AddsOnlyWhenRegisteredAndNotOffered) {
  using Names = std::set<std::string, std::less<>>;
  core::ToolMap with_tool;
  with_tool.emplace("conversation_update", std::make_shared<ConversationUpdateTool>());
  struct Row {
    std::string name;
    core::ToolMap registry;
    std::vector<std::string> offered;
    Names expected;
  };
  const std::vector<Row> rows = {
      {"registered, not offered", with_tool, {"file_read"}, {"conversation_update"}},
      {"not registered", {}, {}, {}},
      {"already offered", with_tool, {"conversation_update"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Names extra;
    Names companion;
    insert_conversation_update_extra(extra, companion, row.registry, row.offered);
    EXPECT_EQ(extra, row.expected);
    EXPECT_EQ(companion, row.expected);
  }
}

}  // namespace
}  // namespace ow::daemon::tools
