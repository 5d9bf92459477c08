#include "fuzzy/fuzzy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::fuzzy {
namespace {

std::vector<Range> ranges_of(std::string_view query, std::string_view text) {
  const Pattern p(query);
  Matcher m;
  std::vector<std::uint32_t> positions;
  if (!m.match(p, text, &positions)) return {{999, 999}};
  return merge_positions(positions);
}

TEST(Fuzzy, MatchedCharacters) {
  struct Row {
    const char* name;
    std::string_view query, text;
    std::vector<Range> ranges;  // {999,999}: no match
  };
  const Row rows[] = {
      {"case is ignored", "read", "README.md", {{0, 4}}},
      {"accented query finds the plain letter", "\u00e9", "e", {{0, 1}}},
      {"plain query finds the accented letter, indexes in characters", "et", "\u65e5\u672c/\u00e9.txt", {{3, 4}, {5, 6}}},
      {"every term must match", "foo bar", "foo/baz", {{999, 999}}},
      {"terms match anywhere, positions sorted and merged", "bar foo", "foo/bar", {{0, 3}, {4, 7}}},
      {"a word start beats the first greedy hit", "ab", "axxx/ab", {{5, 7}}},
      {"a subsequence out of order does not match", "ba", "ab", {{999, 999}}},
      {"a query longer than the text does not match", "abcd", "abc", {{999, 999}}},
  };
  for (const Row& row : rows) EXPECT_EQ(ranges_of(row.query, row.text), row.ranges) << row.name;
}

TEST(Fuzzy, EmptyAndBlankQueriesKeepTheListWithScoreZero) {
  const std::vector<std::string_view> texts = {"b", "a", "c"};
  for (const std::string_view query : {"", "   ", "\t \u3000"}) {
    const auto out = filter(query, texts);
    ASSERT_EQ(out.size(), 3u) << '"' << query << '"';
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i], (Scored{i, 0, {}}));
    }
  }
}

TEST(Fuzzy, RankingIsByScoreThenIndex) {
  std::vector<Scored> results = {{4, 5, {}}, {2, 9, {}}, {7, 9, {}}};
  rank(results);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].index, 2u);
  EXPECT_EQ(results[1].index, 7u);
  EXPECT_EQ(results[2].index, 4u);
}

TEST(Fuzzy, BoundariesAndRunsRankFirst) {
  struct Row {
    const char* name;
    std::string_view query;
    std::vector<std::string_view> texts;
    std::size_t best;
  };
  const Row rows[] = {
      {"path segment starts", "sm", {"assume", "src/main.cpp"}, 1},
      {"a run over scattered letters", "mod", {"m_xo_xd", "model"}, 1},
      {"camel case humps", "fb", {"xfxxbx", "fooBar"}, 1},
      {"equal scores keep list order", "a", {"xa", "ya"}, 0},
  };
  for (const Row& row : rows) {
    const auto out = filter(row.query, row.texts);
    ASSERT_FALSE(out.empty()) << row.name;
    EXPECT_EQ(out[0].index, row.best) << row.name;
  }
}

TEST(Fuzzy, MergePositionsSortsDeduplicatesAndClips) {
  std::vector<std::uint32_t> positions = {9, 5, 1, 2, 2, 3, 7, 8};
  EXPECT_EQ(merge_positions(positions), (std::vector<Range>{{1, 4}, {5, 6}, {7, 10}}));
  positions = {9, 5, 1, 2, 2, 3, 7, 8};
  // Past the label's 8 characters: the range at 7 is cut to 8, nothing starts at 8 or later.
  EXPECT_EQ(merge_positions(positions, 8), (std::vector<Range>{{1, 4}, {5, 6}, {7, 8}}));
  positions = {8, 9};
  EXPECT_TRUE(merge_positions(positions, 8).empty());
}

TEST(Fuzzy, FilterClipsRangesToTheLabel) {
  // The match text "ab xyz" is longer than its 2-character label.
  const std::vector<std::string_view> texts = {"ab xyz", "ab xyz"};
  const std::vector<std::size_t> labels = {2, 2};
  const auto beyond = filter("xy", std::span(texts).first(1), std::span(labels).first(1));
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_TRUE(beyond[0].ranges.empty());
  const auto across = filter("bx", texts, labels);
  ASSERT_EQ(across.size(), 2u);
  EXPECT_EQ(across[0].ranges, (std::vector<Range>{{1, 2}}));
}

TEST(Fuzzy, HugeTokensStayCheap) {
  const std::string query(5000, 'a');
  const std::string label = std::string(6000, 'a');
  Matcher m;
  std::vector<std::uint32_t> positions;
  ASSERT_TRUE(m.match(Pattern(query), label, &positions));
  EXPECT_EQ(merge_positions(positions), (std::vector<Range>{{0, 5000}}));
  EXPECT_FALSE(m.match(Pattern(query), "a short label"));
  EXPECT_FALSE(m.match(Pattern("abc"), std::string(6000, 'x')));
}

TEST(Fuzzy, InvalidBytesCountOneCharacterEach) {
  EXPECT_EQ(char_count("a\xff" "b\xe4\xb8"), 5u);
  EXPECT_EQ(ranges_of("b", "a\xff" "b"), (std::vector<Range>{{2, 3}}));
}

}  // namespace
}  // namespace ow::fuzzy
