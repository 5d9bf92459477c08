#include "tui_text/sanitize.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace ow::tui_text {
namespace {

const std::string kR = "\xEF\xBF\xBD";   // U+FFFD

TEST(Sanitize, Table) {
  struct Row {
    std::string in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"plain text, été, 中文, 👍🏽", "plain text, été, 中文, 👍🏽"},
      {"\x1b[31mred", kR + "[31mred"},
      {"\x1b[", kR + "["},
      {"a\r\nb", "a" + kR + "\nb"},
      {"\tcol\tumns\n", "\tcol\tumns\n"},
      {std::string("a\0b", 3), "a" + kR + "b"},
      {"\x7f", kR},
      {"\x08\x0b\x0c\x1f", kR + kR + kR + kR},
      {"\xC2\x85", kR},                    // U+0085, next line
      {"\xC2\x9B" "2J", kR + "2J"},        // U+009B, the C1 CSI
      {"\xC2\x80\xC2\x9F", kR + kR},       // both ends of C1
      {"\xC2\xA0", "\xC2\xA0"},            // U+00A0, the first after C1
      {"\x9B" "2J", kR + "2J"},            // a lone 0x9B byte: 8-bit CSI on some terminals
      {"\xEF\xBF\xBD", kR},                // U+FFFD itself passes
      {"\xE2\x80\xAE" "abc", "\xE2\x80\xAE" "abc"},   // U+202E passes; the writers drop it when alone
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},     // U+200B
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\xE2\x81\xA6x\xE2\x81\xA9"},   // U+2066, U+2069
      // Ill-formed subparts, one U+FFFD each as base::utf8_lossy splits them.
      {"\xE2\x82", kR},                    // a truncated 3-byte sequence
      {"\xF0\x9F\x98" "x", kR + "x"},      // a truncated 4-byte sequence
      {"\xC0\xAF", kR + kR},               // an overlong lead, then a stray continuation
      {"\xED\xA0\x80", kR + kR + kR},      // a surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},   // above U+10FFFF
      {"\xFF", kR},
  };
  for (const Row& row : rows) EXPECT_EQ(sanitize(row.in), row.want) << ::testing::PrintToString(row.in);
}

// Whatever the bytes, nothing that a terminal reads as a control survives, the result is
// valid UTF-8, and ill-formed input is split exactly where base::utf8_lossy splits it.
TEST(Sanitize, RandomBytesLeaveNoControls) {
  std::mt19937 rng(87);
  // Weighted toward the bytes that matter: ESC, C1 leads and continuations, CR, DEL.
  const std::vector<unsigned char> interesting = {0x1b, 0x9b, 0xc2, 0x80, 0x85, 0x9f, 0xa0, 0x0d, 0x7f, 0x09,
                                                  0x0a, 0xe2, 0xf0, 0xed, 0xf4, 'a', '[', 0xef, 0xbf, 0xbd};
  std::uniform_int_distribution<int> length(0, 48);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(interesting.size()) - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (int n = length(rng); n > 0; --n) {
      in += static_cast<char>(rng() % 2 ? any(rng) : interesting[static_cast<std::size_t>(pick(rng))]);
    }
    const std::string out = sanitize(in);
    ASSERT_TRUE(base::is_valid_utf8(out)) << ::testing::PrintToString(in);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const auto b = static_cast<unsigned char>(out[i]);
      ASSERT_FALSE((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) << ::testing::PrintToString(in);
      // In valid UTF-8, C1 code points are exactly the pairs C2 80 to C2 9F.
      ASSERT_FALSE(b == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9f)
          << ::testing::PrintToString(in);
    }
    ASSERT_EQ(out, sanitize(base::utf8_lossy(in))) << ::testing::PrintToString(in);
  }
}

}  // namespace
}  // namespace ow::tui_text
