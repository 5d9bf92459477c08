#include "daemon/allowed_paths/file_request_classification.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "daemon/project_fs/test_tree.hpp"

namespace ow::daemon::allowed_paths {
namespace {

namespace fs = std::filesystem;
using project_fs::TestTree;

class Classification : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.write("p/src/main.rs", "");
    tree_.write("p/.ENV", "");
    tree_.write("home/notes.md", "");
    tree_.write("out/a.txt", "");
    tree_.write("out/Case.txt", "");
    tree_.write("out/held.txt", "");
    tree_.mkdir("out/dir");
    tree_.symlink("out/link", tree_.path("p/src/main.rs"));
    scope_.project_root = tree_.path("p");
    scope_.working_directory = tree_.path("p");
    scope_.held = AllowedPathGrantSet::one({AllowedPathKind::File, AllowedPathAccess::Read, tree_.path("out/held.txt")});
  }
  // "nothing", "n/a", "err:<display>" or the approval subject with the tree root as "T".
  std::string describe(const FileRequestOutcome& outcome) const {
    if (!outcome) return "n/a";
    return describe(*outcome);
  }
  std::string describe(const std::expected<FilesystemAccessDecision, core::ToolError>& outcome) const {
    std::string text;
    if (!outcome) {
      text = "err:" + outcome.error().display();
    } else if (!outcome->grants) {
      text = "nothing";
    } else {
      for (const AllowedPathEntry& entry : outcome->grants->entries()) {
        static constexpr const char* kAccess[] = {"read", "write", "read-write"};
        if (!text.empty()) text += "; ";
        text += std::string(entry.kind == AllowedPathKind::Directory ? "dir " : "file ") +
                kAccess[static_cast<int>(entry.access)] + " " + entry.path.string();
      }
    }
    const std::string root = tree_.root().string();
    for (std::size_t at = text.find(root); at != std::string::npos; at = text.find(root, at + 1)) {
      text.replace(at, root.size(), "T");
    }
    return text;
  }
  boost::json::value input(std::string_view json) const {
    std::string text(json);
    // Searching on after the inserted root: a temporary name ending in "T" would match again.
    const std::string root = tree_.root().string();
    for (std::size_t at = text.find("T/"); at != std::string::npos; at = text.find("T/", at + root.size())) {
      text.replace(at, 1, root);
    }
    return boost::json::parse(text);
  }

  TestTree tree_;
  project_fs::ScopedHome home_{tree_.path("home")};
  FileRequestScope scope_;
};

TEST_F(Classification, OnePathArgument) {
  using Classify = FileRequestOutcome (*)(const FileRequestScope&, const boost::json::value&);
  struct Row {
    Classify classify;
    std::string_view json;
    std::string_view expected;
  };
  const Row rows[] = {
      {classify_file_read_request, R"({"offset": 1})", "n/a"},
      {classify_file_read_request, R"({"path": 3})", "n/a"},
      {classify_file_read_request, R"({"path": "src/main.rs"})", "nothing"},
      {classify_file_read_request, R"({"path": "~/notes.md"})", "file read T/home/notes.md"},
      {classify_file_read_request, R"({"path": "../out/held.txt"})", "nothing"},
      {classify_file_read_request, R"({"path": "T/out/case.TXT"})", "file read T/out/Case.txt"},
      {classify_file_read_request, R"({"path": "T/out/link"})", "nothing"},   // judged at the target
      {classify_file_read_request, R"({"path": "T/out/dir"})", "err:invalid input"},
      {classify_file_read_request, R"({"path": "T/out/b.txt"})",
       "err:file not found: T/out/b.txt (parent exists; nearest entries: a.txt, link, dir)"},
      {classify_file_update_request, R"({"path": "../out/held.txt"})", "file read-write T/out/held.txt"},
      {classify_file_write_request, R"({"path": "T/out/new/deep.txt"})", "file write T/out/new/deep.txt"},
      {classify_file_write_request, R"({"path": "T/out/A.TXT"})", "file write T/out/a.txt"},
      {classify_file_write_request, R"({"path": "T/out/link"})", "err:path traversal outside project root"},
      {classify_file_write_request, R"({"path": "new.txt"})", "nothing"},
      {classify_file_delete_request, R"({"path": "T/out/link"})", "file read-write T/out/link"},   // the link itself
      {classify_file_delete_request, R"({"path": "T/out/CASE.txt"})", "file read-write T/out/Case.txt"},
      {classify_file_delete_request, R"({"path": "T/out/none.txt"})", "err:file not found"},
      {classify_file_delete_request, R"({"path": "T/gone/x.txt"})", "err:file not found"},
      {classify_file_delete_request, R"({"path": ".env"})", "nothing"},
  };
  for (const Row& row : rows) EXPECT_EQ(describe(row.classify(scope_, input(row.json))), row.expected) << row.json;
}

