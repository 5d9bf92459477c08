#include "file_outline/truncate.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ow::file_outline {

void PrintTo(const TruncatedText& t, std::ostream* os) {
  *os << "{text=\"" << t.text << "\" truncated=" << t.truncated << " total=" << t.total_lines
      << " omitted=" << t.omitted_lines << " head=" << t.head_lines << " tail_start=" << t.tail_start_line << "}";
}

namespace {

TEST(CountLines, FinalNewlineStartsNoLine) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(count_lines(text), lines) << text;
}

TEST(MiddleOutTruncate, KeepsWholeLinesFromBothEnds) {
  struct Case {
    std::string text;
    std::size_t budget;
    TruncatedText expected;
  };
  const std::vector<Case> cases = {
      // Fits exactly: unchanged.
      {"ab\ncd", 5, {"ab\ncd", false, 2, 0, 2, 3}},
      {"", 0, {"", false, 0, 0, 0, 1}},
      // One line longer than the budget is kept whole, with a newline added.
      {"abcdefgh", 4, {"abcdefgh\n", true, 1, 0, 1, 2}},
      // Half the budget for each end; the empty piece after the final newline is the tail's.
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n", 8, {"1\n2\n9\n", true, 9, 6, 2, 9}},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9", 8, {"1\n2\n8\n9", true, 9, 5, 2, 8}},
      // The first and last pieces are always taken: here they cover everything.
      {"abcdef\nghijkl", 4, {"abcdef\nghijkl", true, 2, 0, 1, 2}},
      // The tail can start past the last counted line.
      {"abcdef\n", 2, {"abcdef\n", true, 1, 0, 1, 2}},
      // Carriage returns stay.
      {"a\r\nb\r\nc\r\nd\r\ne\r\n", 8, {"a\r\ne\r\n", true, 5, 3, 1, 5}},
  };
  for (const auto& c : cases) {
    const auto r = middle_out_truncate(c.text, c.budget);
    EXPECT_EQ(r.text, c.expected.text) << c.text << " / " << c.budget;
    EXPECT_EQ(r, c.expected) << c.text << " / " << c.budget;
  }
}

}  // namespace
}  // namespace ow::file_outline
