#include "tui_text/math_unicode/code_mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui_text/math_unicode/math_unicode.hpp"

namespace ow::tui_text {
namespace {

// The masked runs of a text, joined by "|".
std::string masked(std::string_view text) {
  const CodeMask mask = mask_code_regions(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!mask[i]) continue;
    if (!out.empty() && !mask[i - 1]) out += '|';
    out += text[i];
  }
  return out;
}

TEST(CodeMask, IndentColumns) {
  EXPECT_EQ(indent_columns("  \tx"), (IndentColumns{4, 3}));
  EXPECT_EQ(indent_columns("\t\tx"), (IndentColumns{8, 2}));
  EXPECT_EQ(indent_columns(" x"), (IndentColumns{1, 1}));
  EXPECT_EQ(indent_columns(""), (IndentColumns{0, 0}));
  EXPECT_EQ(indent_columns("     \t"), (IndentColumns{8, 6}));
}

TEST(CodeMask, ParseFenceOpener) {
  EXPECT_EQ(parse_fence_opener("```"), (FenceOpener{'`', 3}));
  EXPECT_EQ(parse_fence_opener("   ~~~~ x ```"), (FenceOpener{'~', 4}));
  EXPECT_EQ(parse_fence_opener("    ```"), std::nullopt);
  EXPECT_EQ(parse_fence_opener("``"), std::nullopt);
  EXPECT_EQ(parse_fence_opener("\t```"), std::nullopt);
  EXPECT_EQ(parse_fence_opener(""), std::nullopt);
}

TEST(CodeMask, MarkCodeRangeClips) {
  CodeMask mask(4, false);
  mark_code_range(mask, 2, 10);
  EXPECT_EQ(mask, (CodeMask{false, false, true, true}));
  mark_code_range(mask, 9, 12);
  EXPECT_EQ(mask.size(), 4u);
}

TEST(CodeMask, Regions) {
  struct Row {
    const char* name;
    std::string text;
    std::string masked;
  };
  const std::vector<Row> rows = {
      {"a fenced block with its fence lines", "a\n```\n$x$\n```\nb", "```\n$x$\n```\n"},
      {"an unclosed fence runs to the end", "a\n~~~\nb\nc", "~~~\nb\nc"},
      {"a closing fence needs the opening run's length", "````\nx\n```\ny\n````\nz", "````\nx\n```\ny\n````\n"},
      {"an indented line after a paragraph line is not code", "para\n    x", ""},
      {"after a blank line it is", "para\n\n    x\n\n    y\nz", "    x\n\n    y\n"},
      {"an indented first line is code", "    x\ny", "    x\n"},
      {"list content indented 4 after a blank line", "- item\n\n    more", ""},
      {"indented 6 under that item", "- item\n\n      code", "      code"},
      {"an inline code span", "a `b` c", "`b`"},
      {"a span of two backticks holding one", "a ``b ` c`` d", "``b ` c``"},
      {"an unmatched run masks only itself", "a `` b ` c", "``|`"},
      {"a span across lines", "a `b\n\nc` d", "`b\n\nc`"},
      {"backticks in a fence open no span", "```\n`\n```\nx ` y", "```\n`\n```\n|`"},
      {"math in a span", "`$x^2$`", "`$x^2$`"},
  };
  for (const Row& row : rows) EXPECT_EQ(masked(row.text), row.masked) << row.name;
}

// Many unmatched runs of distinct lengths: each opener's search is one lookup, not a rescan.
TEST(CodeMask, UnmatchedRunsStayLinear) {
  std::string text;
  for (std::size_t n = 1; n < 700; ++n) text += std::string(n, '`') + "a";
  const CodeMask mask = mask_code_regions(text);
  EXPECT_EQ(mask.size(), text.size());
}

}  // namespace
}  // namespace ow::tui_text
