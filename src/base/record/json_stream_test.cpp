#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/record/json_tree.hpp"

namespace ow::rl {
namespace {

struct Expected {
  std::vector<std::string> values;   // each value's exact text
  std::vector<std::size_t> ends;
  std::string error;                 // display text, empty when the stream ends cleanly
  std::size_t error_offset = 0;
};

Expected read(std::string_view text) {
  const JsonStream s = parse_json_stream(text);
  Expected out;
  for (const auto& v : s.values) {
    out.values.emplace_back(v.value.source_text());
    out.ends.push_back(v.end_offset);
  }
  if (s.error) {
    out.error = s.error->display();
    out.error_offset = s.error_offset;
  }
  return out;
}

TEST(JsonStream, ReadsConsecutiveValuesLikeSerdeJson) {
  struct Case {
    std::string text;
    std::vector<std::string> values;
    std::vector<std::size_t> ends;
    std::string error;
    std::size_t error_offset;
  };
  const std::vector<Case> cases = {
      {"", {}, {}, "", 0},
      {"   \t ", {}, {}, "", 5},
      {R"({"a":1}{"b":2})", {R"({"a":1})", R"({"b":2})"}, {7, 14}, "", 14},
      {R"( {"a":1}  [2] )", {R"({"a":1})", "[2]"}, {8, 13}, "", 14},
      {"1 2\t3", {"1", "2", "3"}, {1, 3, 5}, "", 5},
      {"1[2]", {"1", "[2]"}, {1, 4}, "", 4},
      {R"("x"1)", {R"("x")", "1"}, {3, 4}, "", 4},
      // A number directly followed by a letter is lost with the error.
      {"{}123abc", {"{}"}, {2}, "trailing characters at line 1 column 6", 2},
      {"truex", {}, {}, "trailing characters at line 1 column 5", 0},
      {R"({"a":1} garbage)", {R"({"a":1})"}, {7}, "expected value at line 1 column 9", 8},
      {R"({"a":1} {"b":)", {R"({"a":1})"}, {7}, "EOF while parsing a value at line 1 column 13", 8},
  };
  for (const auto& c : cases) {
    const Expected got = read(c.text);
    EXPECT_EQ(got.values, c.values) << c.text;
    EXPECT_EQ(got.ends, c.ends) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error_offset, c.error_offset) << c.text;
    }
  }
}

TEST(JsonStream, ValuesShareOneTreeAndKeepTheirShape) {
  const JsonStream s = parse_json_stream(R"({"k":[1,2]} {"k":"v","k":3})");
  ASSERT_FALSE(s.error);
  ASSERT_EQ(s.values.size(), 2u);
  const JsonNode first = s.values[0].value;
  ASSERT_EQ(first.kind(), NodeKind::object);
  EXPECT_EQ(first.value(0).size(), 2u);
  const JsonNode second = s.values[1].value;
  ASSERT_EQ(second.size(), 2u);   // duplicates kept, as in a single document
  EXPECT_EQ(second.value(0).as_string(), "v");
  EXPECT_EQ(second.begin_offset(), 12u);
  EXPECT_EQ(second.begin_position(), (SourcePos{1, 13}));
}

}  // namespace
}  // namespace ow::rl
