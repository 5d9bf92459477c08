#include "daemon/tools/file_edit_hashline.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_peers.hpp"
#include "core/tool/path_messages.hpp"
#include "daemon/tools/test_project.hpp"
#include "hashline/hash.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `json` with "@N" replaced by the current anchor of line N of `text`.
std::string with_anchors(std::string_view text, const std::string& json) {
  const auto lines = hashline::compute_line_hashes(text);
  std::string out;
  const std::regex placeholder("@([0-9]+)");
  std::size_t from = 0;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), placeholder); it != std::sregex_iterator(); ++it) {
    const auto line = std::stoul((*it)[1].str());
    out += json.substr(from, static_cast<std::size_t>(it->position()) - from);
    out += hashline::format_anchor(line, line <= lines.size() ? lines[line - 1].hash_text() : "ZZZZ");
    from = static_cast<std::size_t>(it->position() + it->length());
  }
  return out + json.substr(from);
}

class FileEditHashlineTest : public ::testing::Test {
 protected:
  core::ToolOutput edit(const std::string& input) {
    core::ToolContext context = p.context();
    context.write_target = write_target;
    return p.run(tool, input, context);
  }
  // An edit of `relative` with anchors taken from its current content.
  core::ToolOutput edit_file(std::string_view relative, const std::string& edits) {
    const std::string text = slurp(p.root() / std::string(relative));
    return edit(fmt::format(R"({{"path":"{}","edits":{}}})", relative, with_anchors(text, edits)));
  }

  TestProject p;
  FileEditHashlineTool tool;
  std::shared_ptr<core::WriteTargetSink> write_target = std::make_shared<core::WriteTargetSink>();
};

TEST_F(FileEditHashlineTest, RefusalsLeaveTheFileAlone) {
  const std::string text = "one\ntwo\nthree\n";
  p.write("a.txt", text);
  p.write("bin.dat", "ab\n" + std::string(1, '\0') + "cd\n");
  p.write("latin1.txt", "ok\n\xe9t\xe9\n");
  p.tree().write("outside/x.txt", "x\n");
  const auto lines = hashline::compute_line_hashes(text);
  const std::string h2(lines[1].hash_text());
  const std::string h3(lines[2].hash_text());
  const std::string outside = p.tree().path("outside/x.txt").string();
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a.txt","line_hash":"1#ZZZZ","new_content":"x"})",
       "file_edit_hashline invalid input: this tool now uses a structured batch schema: {path, edits: [{op, ...}]}. "
       "The old {path, line_hash, new_content} shape is no longer supported. Use file_read_hashline to get anchors, "
       "then pass edits with {\"op\": \"replace\", \"start\": \"<line>#<hash>\", \"lines\": [\"...\"]}."},
      {R"({"path":"a.txt","edits":[],"dry_run":true})",
       "file_edit_hashline invalid input: input does not match the tool schema: unknown field `dry_run`, expected "
       "`path` or `edits`"},
      {R"({"path":"a.txt","edits":[{"op":"delete","start":"1#ZZZZ","text":"x"}]})",
       "file_edit_hashline invalid input: input does not match the tool schema: unknown field `text`, expected one "
       "of `op`, `anchor`, `start`, `end`, `lines`"},
      {R"({"path":"a.txt","edits":[{"op":"move","start":"1#ZZZZ"}]})",
       "file_edit_hashline invalid input: input does not match the tool schema: unknown variant `move`, expected "
       "one of `replace`, `delete`, `insert_before`, `insert_after`"},
      {R"({"path":"missing.txt","edits":[]})",
       "file not found: missing.txt (parent exists; nearest entries: latin1.txt, bin.dat, a.txt)"},
      {R"({"path":"bin.dat","edits":[]})", "file_edit_hashline invalid input: cannot edit binary files"},
      {R"({"path":"latin1.txt","edits":[]})",
       "file_edit_hashline invalid input: Cannot edit file as UTF-8: invalid byte sequence at byte 3 (line 2); file "
       "has 2 content lines. File bytes unchanged. Use an authorized UTF-8-converted copy."},
      {R"({"path":"a.txt","edits":[]})", "file_edit_hashline edit failed: batch must contain at least one edit"},
      {R"({"path":"a.txt","edits":[{"op":"delete","start":"3#)" + h2 + R"("}]})",
       "file_edit_hashline edit failed: edit[0] anchor line 3 has hash mismatch: expected " + h2 + ", actual " + h3 +
           ". Re-read the file for fresh anchors."},
      {fmt::format(R"({{"path":"{}","edits":[{{"op":"delete","start":"1#ZZZZ"}}]}})", outside),
       core::format_write_scope_denial(outside, p.root().string())},
  };
  for (const auto& c : cases) {
    const core::ToolOutput out = edit(c.input);
    EXPECT_TRUE(out.is_error) << c.input;
    EXPECT_EQ(text_of(out), c.text) << c.input;
  }
  EXPECT_EQ(slurp(p.root() / "a.txt"), text);
  EXPECT_EQ(slurp(p.tree().path("outside/x.txt")), "x\n");
  EXPECT_FALSE(write_target->take());
}

