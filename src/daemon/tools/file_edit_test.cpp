#include "daemon/tools/file_edit.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/tool/tool_input.hpp"
#include "daemon/project_fs/test_tree.hpp"
#include "daemon/tools/test_project.hpp"

namespace ow::daemon::tools {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kName = "file_edit_search_replace";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string refusal(std::string_view message) { return text_of(core::invalid_tool_input("", kName, message)); }

class FileEditTest : public ::testing::Test {
 protected:
  core::ToolOutput edit(std::string_view input) {
    core::ToolContext context = p.context();
    context.write_target = write_target;
    return p.run(tool, input, context);
  }
  std::string content(std::string_view relative) const {
    return project_fs::read_whole_file(p.root() / std::string(relative));
  }

  TestProject p;
  FileEditSearchReplaceTool tool;
  std::shared_ptr<core::WriteTargetSink> write_target = std::make_shared<core::WriteTargetSink>();
};

TEST_F(FileEditTest, InputRefusalsComeBeforeTheFileIsRead) {
  struct Case {
    const char* input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"path":"none","old_string":"a","new_string":"b","replace_all":"yes"})",
       refusal(R"(replace_all must be a boolean, got "yes")")},
      {R"({"path":"none","old_string":"a","new_string":"b","replace_all":null})",
       refusal("replace_all must be a boolean, got null")},
      {R"({"path":"none","old_string":"a","new_string":"b","occurrence":"2"})",
       refusal(R"(occurrence must be an integer >= 1, got "2")")},
      {R"({"path":"none","old_string":"a","new_string":"b","occurrence":-1})",
       refusal("occurrence must be an integer >= 1, got -1")},
      {R"({"path":"none","old_string":"a","new_string":"b","occurrence":1.5})",
       refusal("occurrence must be an integer >= 1, got 1.5E0")},
      {R"({"path":"none","old_string":"a","new_string":"b","occurrence":0})",
       refusal("occurrence must be an integer >= 1 (got 0); matches are counted from 1 in byte order")},
      {R"({"path":"none","old_string":"a","new_string":"b","replace_all":true,"occurrence":2})",
       refusal("replace_all and occurrence are mutually exclusive: pass replace_all: true to replace every match, "
               "or occurrence: N to target the Nth match")},
      {R"({"path":"none","old_string":"","new_string":"b"})", refusal("old_string must not be empty")},
  };
  for (const Case& c : cases) {
    const core::ToolOutput out = edit(c.input);
    EXPECT_TRUE(out.is_error) << c.input;
    EXPECT_EQ(text_of(out), c.expected) << c.input;
  }
  EXPECT_TRUE(text_of(edit(R"({"path":"none","old_string":"a"})"))
                  .starts_with("file_edit_search_replace invalid input: input does not match the tool schema: "));
}

