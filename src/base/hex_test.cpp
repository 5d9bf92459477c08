#include "base/hex.hpp"

#include <gtest/gtest.h>

namespace ow::base {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(std::string_view("")), "");
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

TEST(Hex, DecodesStrictly) {
  struct Case {
    std::string text;
    HexCase letter_case;
    std::vector<std::uint8_t> bytes;  // expected when message is empty
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", HexCase::lower_only, {}, ""},
      {"000fa5ff", HexCase::lower_only, {0x00, 0x0f, 0xa5, 0xff}, ""},
      {"A5", HexCase::either, {0xa5}, ""},
      {"aB", HexCase::either, {0xab}, ""},
      {"A5", HexCase::lower_only, {}, "Invalid character 'A' at position 0"},
      {"0g", HexCase::either, {}, "Invalid character 'g' at position 1"},
      {"abc", HexCase::lower_only, {}, "Odd number of digits"},
      {"zzz", HexCase::lower_only, {}, "Odd number of digits"},
      {"00 1", HexCase::lower_only, {}, "Invalid character ' ' at position 2"},
      {"0x00", HexCase::lower_only, {}, "Invalid character 'x' at position 1"},
      {"00\n0", HexCase::lower_only, {}, "Invalid character '\\n' at position 2"},
      {"\xc3\xa9", HexCase::lower_only, {}, "Invalid character '\\u{c3}' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text, c.letter_case);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(*r, c.bytes);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
}

}  // namespace
}  // namespace ow::base
