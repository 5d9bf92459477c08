#include "tui_kit/text.hpp"

#include <gtest/gtest.h>

namespace ow::tui {
namespace {

TEST(Line, WidthIsTheSumOfItsSpans) {
  const Line line{{Span{"ab", {}}, Span{"中👍🏽", {}}, Span{"\x1b", {}}}, {}, std::nullopt};
  EXPECT_EQ(line.width(), 6u);
  EXPECT_EQ((Text{{line, Line{{Span{"x", {}}}, {}, std::nullopt}}}.width()), 6u);
}

TEST(Line, CharacterOffsetsCountScalarValuesAcrossSpans) {
  // "aé" (3 bytes), an empty span, "中\xff" (an ill-formed byte counts as one character).
  const Line line{{Span{"a\u00e9", {}}, Span{"", {}}, Span{"中\xff", {}}}, {}, std::nullopt};
  EXPECT_EQ(line.char_count(), 4u);
  struct Row {
    std::size_t offset;
    SpanPosition expected;
  };
  const Row rows[] = {{0, {0, 0}}, {1, {0, 1}}, {2, {2, 0}}, {3, {2, 3}}, {4, {3, 0}}, {99, {3, 0}}};
  for (const Row& row : rows) EXPECT_EQ(line.locate_char(row.offset), row.expected) << row.offset;
}

}  // namespace
}  // namespace ow::tui
