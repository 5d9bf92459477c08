#include <gtest/gtest.h>

#include "session_history/legacy.hpp"
#include "session_history/migration_testing.hpp"

namespace ow::session_history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(LegacyReader, LinesValuesAndTornTails) {
  const std::string a = rl::to_json(user_message("a"));
  const std::string b = rl::to_json(user_message("b"));
  const std::string cut = a.substr(0, a.size() / 2);
  struct Case {
    const char* name;
    std::string text;
    std::size_t messages;
    bool torn;
    std::optional<std::uint64_t> corrupt_line;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, false, {}},
      {"last line without line feed", a + "\n" + b, 2, false, {}},
      {"cut last line", a + "\n" + cut, 1, true, {}},
      {"cut line followed by a line feed", a + "\n" + cut + "\n", 0, false, 2},
      {"two values on one line", a + b + "\n", 2, false, {}},
      {"value before the cut on the last line is kept", a + "\n" + b + cut, 2, true, {}},
      {"blank lines count for line numbers", a + "\n\n" + "{]\n" + b + "\n", 0, false, 3},
      {"whitespace-only lines are skipped", " \t\n" + a + "\n\n", 1, false, {}},
      {"a JSON value that is no message", "{\"type\":\"nope\"}\n" + a + "\n", 0, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    spit(dir / "log.jsonl", c.text);
    auto read = read_legacy_history(dir / "log.jsonl");
    if (c.corrupt_line) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "history corrupt at line " + std::to_string(*c.corrupt_line));
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->messages.size(), c.messages);
    EXPECT_EQ(read->torn_tail, c.torn);
  }
}

TEST(LegacyReader, MissingFileIsUnavailableAndProgressReportsBytes) {
  TempDir dir;
  auto missing = read_legacy_history(dir / "log.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "history unavailable");

  spit(dir / "empty.jsonl", "");
  std::vector<std::uint64_t> reports;
  ASSERT_TRUE(read_legacy_history_with_progress(dir / "empty.jsonl", [&](std::uint64_t n) { reports.push_back(n); }));
  EXPECT_EQ(reports, std::vector<std::uint64_t>{0});

  const std::string big = legacy_log(numbered_messages(3000));
  spit(dir / "big.jsonl", big);
  reports.clear();
  auto read = read_legacy_history_with_progress(dir / "big.jsonl", [&](std::uint64_t n) { reports.push_back(n); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->messages.size(), 3000u);
  ASSERT_GT(reports.size(), 1u);
  EXPECT_EQ(reports.back(), big.size());
}

TEST(LegacyReader, InvalidUtf8IsReplacedNotRefused) {
  TempDir dir;
  std::string line = rl::to_json(user_message("XY"));
  line.replace(line.find("XY"), 2, "\xff\xfe");
  spit(dir / "log.jsonl", line + "\n");
  auto read = read_legacy_history(dir / "log.jsonl");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->messages.size(), 1u);
  EXPECT_EQ(rl::to_json(read->messages[0]), rl::to_json(user_message("\xef\xbf\xbd\xef\xbf\xbd")));
}

TEST(LegacyConversion, RecordKeepsTheMessageAndMarksAttributionUnknown) {
  TempDir dir;
  StoreAttachmentMinter minter(dir.path());
  const core::CredentialInventory inventory;
  const auto lineage = core::SyncLineageId::random();
  const rl::Timestamp at{1800000000, 5};
  const HistoryRecordV1 hidden = convert_legacy_record(non_public_message("/clear"), 4, lineage, at, inventory, minter);
  EXPECT_EQ(hidden.index, 4u);
  EXPECT_EQ(hidden.committed_at, at);
  EXPECT_EQ(hidden.message, non_public_message("/clear"));
  EXPECT_EQ(hidden.attribution.provenance, core::PublicAttributionProvenanceV1::historical_unknown);
  EXPECT_EQ(hidden.attribution.secret_coverage, core::PublicSecretCoverageV1::historical_unknown);
  ASSERT_TRUE(std::holds_alternative<PublicPayloadStateV1::NonPublic>(hidden.public_payload.value));
  EXPECT_EQ(std::get<PublicPayloadStateV1::NonPublic>(hidden.public_payload.value).reason, "not_public");

  const HistoryRecordV1 shown = convert_legacy_record(user_message("hi"), 0, lineage, at, inventory, minter);
  EXPECT_TRUE(std::holds_alternative<PublicPayloadStateV1::Present>(shown.public_payload.value));

  const auto items = project_legacy_public_items({user_message("a"), non_public_message("/x"), user_message("b")},
                                                 lineage, inventory, minter);
  EXPECT_EQ(items.size(), 2u);
}

}  // namespace
}  // namespace ow::session_history