TEST_F(FileEditHashlineTest, ABatchWhoseLastEditFailsWritesNothing) {
  const std::string text = "a\nb\nc\nd\n";
  const fs::path file = p.write("f.txt", text);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto out = edit_file("f.txt", R"([{"op":"replace","start":"@1","lines":["A"]},
      {"op":"insert_after","anchor":"@2","lines":["x"]},{"op":"delete","start":"@3","end":"@9"}])");
  ASSERT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out), "file_edit_hashline edit failed: edit[2] anchor line 9 is out of range (file has 5 lines)");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(slurp(file), text);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten with the same bytes
  EXPECT_FALSE(write_target->take());
}

TEST_F(FileEditHashlineTest, ABatchThatChangesNothingIsNotWritten) {
  const fs::path file = p.write("f.txt", "a\nb\n");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  const auto out = edit_file("f.txt", R"([{"op":"delete","start":"@3"}])");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(text_of(out), "edited f.txt\n\n(no changes)\n");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(write_target->take());
}

TEST_F(FileEditHashlineTest, ReportAnchorsFeedTheNextEditWithoutARead) {
  const fs::path file = p.write("src/f.txt", "alpha\nbeta\ngamma\n");
  const auto first = edit_file("src/f.txt", R"([{"op":"replace","start":"@2","lines":["BETA","beta2"]}])");
  ASSERT_FALSE(first.is_error) << text_of(first);
  EXPECT_EQ(write_target->take(), fs::canonical(file));
  EXPECT_TRUE(first.live_display.has_value());

  // Take the fresh anchors of the inserted lines from the report alone.
  const std::string report = text_of(first);
  const std::regex added(R"(\+ ([0-9]+#[A-Z]{4}) \| (.*))");
  std::vector<std::string> anchors;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), added); it != std::sregex_iterator(); ++it) {
    anchors.push_back((*it)[1].str());
  }
  ASSERT_EQ(anchors.size(), 2u) << report;
  const auto second = edit(fmt::format(
      R"({{"path":"src/f.txt","edits":[{{"op":"delete","start":"{}"}},{{"op":"insert_after","anchor":"{}","lines":["tail"]}}]}})",
      anchors[0], anchors[1]));
  ASSERT_FALSE(second.is_error) << text_of(second);
  EXPECT_EQ(slurp(file), "alpha\nbeta2\ntail\ngamma\n");
  // The first report's anchors are stale now.
  const auto third = edit(fmt::format(R"({{"path":"src/f.txt","edits":[{{"op":"delete","start":"{}"}}]}})", anchors[1]));
  EXPECT_TRUE(third.is_error);
  EXPECT_TRUE(text_of(third).starts_with("file_edit_hashline edit failed: edit[0] anchor line 3 has hash mismatch"))
      << text_of(third);
}

TEST_F(FileEditHashlineTest, ZeroByteAfterTheSniffWindowIsEditedAsText) {
  const std::string text = std::string(8192, 'a') + "\n" + std::string(1, '\0') + "\n";
  const fs::path file = p.write("late.txt", text);
  const auto out = edit_file("late.txt", R"([{"op":"insert_before","anchor":"@1","lines":["top"]}])");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(slurp(file), "top\n" + text);
}

// A CRLF fixture under real git: untouched lines keep their CRLF, so the diff holds only the
// edited lines (new lines end in a bare newline).
TEST_F(FileEditHashlineTest, GitDiffOfAnEditedCrlfFixture) {
  const bool git = std::system("git --version > /dev/null 2>&1") == 0;
  OW_SKIP_WITHOUT_PEER(git, "git");
  const fs::path file = p.write("win.txt", "one\r\ntwo\r\nthree\r\nfour\r\n");
  const std::string root = p.root().string();
  const std::string env = fmt::format("cd '{0}' && HOME='{0}' GIT_CONFIG_NOSYSTEM=1 ", root);
  const std::string setup = env + "git init -q . && " + env + "git -c core.autocrlf=false add win.txt && " + env +
                            "git -c user.name=t -c user.email=t@t commit -qm fixture";
  ASSERT_EQ(std::system(setup.c_str()), 0);

  const auto out = edit_file("win.txt", R"([{"op":"replace","start":"@2","lines":["TWO"]},
      {"op":"insert_after","anchor":"@3","lines":["three and a half"]}])");
  ASSERT_FALSE(out.is_error) << text_of(out);
  EXPECT_EQ(slurp(file), "one\r\nTWO\nthree\r\nthree and a half\nfour\r\n");

  const std::string diff_cmd = env + "git -c core.autocrlf=false diff --no-color win.txt > '" +
                               p.tree().path("diff.out").string() + "'";
  ASSERT_EQ(std::system(diff_cmd.c_str()), 0);
  const std::string diff = slurp(p.tree().path("diff.out"));
  const auto hunk = diff.find("@@");
  ASSERT_NE(hunk, std::string::npos) << diff;
  EXPECT_EQ(diff.substr(hunk),
            "@@ -1,4 +1,5 @@\n"
            " one\r\n"
            "-two\r\n"
            "+TWO\n"
            " three\r\n"
            "+three and a half\n"
            " four\r\n");
}

}  // namespace
}  // namespace ow::daemon::tools
