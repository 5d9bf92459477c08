#include "base/base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ow::base {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct EncodeCase {
  std::vector<std::uint8_t> input;
  std::string standard;
  std::string url;
};

TEST(Base64, EncodesBothAlphabets) {
  const std::vector<EncodeCase> cases = {
      {{}, "", ""},
      {bytes("f"), "Zg==", "Zg"},
      {bytes("fo"), "Zm8=", "Zm8"},
      {bytes("foo"), "Zm9v", "Zm9v"},
      {bytes("foob"), "Zm9vYg==", "Zm9vYg"},
      {bytes("fooba"), "Zm9vYmE=", "Zm9vYmE"},
      {bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy"},
      {bytes("abc"), "YWJj", "YWJj"},
      {{0xfb, 0xff}, "+/8=", "-_8"},
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f, 0x41, 0x14, 0x93,
        0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f, 0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7,
        0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf, 0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb,
        0xf3, 0xdf, 0xbf},
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.input), c.standard);
    EXPECT_EQ(base64url_encode(c.input), c.url);
    auto standard = base64_decode(c.standard);
    ASSERT_TRUE(standard.has_value()) << c.standard << ": " << standard.error().display();
    EXPECT_EQ(*standard, c.input);
    auto url = base64url_decode(c.url);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().display();
    EXPECT_EQ(*url, c.input);
  }
}

struct RejectCase {
  std::string text;
  std::string message;
};

TEST(Base64, RejectsNonCanonicalStandardText) {
  const std::vector<RejectCase> cases = {
      {"YWI", "Invalid padding"},
      {"YQ", "Invalid padding"},
      {"YQ=", "Invalid padding"},
      {"Y", "Invalid input length: 1"},
      {"YWJjY", "Invalid input length: 5"},
      {"=", "Invalid symbol 61, offset 0."},
      {"YWJjY===", "Invalid symbol 61, offset 5."},
      {"YQ===", "Invalid symbol 61, offset 2."},
      {"YQ==YQ==", "Invalid symbol 61, offset 2."},
      {"YQ=a", "Invalid symbol 61, offset 2."},
      {"YW\nJ", "Invalid symbol 10, offset 2."},
      {"YWJj\n", "Invalid symbol 10, offset 4."},
      {"YWJj\r\n", "Invalid symbol 13, offset 4."},
      {"YWJj YWJj", "Invalid symbol 32, offset 4."},
      {"YW-j", "Invalid symbol 45, offset 2."},
      {"YW_j", "Invalid symbol 95, offset 2."},
      {"YW\xc3\xa9", "Invalid symbol 195, offset 2."},
      // A lone trailing stray byte is named before earlier faults.
      {"-AAA\n", "Invalid symbol 10, offset 4."},
      {"YR==", "Invalid last symbol 82, offset 1."},
      {"YWK=", "Invalid last symbol 75, offset 2."},
      {"AAAAYWK=", "Invalid last symbol 75, offset 6."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

TEST(Base64, RejectsNonCanonicalUrlText) {
  const std::vector<RejectCase> cases = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"Zm/v", "Invalid symbol 47, offset 2."},
      {"Zm9v Zm9v", "Invalid symbol 32, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = base64url_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

// Every accepted text must be the encoder's output for what it decodes to, so each value has
// exactly one text. Checked over all texts of the final-group shapes.
TEST(Base64, AcceptedTextsAreExactlyTheEncodings) {
  const std::string_view std_alpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view url_alpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::size_t std_two = 0, std_three = 0, url_two = 0, url_three = 0;
  for (char a : std_alpha)
    for (char b : std_alpha) {
      std::string t{a, b, '=', '='};
      if (auto r = base64_decode(t)) {
        ++std_two;
        EXPECT_EQ(base64_encode(*r), t);
      }
      for (char c : std_alpha) {
        std::string u{a, b, c, '='};
        if (auto r = base64_decode(u)) {
          ++std_three;
          EXPECT_EQ(base64_encode(*r), u);
        }
      }
    }
  for (char a : url_alpha)
    for (char b : url_alpha) {
      std::string t{a, b};
      if (auto r = base64url_decode(t)) {
        ++url_two;
        EXPECT_EQ(base64url_encode(*r), t);
      }
      for (char c : url_alpha) {
        std::string u{a, b, c};
        if (auto r = base64url_decode(u)) {
          ++url_three;
          EXPECT_EQ(base64url_encode(*r), u);
        }
      }
    }
  EXPECT_EQ(std_two, 256u);
  EXPECT_EQ(std_three, 65536u);
  EXPECT_EQ(url_two, 256u);
  EXPECT_EQ(url_three, 65536u);
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> data;
  for (std::size_t n = 0; n < 200; ++n) {
    auto standard = base64_decode(base64_encode(data));
    ASSERT_TRUE(standard.has_value()) << n;
    EXPECT_EQ(*standard, data);
    auto url = base64url_decode(base64url_encode(data));
    ASSERT_TRUE(url.has_value()) << n;
    EXPECT_EQ(*url, data);
    data.push_back(static_cast<std::uint8_t>(n * 97 + 13));
  }
}

}  // namespace
}  // namespace ow::base
