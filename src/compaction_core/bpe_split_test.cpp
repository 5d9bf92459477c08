#include "compaction_core/bpe_split.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compaction_core/token_estimate.hpp"

namespace ow::compaction_core {
namespace {

std::vector<std::string> pieces(SplitPattern pattern, std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = piece_end(pattern, text, at);
    out.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

// The published encoders never see such bytes (their input is a string); here each byte that
// is not part of valid UTF-8 stands alone, and every byte still has a token.
TEST(BpeSplit, EachInvalidByteIsAPieceOfItsOwn) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> pieces;
  };
  const Row rows[] = {
      {"a stray byte", "ab\xFF" "cd", {"ab", "\xFF", "cd"}},
      {"a cut sequence", "x\xE2\x82", {"x", "\xE2", "\x82"}},
      {"an overlong form", " \xC0\x80y", {" ", "\xC0", "\x80", "y"}},
      {"a surrogate", "\xED\xA0\x80", {"\xED", "\xA0", "\x80"}},
      {"past U+10FFFF", "\xF4\x90\x80\x80!", {"\xF4", "\x90", "\x80", "\x80", "!"}},
      {"a continuation byte in a word", "wo\x80rd", {"wo", "\x80", "rd"}},
      {"white space around one", "  \xFE  ", {" ", " ", "\xFE", "  "}},
  };
  for (const Row& row : rows) {
    for (const SplitPattern pattern : {SplitPattern::cl100k, SplitPattern::o200k})
      EXPECT_EQ(pieces(pattern, row.text), row.pieces) << row.name;
    for (const char* encoding : {"cl100k_base", "o200k_base"})
      EXPECT_EQ(process_encoder(encoding)->count_tokens(row.text), pieces(SplitPattern::cl100k, row.text).size())
          << row.name << " in " << encoding;
  }
}

// Random bytes, valid and not: every piece moves forward and stays inside the text, and no
// text counts more tokens than it has bytes.
TEST(BpeSplit, AnyBytesSplitAndCount) {
  std::mt19937_64 random(5);
  const std::string alphabet = std::string("aZ9 \t\r\n'sS/.\0", 13) + "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xCC\x81\x80\xFF\xC0";
  for (int round = 0; round < 20000; ++round) {
    std::string text(1 + random() % 40, '\0');
    for (char& c : text) c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
    for (const SplitPattern pattern : {SplitPattern::cl100k, SplitPattern::o200k}) {
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = piece_end(pattern, text, at);
        ASSERT_GT(end, at);
        ASSERT_LE(end, text.size());
        at = end;
      }
    }
    for (const char* encoding : {"cl100k_base", "o200k_base"})
      ASSERT_LE(process_encoder(encoding)->count_tokens(text), text.size());
  }
}

}  // namespace
}  // namespace ow::compaction_core