TEST_F(FileEditTest, Outcomes) {
  const std::string three = "x\nx\nx\n";
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "x\n";
  const std::string widen =
      "\nto target one site, widen old_string with surrounding context until it appears exactly once; pass an "
      "occurrence between 1 and the match count to replace a specific occurrence";
  const std::string legacy_note =
      "\nnote: a legacy `edits` value was present and ignored; only the top-level old_string/new_string replacement "
      "was applied — issue any remaining edits as separate calls.\n";
  struct Case {
    const char* name;
    std::string before;
    std::string input_tail;   // after "path":"f.txt",
    std::string expected;
    bool is_error;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"not found, nearest match", "alpha\nbeta\ngamma\n", R"("old_string":"alpha\nbeta\nGAMMA","new_string":"z")",
       "edit failed: 'alpha\nbeta\nGAMMA' not found in f.txt\nnearest match in f.txt:\n"
       "    1 | alpha\n    2 | beta\n    3 | gamma\nEOF\n",
       true, "alpha\nbeta\ngamma\n"},
      {"not found, nothing near", "alpha\n", R"("old_string":"zzz","new_string":"z")",
       "edit failed: 'zzz' not found in f.txt", true, "alpha\n"},
      {"occurrence past the matches", three, R"("old_string":"x","new_string":"y","occurrence":5)",
       "edit failed: occurrence 5 does not exist: 'x' appears 3 time(s) in f.txt; valid range is 1-3\n"
       "occurrence 1 on line 1\noccurrence 2 on line 2\noccurrence 3 on line 3\n" + widen,
       true, three},
      {"occurrence past ten matches", ten, R"("old_string":"x","new_string":"y","occurrence":11)",
       "edit failed: occurrence 11 does not exist: 'x' appears 10 time(s) in f.txt; valid range is 1-10\n" +
           [] {
             std::string rows;
             for (int i = 1; i <= 8; ++i) rows += fmt::format("occurrence {} on line {}\n", i, i);
             return rows;
           }() + "…and 2 more\n" + widen,
       true, ten},
      {"unique", "a\nb\nc\n", R"("old_string":"b","new_string":"B")",
       "applied edit to f.txt\n\n    1 | a\n-     | b\n+   2 | B\n    3 | c\n", false, "a\nB\nc\n"},
      {"all", three, R"("old_string":"x","new_string":"y","replace_all":true)",
       "replaced 3 occurrences in f.txt\n\n-     | x\n-     | x\n-     | x\n+   1 | y\n+   2 | y\n+   3 | y\nEOF\n",
       false, "y\ny\ny\n"},
      {"nth", three, R"("old_string":"x","new_string":"y","occurrence":2)",
       "replaced occurrence 2 of 3 in f.txt\n\n    1 | x\n-     | x\n+   2 | y\n    3 | x\n", false, "x\ny\nx\n"},
      {"unchanged unique", "a\nb\nc\n", R"("old_string":"b","new_string":"b")",
       "applied edit to f.txt (no textual change)\n\n    1 | a\n    2 | b\n    3 | c\n", false, "a\nb\nc\n"},
      {"unchanged all", three, R"("old_string":"x","new_string":"x","replace_all":true)",
       "matched 3 occurrences in f.txt; file unchanged\n\n    1 | x\n    2 | x\n", false, three},
      {"matches do not overlap", "aaa", R"("old_string":"aa","new_string":"X","replace_all":true)",
       "replaced 1 occurrences in f.txt\n\n-     | aaa\n+   1 | Xa\nEOF\n", false, "Xa"},
      {"last lines deleted", "a\nb\nc\nd\n", R"("old_string":"c\nd\n","new_string":"")",
       "applied edit to f.txt\n\n    2 | b\n-     | c\n-     | d\nEOF\n", false, "a\nb\n"},
      {"everything deleted", "a\nb\n", R"("old_string":"a\nb\n","new_string":"")",
       "applied edit to f.txt\n\n-     | a\n-     | b\nEOF\n", false, ""},
      {"legacy edits", "a\n", R"("old_string":"a","new_string":"b","edits":[{"old_string":"q"}])",
       "applied edit to f.txt\n\n-     | a\n+   1 | b\nEOF\n" + legacy_note, false, "b\n"},
  };
  for (const Case& c : cases) {
    p.write("f.txt", c.before);
    const core::ToolOutput out = edit(R"({"path":"f.txt",)" + c.input_tail + "}");
    EXPECT_EQ(text_of(out), c.expected) << c.name;
    EXPECT_EQ(out.is_error, c.is_error) << c.name;
    EXPECT_EQ(content("f.txt"), c.after) << c.name;
    const auto target = write_target->take();
    EXPECT_EQ(target.has_value(), !c.is_error && c.before != c.after) << c.name;
    if (c.is_error) {
      EXPECT_FALSE(out.live_display) << c.name;
    }
  }
}

TEST_F(FileEditTest, TwentyFarApartSitesShowSixteenRegions) {
  std::string before;
  // Non-blank filler, so that each region's context ends before the next site.
  for (int i = 0; i < 20; ++i) before += "TODO\n" + repeat("filler\n", 10);
  p.write("f.txt", before);
  const std::string report = text_of(edit(R"({"path":"f.txt","old_string":"TODO","new_string":"DONE","replace_all":true})"));
  EXPECT_TRUE(report.starts_with("replaced 20 occurrences in f.txt\n\n-     | TODO\n+   1 | DONE\n")) << report;
  std::size_t added = 0;
  for (auto at = report.find("\n+"); at != std::string::npos; at = report.find("\n+", at + 1)) ++added;
  EXPECT_EQ(added, 16u);
  EXPECT_TRUE(report.ends_with("\n… 4 more changed regions not shown\n")) << report;
}

