#include <gtest/gtest.h>

#include "session_history/reader.hpp"
#include "session_history/testing.hpp"

namespace ow::session_history {
namespace {

using namespace testing;

std::string line_with_index(std::uint64_t index, std::string text = "m") {
  core::CredentialInventory inventory;
  core::LegacyAttachmentMinter minter;
  const auto lineage = *core::SyncLineageId::parse("AAAAAAAAAAAAAAAAAAAAAA");
  const auto r = capture(index, lineage, {1700000000, 0}, {}, inventory, minter, user_message(std::move(text)));
  return *to_line(r);
}

TEST(StrictReader, JudgesEveryLine) {
  const std::string r0 = line_with_index(0);
  const std::string r1 = line_with_index(1);
  const std::string r5 = line_with_index(5);
  const std::string half = r1.substr(0, r1.size() / 2);
  struct Case {
    std::string what;
    std::string content;
    std::string error;               // empty: reads
    std::vector<std::uint64_t> indexes;
    bool torn = false;
    std::uint64_t torn_len = 0;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "", {}},
      {"complete lines", r0 + "\n" + r1 + "\n", "", {0, 1}},
      {"last line without line feed", r0 + "\n" + r1, "", {0, 1}},
      {"torn last line", r0 + "\n" + half, "", {0}, true, half.size()},
      {"torn line trimmed", r0 + "\n  " + half + " ", "", {0}, true, half.size()},
      {"torn line followed by a line feed", r0 + "\n" + half + "\n", "history corrupt at line 2", {}},
      {"repeated index", r0 + "\n" + r0 + "\n", "history corrupt at line 2", {}},
      {"decreasing index", r1 + "\n" + r0 + "\n", "history corrupt at line 2", {}},
      {"gaps", r0 + "\n" + r1 + "\n" + r5 + "\n", "", {0, 1, 5}},
      {"blank, spaces and CRLF", "\n" + r0 + "\r\n   \n\t\n" + r1 + "\r\n", "", {0, 1}},
      {"garbage in the middle", r0 + "\nnot json\n" + r1 + "\n", "history corrupt at line 2", {}},
      {"invalid UTF-8 inside a record", r0 + "\n" + line_with_index(1, "a\xff" "b") + "\n", "", {0, 1}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    spit(dir / "log.jsonl", c.content);
    auto r = read_v1_history(dir / "log.jsonl");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().display(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
    std::vector<std::uint64_t> indexes;
    for (const auto& rec : r->records) indexes.push_back(rec.index);
    EXPECT_EQ(indexes, c.indexes) << c.what;
    EXPECT_EQ(r->torn_tail, c.torn) << c.what;
    EXPECT_EQ(r->torn_tail_len, c.torn_len) << c.what;
  }
}

TEST(StrictReader, MissingIsUnavailableAndProgressCounts) {
  TempDir dir;
  auto missing = read_v1_history(dir / "log.jsonl");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), SessionHistoryError(SessionHistoryError::HistoryUnavailable{}));

  std::filesystem::create_directory(dir / "adir");
  auto unreadable = read_v1_history(dir / "adir");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_NE(unreadable.error().as<SessionHistoryError::Io>(), nullptr) << unreadable.error().display();

  spit(dir / "empty", "");
  std::vector<std::uint64_t> reports;
  ASSERT_TRUE(read_v1_history_with_progress(dir / "empty", [&](std::uint64_t n) { reports.push_back(n); }));
  EXPECT_EQ(reports, std::vector<std::uint64_t>{0});

  std::string big;
  while (big.size() < 150000) big += line_with_index(big.size()) + "\n";
  spit(dir / "big", big);
  reports.clear();
  ASSERT_TRUE(read_v1_history_with_progress(dir / "big", [&](std::uint64_t n) { reports.push_back(n); }));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], 65536u);
  EXPECT_EQ(reports.back(), big.size());
}

// Past a few MiB the lines are parsed on several threads; the verdicts must not change.
TEST(StrictReader, LongLogsAreJudgedLikeShortOnes) {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  for (std::uint64_t i = 0; bytes < 6 * 1024 * 1024; ++i) {
    lines.push_back(line_with_index(i, std::string(1500, 'a' + static_cast<char>(i % 26))));
    bytes += lines.back().size() + 1;
  }
  auto join = [](const std::vector<std::string>& l) {
    std::string out;
    for (const auto& x : l) out += x + "\n";
    return out;
  };
  TempDir dir;
  std::vector<std::string> with_blanks = lines;
  with_blanks.insert(with_blanks.begin() + 100, "   ");
  spit(dir / "log.jsonl", join(with_blanks) + lines[5].substr(0, 100));
  auto read = read_v1_history(dir / "log.jsonl");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  ASSERT_EQ(read->records.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(read->records[i].index, i);
  EXPECT_EQ(*to_line(read->records.back()), lines.back());
  EXPECT_TRUE(read->torn_tail);
  EXPECT_EQ(read->torn_tail_len, 100u);

  std::vector<std::string> duplicated = lines;
  const std::size_t middle = lines.size() / 2;
  duplicated[middle + 1] = duplicated[middle];
  spit(dir / "log.jsonl", join(duplicated));
  auto refused = read_v1_history(dir / "log.jsonl");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "history corrupt at line " + std::to_string(middle + 2));

  std::vector<std::string> damaged = lines;
  damaged[10].resize(20);
  damaged[damaged.size() - 10].resize(20);
  spit(dir / "log.jsonl", join(damaged));
  refused = read_v1_history(dir / "log.jsonl");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "history corrupt at line 11") << "the first bad line wins";
}

}  // namespace
}  // namespace ow::session_history
