#include "base/try.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::expected<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return std::unexpected(std::string("not a digit"));
  return c - '0';
}

std::expected<int, std::string> sum_two(char a, char b) {
  int x = OW_TRY(parse_digit(a));
  int y = OW_TRY(parse_digit(b));
  return x + y;
}

TEST(Try, PropagatesFirstErrorAndYieldsValues) {
  EXPECT_EQ(sum_two('3', '4'), 7);
  EXPECT_EQ(sum_two('x', '4').error(), "not a digit");
  EXPECT_EQ(sum_two('3', 'y').error(), "not a digit");
}

}  // namespace
