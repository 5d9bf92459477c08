#include "hashline/hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::hashline {
namespace {

std::vector<std::string> anchors_of(std::string_view text) {
  std::vector<std::string> out;
  const auto lines = compute_line_hashes(text);
  for (std::size_t i = 0; i < lines.size(); ++i) out.push_back(format_anchor(i + 1, lines[i].hash_text()));
  return out;
}

TEST(LineHashes, SplitAndAnchors) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::vector<std::string> anchors;  // checked when not empty
  };
  const std::vector<Case> cases = {
      {"", {""}, {"1#XSKM"}},
      {"alpha\nbeta\n", {"alpha", "beta", ""}, {"1#NVPN", "2#MQQT", "3#QTHW"}},
      {"alpha\nbeta", {"alpha", "beta"}, {"1#NVPN", "2#MQQT"}},
      {"x\nx", {"x", "x"}, {"1#QWMN", "2#KTWK"}},
      {"\n", {"", ""}, {}},
      {"a", {"a"}, {}},
      {"a\n", {"a", ""}, {}},
      {"x\r\ny", {"x\r", "y"}, {}},
      {"a \t\n\n", {"a \t", "", ""}, {}},
  };
  for (const auto& c : cases) {
    const auto lines = compute_line_hashes(c.text);
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.emplace_back(l.text);
    EXPECT_EQ(texts, c.lines) << c.text;
    if (!c.anchors.empty()) {
      EXPECT_EQ(anchors_of(c.text), c.anchors) << c.text;
    }
  }
}

TEST(LineHashes, HashCoversLineBytesAndNumber) {
  EXPECT_EQ(line_anchor_hash("hello world", 3), "SZKW");
  EXPECT_EQ(format_anchor(3, line_anchor_hash("hello world", 3)), "3#SZKW");
  // The carriage return is part of the line, so the hash differs from the bare line's.
  EXPECT_EQ(compute_line_hashes("x\r\ny")[0].hash_text(), line_anchor_hash("x\r", 1));
  EXPECT_NE(line_anchor_hash("x\r", 1), line_anchor_hash("x", 1));
}

TEST(ParseAnchor, AcceptsAndRejects) {
  using K = AnchorError::Kind;
  struct Case {
    std::string text;
    std::uint64_t line;  // 0: expect the error below
    K kind;
  };
  const std::vector<Case> cases = {
      {"3#SZKW", 3, {}},
      {"+3#SZKW", 3, {}},
      {"03#SZKW", 3, {}},
      {"18446744073709551615#ZZZZ", 18446744073709551615u, {}},
      {" 3#SZKW", 0, K::bad_line_number},
      {"3 #SZKW", 0, K::bad_line_number},
      {"-3#SZKW", 0, K::bad_line_number},
      {"+#SZKW", 0, K::bad_line_number},
      {"-#SZKW", 0, K::bad_line_number},
      {"++3#SZKW", 0, K::bad_line_number},
      {"#SZKW", 0, K::bad_line_number},
      {"0#SZKW", 0, K::bad_line_number},
      {"00#SZKW", 0, K::bad_line_number},
      {"18446744073709551616#SZKW", 0, K::bad_line_number},
      {"3x#SZKW", 0, K::bad_line_number},
      {"3#szkw", 0, K::invalid_hash},
      {"3#SZK", 0, K::invalid_hash},
      {"3#SZKWZ", 0, K::invalid_hash},
      {"3#SZ#W", 0, K::invalid_hash},
      {"3#SZKW ", 0, K::invalid_hash},
      {"3#", 0, K::invalid_hash},
      {"3#AZKW", 0, K::invalid_hash},
      {"3SZKW", 0, K::malformed},
      {"", 0, K::malformed},
  };
  for (const auto& c : cases) {
    const auto r = parse_anchor(c.text);
    if (c.line != 0) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      EXPECT_EQ(r->line, c.line) << c.text;
      EXPECT_EQ(r->hash, c.text.substr(c.text.find('#') + 1)) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind, c.kind) << c.text;
      EXPECT_EQ(r.error().anchor, c.text);
    }
  }
}

TEST(ParseAnchor, ErrorTexts) {
  EXPECT_EQ(parse_anchor("12").error().display(), "malformed anchor \"12\": expected format <line>#<hash>");
  EXPECT_EQ(parse_anchor(" 1#ZZZZ").error().display(), "bad line number in anchor \" 1#ZZZZ\"");
  EXPECT_EQ(parse_anchor("1#zzzz").error().display(),
            "invalid hash format in anchor \"1#zzzz\": expected 4 chars from ZPMQVRWSNKTXJBYH");
}

}  // namespace
}  // namespace ow::hashline