TEST_F(Classification, SearchRoots) {
  struct Row {
    std::string_view tool;
    std::string_view json;
    std::string_view expected;
  };
  const Row rows[] = {
      {"grep", R"({"pattern": "x"})", "nothing"},   // the working directory
      // The file below the directory is covered by the directory's grant.
      {"grep", R"({"pattern": "x", "path": ["src", "T/out", "T/out/a.txt"]})", "dir read T/out"},
      {"grep", R"({"pattern": "x", "path": ["T/out/a.txt", "T/out/dir"]})", "file read T/out/a.txt; dir read T/out/dir"},
      {"grep", R"({"pattern": "x", "path": "T/nowhere"})",
       "err:file not found: T/nowhere (parent exists; nearest entries: home, out, p)"},
      {"glob", R"({"pattern": "T/out/**/*.txt"})", "dir read T/out"},
      {"glob", R"({"pattern": "src/*.rs"})", "nothing"},
      {"glob", R"({"pattern": "*.rs", "path": "T/out/dir"})", "dir read T/out/dir"},
      {"glob", R"({"path": "T/out"})", "n/a"},
      {"file_read", R"({"path": "T/out"})", "n/a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(classify_read_search_root_request(scope_, row.tool, input(row.json))), row.expected)
        << row.tool << " " << row.json;
  }
}

TEST_F(Classification, PatchPathsAskForOneSet) {
  const std::string out = tree_.path("out").string();
  auto decision = classify_patch_touched_paths(
      scope_, {{out + "/one.txt", true}, {"src/main.rs", false}, {out + "/two.txt", true}, {out + "/one.txt", true}});
  EXPECT_EQ(describe(decision), "file write T/out/one.txt; file write T/out/two.txt");
  ASSERT_TRUE(decision && decision->grants);
  EXPECT_EQ(decision->approval_subject(), "2 filesystem paths:\n" + out + "/one.txt\n" + out + "/two.txt");
  EXPECT_EQ(describe(classify_patch_touched_paths(scope_, {{"~/notes.md", false}})),
            "err:file not found: T/p/~/notes.md (parent does not exist)");   // patch paths keep their "~"
  EXPECT_EQ(describe(classify_patch_touched_paths(scope_, {{out + "/held.txt", false}})),
            "file read-write T/out/held.txt");
}

TEST_F(Classification, ResolvedTargetIsTheSpellingOnDisk) {
  // ".env" reaches ".ENV" through the fold match: the rules can judge that name too.
  EXPECT_EQ(resolve_file_target(scope_.working_directory, ".env", FileTargetKind::existing_regular),
            tree_.path("p/.ENV"));
  EXPECT_EQ(resolve_file_target(scope_.working_directory, ".env", FileTargetKind::writable), tree_.path("p/.ENV"));
  EXPECT_EQ(resolve_file_target(scope_.working_directory, "../out/link", FileTargetKind::existing_regular),
            tree_.path("p/src/main.rs"));
  EXPECT_EQ(resolve_file_target(scope_.working_directory, "../out/link", FileTargetKind::entry),
            tree_.path("out/link"));
  EXPECT_EQ(resolve_file_target(scope_.working_directory, "../out/dir", FileTargetKind::search_root),
            tree_.path("out/dir"));
}

}  // namespace
}  // namespace ow::daemon::allowed_paths