TEST_F(FileEditTest, PreviewOnlyForSmallFiles) {
  p.write("small.txt", "a\nb\nc\n");
  const core::ToolOutput small = edit(R"({"path":"small.txt","old_string":"b","new_string":"B"})");
  ASSERT_TRUE(small.live_display);
  const auto& preview = std::get<core::ToolLiveDisplayContent::DiffPreview>((*small.live_display)->value).diff_preview;
  EXPECT_EQ(preview.summary, "applied edit to small.txt");
  EXPECT_EQ(preview.old_path, "small.txt");
  EXPECT_EQ(preview.lines, (std::vector<core::DiffPreviewLine>{
                               core::DiffPreviewLine::hunk({1, 3, 1, 3}), core::DiffPreviewLine::context("a"),
                               core::DiffPreviewLine::removed("b"), core::DiffPreviewLine::added("B"),
                               core::DiffPreviewLine::context("c")}));

  std::string large;
  for (int i = 0; i < 5000; ++i) large += fmt::format("line {}\n", i);
  ASSERT_GT(large.size(), 32768u);
  p.write("large.txt", large);
  const core::ToolOutput out = edit(R"({"path":"large.txt","old_string":"line 1500\n","new_string":"changed\n"})");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(text_of(out), "applied edit to large.txt\n\n 1500 | line 1499\n-     | line 1500\n+1501 | changed\n 1502 | line 1501\n");
  EXPECT_FALSE(out.live_display);
}

TEST(DiffPreview, HunksKeepFortyEightLines) {
  std::string before;
  std::string after;
  for (int i = 0; i < 60; ++i) {
    before += fmt::format("old {}\n", i);
    after += fmt::format("new {}\n", i);
  }
  const auto preview = build_diff_preview("f", before, after, std::string(400, 's'));
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->lines.size(), 49u);   // the hunk header and 48 lines
  EXPECT_EQ(preview->omitted_line_count, 72u);
  EXPECT_EQ(preview->summary, std::string(384, 's') + "…");
  EXPECT_FALSE(build_diff_preview("f", before, before, "s"));
}

TEST_F(FileEditTest, OversizedFileIsRefusedBeforeReading) {
  const fs::path huge = p.sparse("huge.txt", "needle\n", kEditSizeLimit + 1);
  const core::ToolOutput out = edit(R"({"path":"huge.txt","old_string":"needle","new_string":"pin"})");
  EXPECT_TRUE(out.is_error);
  EXPECT_EQ(text_of(out),
            "file_edit_search_replace invalid input: file too large to edit: 268435457 bytes (limit 268435456 bytes)");
  EXPECT_EQ(fs::file_size(huge), kEditSizeLimit + 1);
  std::string head(7, '\0');
  std::ifstream(huge, std::ios::binary).read(head.data(), 7);
  EXPECT_EQ(head, "needle\n");
}

TEST_F(FileEditTest, LinkSwappedBetweenReadAndWriteCannotRedirectTheWrite) {
  const fs::path victim = p.tree().write("outside/victim.txt", "hello\n");
  struct Case {
    const char* name;
    bool starts_as_link;
  };
  for (const Case c : {Case{"file swapped for a link", false}, Case{"link swapped for a link", true}}) {
    p.write("real.txt", "hello\n");
    const fs::path entry = p.root() / "entry.txt";
    fs::remove(entry);
    if (c.starts_as_link) {
      fs::create_symlink("real.txt", entry);
    } else {
      p.write("entry.txt", "hello\n");
    }
    EditRequest request{{}, p.root(), "", "entry.txt", "hello", "bye", p.access(), nullptr, false, [&] {
                          fs::remove(entry);
                          fs::create_symlink(victim, entry);
                        }};
    const core::ToolOutput out = apply_search_replace(request);
    EXPECT_TRUE(out.is_error) << c.name;
    EXPECT_EQ(project_fs::read_whole_file(victim), "hello\n") << c.name << ": " << text_of(out);
  }
}

TEST_F(FileEditTest, WithoutFileAccessTheProjectDirectoryIsUsed) {
  p.write("f.txt", "one\n");
  core::ToolContext context(p.root(), {}, nullptr, "s", "a");
  context.write_target = write_target;
  EXPECT_FALSE(p.run(tool, R"({"path":"f.txt","old_string":"one","new_string":"two"})", context).is_error);
  EXPECT_EQ(content("f.txt"), "two\n");
  EXPECT_EQ(write_target->take(), p.root() / "f.txt");
  EXPECT_TRUE(p.run(tool, R"({"path":"nowhere.txt","old_string":"one","new_string":"two"})", context).is_error);
}

}  // namespace
}  // namespace ow::daemon::tools
