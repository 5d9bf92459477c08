#include "hashline/report.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "hashline/batch.hpp"

namespace ow::hashline {
namespace {

std::string numbered_lines(std::size_t from, std::size_t to, std::string_view tag = "") {
  std::string out;
  for (std::size_t i = from; i <= to; ++i) out += fmt::format("line {}{}\n", i, tag);
  return out;
}

std::string anchor(std::string_view text, std::size_t line) {
  const auto lines = compute_line_hashes(text);
  return format_anchor(line, lines[line - 1].hash_text());
}

constexpr std::string_view kOmitted = "… [diff omitted; re-read the file for complete fresh anchors]\n";

TEST(EditReport, ReplacedLineWithContextAndStaleAnchor) {
  EXPECT_EQ(render_edit_report("f.txt", "alpha\nbeta\n", "alpha\ngamma\n"),
            "edited f.txt\n\n"
            "  1#NVPN | alpha\n"
            "line 2 changed:\n"
            "- 2#MQQT | beta\n"
            "+ 2#SWTB | gamma\n"
            "\n");
}

TEST(EditReport, Shapes) {
  struct Case {
    std::string name;
    std::string old_text;
    std::string new_text;
    std::string body;  // after "edited p\n\n"
  };
  const std::string abc = "a\nb\nc";
  const std::vector<Case> cases = {
      {"no changes", "a\n", "a\n", "(no changes)\n"},
      {"last line without final newline reaches EOF", abc, "a\nb\nz",
       "  " + anchor("a\nb\nz", 2) + " | b\nline 3 changed:\n- " + anchor(abc, 3) + " | c\n+ " +
           anchor("a\nb\nz", 3) + " | z\nEOF\n\n"},
      {"insertion with blank context skipped", "a\n\nb", "a\n\nx\nb",
       "  " + anchor("a\n\nx\nb", 1) + " | a\nline 3 inserted:\n+ " + anchor("a\n\nx\nb", 3) + " | x\n  " +
           anchor("a\n\nx\nb", 4) + " | b\n\n"},
      {"several lines", "a\nb\nc\nd", "a\nd",
       "  " + anchor("a\nd", 1) + " | a\nlines 2-3 → 0 changed:\n- " + anchor("a\nb\nc\nd", 2) + " | b\n- " +
           anchor("a\nb\nc\nd", 3) + " | c\n  " + anchor("a\nd", 2) + " | d\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_edit_report("p", c.old_text, c.new_text), "edited p\n\n" + c.body) << c.name;
  }
}

TEST(EditReport, LongLinesAreCutOnCharacterBoundaries) {
  const std::string long_line = std::string(255, 'x') + "é" + "tail";  // é spans bytes 255 and 256
  const std::string report = render_edit_report("p", "a\n", long_line + "\n");
  EXPECT_NE(report.find("| " + std::string(255, 'x') + "…\n"), std::string::npos) << report;
}

TEST(EditReport, AHunkOfThreeHundredDeletionsListsTwoHundredFiftySix) {
  const std::string old_text = numbered_lines(1, 300) + "end\n";
  const std::string report = render_edit_report("p", old_text, "end\n");
  EXPECT_TRUE(report.starts_with("edited p\n\nlines 1-256 → 0 changed:\n")) << report.substr(0, 80);
  std::size_t removed = 0;
  for (std::size_t at = report.find("\n- "); at != std::string::npos; at = report.find("\n- ", at + 1)) ++removed;
  EXPECT_EQ(removed, 256u);
  EXPECT_TRUE(report.ends_with(kOmitted));
}

TEST(EditReport, FortySeparateChangesShowThirtyTwoHunks) {
  std::string old_text;
  std::string new_text;
  for (int i = 0; i < 40; ++i) {
    old_text += fmt::format("keep {}\nold {}\n", i, i);
    new_text += fmt::format("keep {}\nnew {}\n", i, i);
  }
  const std::string report = render_edit_report("p", old_text, new_text);
  std::size_t hunks = 0;
  for (std::size_t at = report.find("changed:\n"); at != std::string::npos; at = report.find("changed:\n", at + 1)) {
    ++hunks;
  }
  EXPECT_EQ(hunks, 32u);
  EXPECT_TRUE(report.ends_with(kOmitted));
  EXPECT_NE(report.find("new 31"), std::string::npos);
  EXPECT_EQ(report.find("new 32"), std::string::npos);
}

TEST(EditReport, LargeTextsDiffByCommonPrefixAndSuffix) {
  const std::string old_text = numbered_lines(1, 200);
  const std::string new_text = numbered_lines(1, 99) + "changed\n" + numbered_lines(101, 200);
  const auto runs = diff_line_runs(split_lines(old_text), split_lines(new_text));
  using K = DiffRun::Kind;
  EXPECT_EQ(runs, (std::vector<DiffRun>{{K::equal, 0, 0, 99},
                                        {K::delete_, 99, 99, 1},
                                        {K::insert, 100, 99, 1},
                                        {K::equal, 100, 100, 101}}));
  const std::string report = render_edit_report("p", old_text, new_text);
  EXPECT_NE(report.find("line 100 changed:\n- " + anchor(old_text, 100) + " | line 100\n+ " +
                        anchor(new_text, 100) + " | changed\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace ow::hashline
