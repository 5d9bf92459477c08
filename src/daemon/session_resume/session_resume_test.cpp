#include <gtest/gtest.h>

#include "daemon/history/append.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/resume_testing.hpp"
#include "daemon/session_resume/session_resume.hpp"

namespace ow::daemon::session_resume {
namespace {

using namespace testing;

std::string v1_line(std::uint64_t index, const core::Message& m) { return v1_line_text(index, m); }

TEST(SeedLines, LinesAreSplitDecodedAndCounted) {
  const std::string good_v1 = v1_line(0, user_message("a"));
  const std::string good_legacy = rl::to_json(user_message("b"));
  struct Case {
    std::string what;
    std::string text;
    bool is_v1;
    std::size_t messages;
    std::uint64_t skipped;
    bool has_error;
  };
  const std::vector<Case> cases = {
      {"empty text", "", true, 0, 0, false},
      {"one bad CRLF line then an empty CRLF line", "x\r\n\r\n", true, 0, 1, true},
      {"last line without a line feed", good_v1 + "\n" + good_v1, true, 2, 0, false},
      {"legacy lines", good_legacy + "\n" + good_legacy + "\r\n", false, 2, 0, false},
      {"a v1 line read as legacy", good_v1 + "\n", false, 0, 1, true},
      {"two bad lines around a good one", "{}\n" + good_v1 + "\nnope\n", true, 1, 2, true},
  };
  for (const auto& c : cases) {
    SeedLines lines = parse_seed_lines(c.text, c.is_v1);
    EXPECT_EQ(lines.messages.size(), c.messages) << c.what;
    EXPECT_EQ(lines.skipped, c.skipped) << c.what;
    EXPECT_EQ(lines.first_error.has_value(), c.has_error) << c.what;
    EXPECT_EQ(lines.is_v1, c.is_v1) << c.what;
  }
  // Only the first error is kept.
  SeedLines two = parse_seed_lines("{}\nnope\n", true);
  EXPECT_EQ(*two.first_error, *parse_seed_lines("{}", true).first_error);
  EXPECT_EQ(resume_seed_skip_diagnostic(two),
            "pre-layer4 resume-seed: skipped 2 unparseable v1 line(s); sample error: " + *two.first_error);
  EXPECT_EQ(resume_seed_skip_diagnostic(SeedLines{{}, std::nullopt, 3, false}),
            "pre-layer4 resume-seed: skipped 3 unparseable legacy line(s); sample error: unknown parse error");
}

TEST(SeedLines, TrimDropsThePartialFirstLine) {
  EXPECT_EQ(trim_partial_first_line_from_capped_log("no line feed"), "no line feed");
  EXPECT_EQ(trim_partial_first_line_from_capped_log("only\n"), "");
  EXPECT_EQ(trim_partial_first_line_from_capped_log("ab\ncd\n"), "cd\n");
}

TEST(Replay, OrphanedSpawnsGetOneCancelledCompletionEach) {
  const rl::Timestamp now{1800000000, 0};
  struct Case {
    std::string what;
    std::vector<core::Message> history;
    std::vector<std::string> handles;
  };
  const std::vector<Case> cases = {
      {"no spawns", {user_message("a")}, {}},
      {"closed spawn", {spawn_message("a"), complete_message("a")}, {}},
      {"closed and open", {spawn_message("a"), complete_message("a"), spawn_message("b")}, {"b"}},
      {"respawned after completion", {spawn_message("a"), complete_message("a"), spawn_message("c"), spawn_message("a")},
       {"c", "a"}},
  };
  for (const auto& c : cases) {
    auto out = synthesize_cancelled_completions_for_orphaned_spawns(c.history, now);
    std::vector<std::string> handles;
    for (const auto& m : out) {
      const auto& done = std::get<core::Message::SubagentComplete>(m.value);
      EXPECT_EQ(done.outcome.kind, core::SubagentResultKind::cancelled) << c.what;
      EXPECT_EQ(done.emitted_at, now) << c.what;
      handles.push_back(done.handle);
    }
    EXPECT_EQ(handles, c.handles) << c.what;
  }
}

TEST(Replay, ShouldReplayAndQueueDecisions) {
  EXPECT_FALSE(should_replay_history({}));
  EXPECT_TRUE(should_replay_history({created_lifecycle_message(test_session_id(), {1700000000, 0})}));
  EXPECT_FALSE(should_restore_notification_queue({}));
  EXPECT_TRUE(should_restore_notification_queue({QueuedNotification{}}));
}

TEST(RecordIndex, NextIndexFollowsTheLastCompleteRecord) {
  TempDir tmp;
  const fs::path log = tmp.path() / "log.jsonl";
  struct Case {
    std::string what;
    std::string content;
    std::uint64_t next;
  };
  const std::string big(200000, 'x');   // a last line longer than one read chunk
  const std::vector<Case> cases = {
      {"missing", "", 0},
      {"one record", v1_line(0, user_message("a")) + "\n", 1},
      {"a gap", v1_line(0, user_message("a")) + "\n" + v1_line(5, user_message("b")) + "\n", 6},
      {"torn tail ignored", v1_line(3, user_message("a")) + "\n{\"index\":9", 4},
      {"long last line", v1_line(0, user_message("a")) + "\n" + v1_line(7, user_message(big)) + "\n", 8},
      {"not a record", "hello\n", 0},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    if (!c.content.empty()) spit(log, c.content);
    EXPECT_EQ(history::next_record_index(log), c.next) << c.what;
  }
}

}  // namespace
}  // namespace ow::daemon::session_resume
