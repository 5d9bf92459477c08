#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errno_text.hpp"
#include "base/text_space.hpp"

namespace {

using ow::base::is_valid_utf8;
using ow::base::utf8_lossy;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, StrictValidation) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  for (const Row& row : {Row{"", true}, Row{"plain ascii text, longer than eight", true},
                         Row{"\xC3\xA9", true}, Row{"\xF4\x8F\xBF\xBF", true},
                         Row{"\xC0\xAF", false},          // overlong
                         Row{"\xE0\x80\xAF", false},      // overlong
                         Row{"\xED\xA0\x80", false},      // surrogate
                         Row{"\xF4\x90\x80\x80", false},  // above U+10FFFF
                         Row{"abcdefgh\xC3", false},      // truncated after a fast-path block
                         Row{"\xFF", false}}) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << testing::PrintToString(row.text);
  }
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
  struct Row {
    std::string_view in;
    std::string out;
  };
  const std::string r(kReplacement);
  for (const Row& row : {Row{"caf\xC3\xA9", "caf\xC3\xA9"},
                         Row{"a\xE2\x82", "a" + r},                // truncated sequence: one mark
                         Row{"\xF0\x9F\x98", r},
                         Row{"\xFF\xFE", r + r},                    // two bad lead bytes
                         Row{"\xED\xA0\x80", r + r + r},            // surrogate bytes each stand alone
                         Row{"\xE2\x82x", r + "x"}}) {
    EXPECT_EQ(utf8_lossy(row.in), row.out) << testing::PrintToString(row.in);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  for (const Row& row : {Row{"  a b \t\n", "a b"}, Row{"\u3000x\u00A0", "x"}, Row{" \u2028 ", ""},
                         Row{"", ""},
                         Row{"\xA0x\x85", "\xA0x\x85"},      // lone bytes are not U+00A0 / U+0085
                         Row{"\u200Bx", "\u200Bx"},       // zero-width space has no White_Space
                         Row{"x", "x"}, Row{"a \u3000 b", "a \u3000 b"},  // visible ends keep the inside
                         Row{"\x1Fx\x7F", "\x1Fx\x7F"}}) {  // control characters without White_Space
    EXPECT_EQ(ow::base::trim_unicode_whitespace(row.in), row.out) << testing::PrintToString(row.in);
  }
}

TEST(Utf8, TrimsTrailingUnicodeWhiteSpaceOnly) {
  struct Row {
    std::string_view in;
    std::string_view out;
  };
  for (const Row& row : {Row{"  a b \t\n", "  a b"}, Row{"x\u3000\u00A0", "x"}, Row{" \u2028 ", ""}, Row{"", ""},
                         Row{"x\xA0", "x\xA0"},           // a lone byte is not U+00A0
                         Row{"x\u200B", "x\u200B"}}) {
    EXPECT_EQ(ow::base::trim_unicode_whitespace_end(row.in), row.out) << testing::PrintToString(row.in);
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) ow::base::append_utf8(out, cp);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8, FloorCharBoundaryNeverSplitsACharacter) {
  struct Row {
    std::string_view text;
    std::size_t index;
    std::size_t expected;
  };
  // "a" + U+00E9 (2 bytes) + U+20AC (3 bytes) + U+1F600 (4 bytes)
  constexpr std::string_view kText = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (const Row& row : {Row{kText, 0, 0}, Row{kText, 1, 1}, Row{kText, 2, 1}, Row{kText, 3, 3}, Row{kText, 5, 3},
                         Row{kText, 6, 6}, Row{kText, 9, 6}, Row{kText, 10, 10}, Row{kText, 99, 10},
                         Row{"", 3, 0}, Row{"\x80\x80", 1, 0}}) {
    EXPECT_EQ(ow::base::floor_char_boundary(row.text, row.index), row.expected)
        << testing::PrintToString(row.text) << " at " << row.index;
  }
}

TEST(Utf8, CeilCharBoundaryNeverSplitsACharacter) {
  struct Row {
    std::size_t index;
    std::size_t expected;
  };
  constexpr std::string_view kText = "a\xC3\xA9\xE2\x82\xAC";
  for (const Row& row : {Row{0, 0}, Row{1, 1}, Row{2, 3}, Row{3, 3}, Row{4, 6}, Row{5, 6}, Row{6, 6}, Row{9, 6}}) {
    EXPECT_EQ(ow::base::ceil_char_boundary(kText, row.index), row.expected) << "at " << row.index;
  }
}

// Each caller's format names its set of white space: the narrower sets keep what they do not name.
TEST(TextSpace, EachSetTrimsOnlyItsOwnCharacters) {
  using ow::base::kAsciiSpace;
  using ow::base::kBlankSpace;
  using ow::base::kLineSpace;
  struct Row {
    std::string_view text;
    std::string_view space;
    std::string_view trimmed, start, end;
    bool blank;
  };
  for (const Row& row : {
           Row{"", kAsciiSpace, "", "", "", true},
           Row{" \t\r\n\v\f", kAsciiSpace, "", "", "", true},
           Row{"\v a b \f", kAsciiSpace, "a b", "a b \f", "\v a b", false},
           Row{"\v a b \f", kLineSpace, "\v a b \f", "\v a b \f", "\v a b \f", false},
           Row{"\r\n a\r\n", kLineSpace, "a", "a\r\n", "\r\n a", false},
           Row{" \ta\r\n", kBlankSpace, "a\r\n", "a\r\n", " \ta\r\n", false},
           Row{"\xC2\xA0", kAsciiSpace, "\xC2\xA0", "\xC2\xA0", "\xC2\xA0", false},
       }) {
    EXPECT_EQ(ow::base::trim_ascii(row.text, row.space), row.trimmed) << row.text;
    EXPECT_EQ(ow::base::trim_ascii_start(row.text, row.space), row.start) << row.text;
    EXPECT_EQ(ow::base::trim_ascii_end(row.text, row.space), row.end) << row.text;
    EXPECT_EQ(ow::base::is_ascii_blank(row.text, row.space), row.blank) << row.text;
  }
  EXPECT_TRUE(ow::base::is_unicode_blank(" \xC2\xA0\xE3\x80\x80\n"));  // no-break and ideographic space
  EXPECT_FALSE(ow::base::is_unicode_blank(" \xC2\xA0x"));
}

TEST(TextSpace, ErrnoTextsAreTheLibraryWording) {
  EXPECT_EQ(ow::base::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(ow::base::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(ow::base::os_error_text(std::error_code(EACCES, std::generic_category())),
            "Permission denied (os error 13)");
}

}  // namespace
