#include "daemon/tools/edit_anchor_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace ow::daemon::tools {
namespace {

std::vector<std::size_t> offsets_of(std::string_view content, std::string_view needle) {
  std::vector<std::size_t> out;
  for (auto at = content.find(needle); at != std::string_view::npos; at = content.find(needle, at + needle.size())) {
    out.push_back(at);
  }
  return out;
}

TEST(AnchorDiagnostics, NearestMatchAndNormalisation) {
  const std::string five = "alpha\nbeta\ngamma\ndelta\nomega\n";
  struct Case {
    const char* name;
    std::string search;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // 2 of 3 tokens equal: 2·2/6 ≈ 0.67 is above 0.6. The window's last line has no break,
      // so a search text ending in "\n" would lose its last token.
      {"two of three lines equal", "beta\nGAMMA\ndelta", five,
       "\nnearest match in f.txt:\n"
       "    1 | alpha\n    2 | beta\n    3 | gamma\n    4 | delta\n    5 | omega\nEOF\n"},
      {"one of three lines equal", "beta\nGAMMA\nDELTA", five, ""},
      {"indentation only", "  beta\n\tgamma", five,
       "\nanchor matches lines 2\u20133 after whitespace normalization (differs only in indentation/line endings)"
       "\nnearest match in f.txt:\n"
       "    1 | alpha\n    2 | beta\n    3 | gamma\n    4 | delta\n    5 | omega\nEOF\n"},
      {"empty search", "", five, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anchor_diagnostics("f.txt", c.search, c.content), c.expected) << c.name;
  }
}

TEST(AnchorDiagnostics, RegionIsBoundedAndWidenedToNonBlankLines) {
  std::string content;
  for (int i = 1; i <= 30; ++i) content += fmt::format("line {}\n", i);
  // The region (lines 15-17) gets 2 lines each side, then one more to the nearest non-blank
  // line each side; the file goes on, so no "EOF".
  const std::string found = anchor_diagnostics("f", "line 15\nline 16\nline x", content);
  EXPECT_EQ(found, "\nnearest match in f:\n"
                   "   12 | line 12\n   13 | line 13\n   14 | line 14\n   15 | line 15\n   16 | line 16\n   17 | line 17\n"
                   "   18 | line 18\n   19 | line 19\n   20 | line 20\n");
}

TEST(AnchorDiagnostics, LargeContentGetsNothing) {
  std::string content;
  for (std::size_t i = 0; i < kMaxDiagnosticLines + 1; ++i) content += "same\n";
  EXPECT_EQ(anchor_diagnostics("f", "same\nsame", content), "");
  content.resize(content.size() - 5);
  EXPECT_NE(anchor_diagnostics("f", "same\nsame", content), "");
}

TEST(AnchorDiagnostics, PlanVariant) {
  EXPECT_EQ(plan_anchor_diagnostics("nothing like it", "plan\ntext\n"),
            "\ncheck the active plan text and widen old_string with the exact surrounding lines before retrying");
  EXPECT_TRUE(plan_anchor_diagnostics("plan\ntext", "plan\ntext\n").starts_with("\nanchor matches lines 1\u20132"));
}

TEST(AnchorDiagnostics, TwelveMatchesListEightAndCountTheRest) {
  std::string content;
  for (int i = 0; i < 12; ++i) content += "x = 1\n\n";
  const auto offsets = offsets_of(content, "x = 1");
  const std::string report = multiple_matches_report("a.py", "x = 1", offsets.size(), offsets, content);
  std::string expected =
      "edit failed: 'x = 1' found 12 times in a.py — must be unique"
      "\nmatches on lines: 1, 3, 5, 7, 9, 11, 13, 15, …and 4 more"
      "\nto target one site, widen old_string with surrounding context until it appears exactly once; for an "
      "intentional repeated change, repeat the edit once per occurrence with a widened anchor"
      "\nor pass occurrence: N (1-based) to replace just the Nth match, or replace_all: true to replace every match"
      "\nMatching locations:";
  for (int i = 0; i < 8; ++i) expected += fmt::format("\noccurrence {}, line {}: x = 1", i + 1, 2 * i + 1);
  expected += "\n(+4 more matches not shown)";
  EXPECT_EQ(report, expected);
}

TEST(AnchorDiagnostics, SnippetsEscapeAndCutOnBothSides) {
  struct Case {
    const char* name;
    std::string content;
    std::string needle;
    std::string snippet;
  };
  const std::string a150(150, 'a');
  const std::string b150(150, 'b');
  const std::vector<Case> cases = {
      {"300-character line", a150 + "\tNEEDLE" + b150 + "\nNEEDLE\n", "NEEDLE",
       "…" + std::string(58, 'a') + "\\t" + "NEEDLE" + std::string(88, 'b') + "…"},
      {"control characters", "k\x01v\r\nk\x7fv\r\n", "v", "k\\u{1}v"},
      {"multi-byte prefix", []{ std::string s; for (int i = 0; i < 100; ++i) s += "é"; return s; }() + "M\nM", "M",
       "…" + []{ std::string s; for (int i = 0; i < 30; ++i) s += "é"; return s; }() + "M"},
  };
  for (const Case& c : cases) {
    const auto offsets = offsets_of(c.content, c.needle);
    const std::string report = multiple_matches_report("f", c.needle, offsets.size(), offsets, c.content);
    EXPECT_NE(report.find(fmt::format("occurrence 1, line 1: {}\n", c.snippet)), std::string::npos)
        << c.name << "\n" << report;
  }
}

TEST(AnchorDiagnostics, ReportStaysBounded) {
  // Long path and search text are shortened; eight long snippets still fit both limits.
  const std::string path = std::string(600, 'p');
  const std::string search = std::string(300, 's');
  std::string content;
  for (int i = 0; i < 9; ++i) content += std::string(200, '\t') + search + std::string(200, '\x02') + "\n";
  const auto offsets = offsets_of(content, search);
  const std::string report = multiple_matches_report(path, search, offsets.size(), offsets, content);
  EXPECT_LE(report.size(), 4096u);
  const auto block = report.find("\nMatching locations:");
  ASSERT_NE(block, std::string::npos);
  EXPECT_LE(report.size() - block, 2048u);
  EXPECT_TRUE(report.starts_with("edit failed: '" + std::string(253, 's') + "…' found 9 times in " +
                                 std::string(254, 'p') + "…" + std::string(255, 'p') + " — must be unique"));
  EXPECT_TRUE(report.ends_with("\n(+1 more matches not shown)"));
}

TEST(AnchorDiagnostics, TextHelpers) {
  EXPECT_EQ(truncate_with_ellipsis("héllo", 2), "h…");
  EXPECT_EQ(truncate_with_ellipsis("héllo", 3), "hé…");
  EXPECT_EQ(truncate_with_ellipsis("héllo", 6), "héllo");
  EXPECT_EQ(escape_control_char(U'\t'), "\\t");
  EXPECT_EQ(escape_control_char(U'\x9f'), "\\u{9f}");
  EXPECT_EQ(escape_control_char(U'\xa0'), "\u00a0");
  EXPECT_EQ(escape_control_char(U'é'), "é");
  EXPECT_EQ(matching_lines_hint({}, 0, "").substr(0, 18), "\nto target one sit");
}

}  // namespace
}  // namespace ow::daemon::tools
