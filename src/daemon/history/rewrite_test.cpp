#include <gtest/gtest.h>

#include "daemon/history/append.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/history/tx_testing.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class RewriteTest : public V1SessionTest {
 protected:
  std::vector<core::Message> five() const {
    std::vector<core::Message> m;
    for (int i = 0; i < 5; ++i) m.push_back(user_message("m" + std::to_string(i)));
    return m;
  }
  void write_five() {
    for (std::size_t i = 0; i < 5; ++i)
      ASSERT_TRUE(append_message_with_turn_history(dir_, five()[i], std::nullopt, {}, i + 1, test_capture()));
  }
  std::vector<std::string> lines() const { return lines_of(slurp(log_path(dir_))); }
  std::vector<session_history::HistoryRecordV1> records() const {
    return session_history::read_v1_history(log_path(dir_)).value().records;
  }
};

TEST_F(RewriteTest, CarriesUnchangedRecordsOver) {
  write_five();
  const auto old_lines = lines();
  const auto old_records = records();
  auto later = test_capture();
  later.lineage = *core::SyncLineageId::parse("BBBBBBBBBBBBBBBBBBBBBA");

  const auto all = five();
  const std::vector<core::Message> first_three(all.begin(), all.begin() + 3);
  ASSERT_TRUE(rewrite_truncated(dir_, first_three, later));
  EXPECT_EQ(lines(), std::vector(old_lines.begin(), old_lines.begin() + 3));

  auto changed = first_three;
  changed[1] = user_message("different");
  ASSERT_TRUE(rewrite_truncated(dir_, changed, later));
  auto now = records();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(lines()[0], old_lines[0]);
  EXPECT_EQ(lines()[2], old_lines[2]) << "position 2 still matches after a change at position 1";
  EXPECT_EQ(now[1].lineage, later.lineage) << "captured afresh";
  EXPECT_EQ(now[1].message, changed[1]);

  changed.push_back(user_message("extra"));
  const auto before_growth = lines();
  ASSERT_TRUE(rewrite_truncated(dir_, changed, later));
  const auto grown = lines();
  EXPECT_EQ(std::vector(grown.begin(), grown.begin() + 3), before_growth);
  EXPECT_EQ(records()[3].index, 3u);
}

TEST_F(RewriteTest, WithoutACaptureOnlyMatchingMessagesCanBeWritten) {
  write_five();
  const auto all = five();
  ASSERT_TRUE(rewrite_truncated(dir_, std::vector(all.begin(), all.begin() + 2), std::nullopt));
  EXPECT_EQ(records().size(), 2u);
  auto needs_capture = five();
  auto refused = rewrite_truncated(dir_, needs_capture, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "blocking task failure: v1-format session write requires a capture context; refusing to write a raw "
            "Message into an envelope log");
  EXPECT_EQ(records().size(), 2u) << "the old log stays";
}

TEST_F(RewriteTest, RefusesACorruptV1Log) {
  write_five();
  const auto l = lines();
  const std::string corrupt = l[0] + "\n" + l[0] + "\n";
  spit(log_path(dir_), corrupt);
  auto r = rewrite_truncated(dir_, five(), test_capture());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "blocking task failure: cannot rewrite corrupt v1 history " + log_path(dir_).string() +
                                     ": history corrupt at line 2");
  EXPECT_EQ(slurp(log_path(dir_)), corrupt);
}

TEST_F(RewriteTest, FormatFollowsTheFileThenTheManifest) {
  struct Case {
    std::string what;
    fs::path log;
    std::string content;   // before the rewrite
    bool v1_after;
  };
  const fs::path legacy_dir = tmp_ / "sessions" / "0k3a9z-cedar";
  fs::create_directories(legacy_dir);
  const std::string half_record = R"({"index":0,"lineage":"AAAA)";
  const std::vector<Case> cases = {
      {"legacy log in a legacy directory", legacy_dir / "log.jsonl", rl::to_json(user_message("x")) + "\n", false},
      {"legacy log beside format.json", dir_ / "subagent-l.jsonl", rl::to_json(user_message("x")) + "\n", false},
      {"torn first append in a v1 session", log_path(dir_), half_record, true},
      {"missing log in a v1 session", dir_ / "subagent-m.jsonl", "", true},
      {"missing log in a legacy directory", legacy_dir / "other.jsonl", "", false},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) spit(c.log, c.content);
    ASSERT_TRUE(rewrite_truncated_to_path_impl(c.log, std::vector{user_message("kept")}, test_capture())) << c.what;
    EXPECT_EQ(detect_path_format(c.log), c.v1_after) << c.what;
    if (!c.v1_after) {
      EXPECT_EQ(slurp(c.log), rl::to_json(user_message("kept")) + "\n") << c.what;
    }
  }
  ASSERT_TRUE(rewrite_truncated_to_path_impl(dir_ / "empty.jsonl", {}, test_capture()));
  EXPECT_EQ(slurp(dir_ / "empty.jsonl"), "");
}

}  // namespace
}  // namespace ow::daemon::history
