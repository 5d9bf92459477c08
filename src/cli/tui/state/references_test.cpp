#include "cli/tui/state/references.hpp"

#include <gtest/gtest.h>

namespace ow::cli::tui {
namespace {

std::vector<ReferenceSpan> spans(std::vector<std::string> lines) {
  return prompt_reference_spans(lines, {"src/a.rs", "docs"}, {"review"}, {"helper"}, {"gpt-5"}, {"fast"});
}

TEST(PromptReferenceSpans, FindAndClassify) {
  struct Row {
    std::vector<std::string> lines;
    std::vector<ReferenceSpan> expected;
  };
  const Row rows[] = {
      {{"@skill:review @skill:nope"}, {{0, 0, 13, true}, {0, 14, 25, false}}},
      {{"a", "", "see @src/a.rs"}, {{2, 4, 13, true}}},                    // the third line is row 2
      {{"\u754c @docs"}, {{0, 2, 7, true}}},                               // character offsets
      {{"@m:gpt-5(high) @m:gpt-4"}, {{0, 0, 14, true}, {0, 15, 23, false}}},
      {{"mail@src/a.rs"}, {}},                                              // not at a boundary
      {{"@missing.txt"}, {{0, 0, 12, false}}},
  };
  for (const auto& r : rows) EXPECT_EQ(spans(r.lines), r.expected) << r.lines.back();
}

TEST(PromptReferenceSpans, APrefixBeforeWhiteSpaceIsTriedAsAFile) {
  // No typed span: whatever the position gives as a file reference, it is not a skill.
  for (const auto& s : spans({"@skill: review"})) {
    EXPECT_FALSE(s.resolved);
    EXPECT_EQ(s.start_col, 0u);
    EXPECT_LE(s.end_col, 7u);
  }
}

TEST(PromptReferenceSpans, ByteOffsetsBecomeCharacters) {
  EXPECT_EQ(reference_span(3, "\u00e9\u00e9@x", 4, 6), (ReferenceSpan{3, 2, 4, false}));
}

}  // namespace
}  // namespace ow::cli::tui
