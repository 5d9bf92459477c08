#include "core/ids/session_id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <vector>

namespace ow::core {
namespace {

using base::Timestamp;

Timestamp operator+(Timestamp t, std::int64_t millis) {
  return Timestamp::from_unix_millis(t.unix_millis() + millis);
}
Timestamp operator-(Timestamp t, std::int64_t millis) { return t + -millis; }
std::int64_t seconds(std::int64_t s) { return s * 1000; }
std::int64_t milliseconds(std::int64_t ms) { return ms; }

TEST(SessionWords, ListShape) {
  EXPECT_EQ(kSessionWords.front(), "acid");
  EXPECT_EQ(kSessionWords.back(), "zoom");
  EXPECT_TRUE(std::ranges::is_sorted(kSessionWords));
  EXPECT_EQ(std::set<std::string_view>(kSessionWords.begin(), kSessionWords.end()).size(), kSessionWordCount);
  std::size_t by_length[6] = {};
  int underscored = 0;
  for (auto word : kSessionWords) {
    ASSERT_GE(word.size(), 3u);
    ASSERT_LE(word.size(), 5u);
    ++by_length[word.size()];
    underscored += word.find('_') != std::string_view::npos;
  }
  EXPECT_EQ(by_length[3], 82u);
  EXPECT_EQ(by_length[4], 432u);
  EXPECT_EQ(by_length[5], 782u);
  EXPECT_EQ(underscored, 1);
  EXPECT_TRUE(std::ranges::binary_search(kSessionWords, std::string_view("yo_yo")));
  EXPECT_TRUE(std::ranges::binary_search(kSessionWords, std::string_view("yoyo")));
}

TEST(SessionTimestamp, Segments) {
  const Timestamp epoch = session_epoch();
  EXPECT_EQ(epoch, (Timestamp{1777766400, 0}));
  struct Row {
    Timestamp at;
    const char* want;
  };
  const Row rows[] = {
      {epoch, "000000"},
      {epoch - milliseconds(500), "000000"},
      {epoch - seconds(86400), "000000"},
      {Timestamp{}, "000000"},
      {Timestamp{std::numeric_limits<std::int64_t>::min(), 0}, "000000"},
      {Timestamp{std::numeric_limits<std::int64_t>::max(), 0}, "zzzzzz"},
      {epoch + seconds(1), "000001"},
      {epoch + milliseconds(1999), "000001"},
      {epoch + seconds(32), "000010"},
      {epoch + seconds(1073741822), "zzzzzy"},
      {epoch + seconds(1073741823), "zzzzzz"},
      {epoch + seconds(5'000'000'000LL), "zzzzzz"},
  };
  for (const auto& row : rows) EXPECT_EQ(timestamp_segment(row.at), row.want);
  EXPECT_EQ(seconds_since_session_epoch(epoch - milliseconds(500)), 0);
  EXPECT_EQ(seconds_since_session_epoch(epoch - milliseconds(1500)), -1);
}

TEST(SessionIdParse, Errors) {
  struct Row {
    const char* input;
    const char* message;
  };
  const Row rows[] = {
      {"", "session id is empty"},
      {"amber", "session id is missing the timestamp/word separator '-'"},
      {"0k3a9-amber", "session id timestamp segment must be exactly 6 Crockford base32 chars; got \"0k3a9\""},
      {"0K3A9Z-amber", "session id timestamp segment must be exactly 6 Crockford base32 chars; got \"0K3A9Z\""},
      {"0k3a9i-amber", "session id timestamp segment must be exactly 6 Crockford base32 chars; got \"0k3a9i\""},
      {"0k-3a9z-amber", "session id timestamp segment must be exactly 6 Crockford base32 chars; got \"0k\""},
      {"0k3a9z-", "session id word segment is empty"},
      {"0k3a9z-amber-blue-cat", "session id word segment \"amber-blue-cat\" fails ^[a-z][a-z0-9_]*$"},
      {"0k3a9z-amber-", "session id word segment \"amber-\" fails ^[a-z][a-z0-9_]*$"},
      {"0k3a9z--amber", "session id word segment \"-amber\" fails ^[a-z][a-z0-9_]*$"},
      {"0k3a9z-Amber", "session id word segment \"Amber\" fails ^[a-z][a-z0-9_]*$"},
      {"0k3a9z-9lives", "session id word segment \"9lives\" fails ^[a-z][a-z0-9_]*$"},
      {"0k3a9z-a\"b\\c", "session id word segment \"a\\\"b\\\\c\" fails ^[a-z][a-z0-9_]*$"},
      {"\t\r\n-x", "session id timestamp segment must be exactly 6 Crockford base32 chars; got \"\\t\\r\\n\""},
  };
  for (const auto& row : rows) {
    auto parsed = SessionId::parse(row.input);
    ASSERT_FALSE(parsed.has_value()) << row.input;
    EXPECT_EQ(parsed.error().display(), row.message) << row.input;
  }
}

TEST(SessionIdParse, QuotedFormEscapesNonPrintables) {
  EXPECT_EQ(quoted(std::string_view("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(quoted("\x7f\u200b\u00e9"), "\"\\u{7f}\\u{200b}\u00e9\"");
  EXPECT_EQ(quoted("it's"), "\"it's\"");
}

TEST(SessionIdParse, Accepts) {
  for (const char* text : {"0k3a9z-yo_yo", "0k3a9z-a", "0k3a9z-amber-x9_", "zzzzzz-acid-zoom"}) {
    auto parsed = SessionId::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->as_str(), text);
  }
}

TEST(SessionIdGenerate, AllTakenAsksTwentyTimes) {
  std::mt19937 rng(7);
  std::vector<std::string> seen;
  const SessionId id = SessionId::generate_with(session_epoch() + seconds(32), rng, [&](std::string_view c) {
    seen.emplace_back(c);
    return true;
  });
  ASSERT_EQ(seen.size(), 20u);
  EXPECT_EQ(id.as_str(), seen.back());
  const std::regex one_word("^000010-[a-z_]+$");
  const std::regex two_words("^000010-[a-z_]+-[a-z_]+$");
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(std::regex_match(seen[i], one_word)) << seen[i];
  for (std::size_t i = 10; i < 20; ++i) EXPECT_TRUE(std::regex_match(seen[i], two_words)) << seen[i];
}

TEST(SessionIdGenerate, FirstFreeCandidateWins) {
  std::mt19937 rng(11);
  int calls = 0;
  const SessionId id = SessionId::generate_with(session_epoch(), rng, [&](std::string_view) { return ++calls < 3; });
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(SessionId::parse(id.as_str()).has_value());
}

TEST(SessionIdGenerate, PickWordUsesValueModuloListSize) {
  EXPECT_EQ(session_word_for(0), "acid");
  EXPECT_EQ(session_word_for(1295), "zoom");
  EXPECT_EQ(session_word_for(1296), "acid");
  EXPECT_EQ(session_word_for(4294967295u), kSessionWords[4294967295u % 1296]);
}

TEST(SessionIdRandom, DistinctWithinProcessAndMatchesPattern) {
  const std::regex pattern{std::string(kSessionIdPattern)};
  std::set<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    const SessionId id = SessionId::random();
    EXPECT_TRUE(std::regex_match(id.as_str(), pattern)) << id.as_str();
    EXPECT_TRUE(SessionId::parse(id.as_str()).has_value()) << id.as_str();
    EXPECT_TRUE(texts.insert(id.as_str()).second) << id.as_str();
  }
}

}  // namespace
}  // namespace ow::core
