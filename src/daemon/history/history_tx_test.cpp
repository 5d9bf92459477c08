#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/log/log.hpp"
#include "daemon/history/carried_turn_usage.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/history/tx_testing.hpp"
#include "daemon/history/usage_sibling.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST_F(HistoryTxTest, AppendLandsInMemoryOnDiskAndInTheSyncStream) {
  ASSERT_TRUE(block_on(tx().append(users(0, 5))));
  const usage::UsageSnapshot usage{900, 10, 4, std::nullopt, core::UsageSource::provider};
  state_->set_turn_usage_ring({{1700000000000, 900, std::nullopt, 10, std::nullopt}});
  auto start = block_on(tx().append_gated(users(5, 2), usage));
  ASSERT_TRUE(start.has_value()) << start.error().display();
  EXPECT_EQ(*start, 5u);

  auto records = session_history::read_v1_history(log_path(dir_)).value().records;
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[5].index, 5u);
  EXPECT_EQ(records[6].index, 6u);
  EXPECT_EQ(memory(), users(0, 7));
  EXPECT_EQ(usage_now(), usage);
  EXPECT_EQ(state_->published(), (std::vector{appended(0, 5), appended(5, 2)}));
  const auto sibling = load_usage_sibling_with_history(dir_, 7);
  ASSERT_TRUE(sibling.has_value());
  EXPECT_EQ(sibling->turn_history.size(), 1u);
  EXPECT_EQ(state_->history_slots().mutation_counter->load(), 2u);
}

TEST_F(HistoryTxTest, EmptyAppendsAlwaysSucceed) {
  state_->latch_durable_state_inconsistent();
  auto start = block_on(tx().append_gated({}));
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(start->has_value());
  EXPECT_TRUE(block_on(tx().append({})));
  EXPECT_FALSE(fs::exists(log_path(dir_)));
}

TEST_F(HistoryTxTest, PublicationIsOptionalAndNeverUndoesACommit) {
  HistoryTx quiet = tx();
  quiet.suppress_append_publication = true;
  ASSERT_TRUE(block_on(quiet.append(users(0, 1))));
  EXPECT_TRUE(state_->published().empty());
  EXPECT_EQ(memory(), users(0, 1));

  base::log::Capture logs;
  state_->refuse_publication("authority closed");
  ASSERT_TRUE(block_on(tx().append(users(1, 1))));
  EXPECT_EQ(on_disk(), users(0, 2));
  EXPECT_EQ(logs.lines_with_message("sync authority unavailable after committed producer mutation").size(), 1u);
}

TEST_F(HistoryTxTest, PathTargetsWriteTheirOwnLogWithoutStateEffects) {
  SessionHistorySlots sub_slots;
  const fs::path sub = dir_ / "subagent-a.jsonl";
  HistoryTx handle(HistoryTarget{HistoryTarget::Path{sub}}, sub_slots);
  set_session_capture_provider([] { return std::optional<SessionCapture>(test_capture()); });
  ASSERT_TRUE(block_on(handle.append(users(0, 2))));
  EXPECT_FALSE(detect_path_format(sub)) << "without a capture of its own a new path log is written bare";
  EXPECT_EQ(load_history_snapshot_from_path(sub).value(), users(0, 2));
  EXPECT_FALSE(fs::exists(log_path(dir_)));

  FaultyFileSystem seam({{FsOp::fsync, "subagent-a", 1, EIO}, {FsOp::rename, "subagent-a", 1, EIO}});
  {
    base::ScopedFileSystem installed(seam);
    EXPECT_FALSE(block_on(handle.append(users(2, 1))));
  }
  EXPECT_EQ(sub_slots.messages->get(), users(0, 2));
  EXPECT_TRUE(state_->ensure_session_state_consistent()) << "nothing to latch without state";

  ASSERT_TRUE(block_on(handle.rewrite(users(0, 1))));
  EXPECT_EQ(load_history_snapshot_from_path(sub).value(), users(0, 1));
  EXPECT_FALSE(fs::exists(log_path(dir_))) << "the session's own log is untouched";
}

// Stands in for the daemon's secret screen: every user message's text is rewritten, and the
// screen can be told to fail.
class MarkingScreen final : public AppendScreen {
 public:
  void screen(std::vector<core::Message>& messages) const override {
    if (fail) throw std::runtime_error("screen broke");
    for (core::Message& m : messages)
      if (auto* user = std::get_if<core::Message::User>(&m.value)) user->content = "screened " + user->content;
  }
  bool fail = false;
};

// What a screen leaves is what memory and the log hold, for the session's handle and for a
// path log given the screen; a screen that fails leaves the history as it was.
TEST_F(HistoryTxTest, AppendsRecordWhatTheScreenLeaves) {
  auto screen = std::make_shared<MarkingScreen>();
  HistoryTx screened = tx();
  screened.screen = screen;
  ASSERT_TRUE(block_on(screened.append(users(0, 2))));
  std::vector<core::Message> expected = users(0, 2);
  for (core::Message& m : expected) std::get<core::Message::User>(m.value).content.insert(0, "screened ");
  EXPECT_EQ(memory(), expected);
  EXPECT_EQ(on_disk(), expected);

  SessionHistorySlots sub_slots;
  const fs::path sub = dir_ / "subagent-s.jsonl";
  HistoryTx path_log(HistoryTarget{HistoryTarget::Path{sub}}, sub_slots);
  path_log.screen = screen;
  ASSERT_TRUE(block_on(path_log.append(users(0, 2))));
  EXPECT_EQ(load_history_snapshot_from_path(sub).value(), expected);

  screen->fail = true;
  EXPECT_FALSE(block_on(screened.append(users(2, 1))));
  EXPECT_EQ(memory(), expected);
  EXPECT_EQ(on_disk(), expected);
  EXPECT_TRUE(state_->ensure_session_state_consistent()) << "nothing was written, so nothing to undo";
}

rt::Task<void> append_many(HistoryTx tx, int from, int count) {
  for (int i = from; i < from + count; ++i) {
    auto r = co_await tx.append(users(i, 1));
    EXPECT_TRUE(r.has_value());
  }
}

TEST_F(HistoryTxTest, ConcurrentAppendsNeverInterleave) {
  std::vector<rt::JoinHandle<void>> writers;
  for (int w = 0; w < 4; ++w) writers.push_back(runtime_.spawn(append_many(tx(), w * 100, 10)));
  for (auto& writer : writers) ASSERT_TRUE(block_on(writer.join()));
  const auto disk = on_disk();
  EXPECT_EQ(disk.size(), 40u);
  EXPECT_EQ(disk, memory());
  auto published = state_->published();
  ASSERT_EQ(published.size(), 40u);
  for (std::size_t i = 0; i < published.size(); ++i) EXPECT_EQ(published[i], appended(i, 1));
}

TEST_F(HistoryTxTest, StorageRepairKeepsWritersOut) {
  auto repair = HistoryPathLease::repair(log_path(dir_));
  ASSERT_TRUE(repair.has_value());
  auto r = block_on(tx().append(users(0, 1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("blocking task failure: history writer rejected while storage repair is active: "));
  EXPECT_TRUE(memory().empty());
}

rt::Task<std::expected<void, HistoryTxError>> try_while_held(HistoryTx tx) {
  auto guard = co_await tx.write_lock.lock();
  core::Message busy = user_message("busy");
  co_return co_await tx.try_append_message(std::move(busy));
}

TEST_F(HistoryTxTest, TryAppendRefusesWhenTheLockIsHeld) {
  auto busy = block_on(try_while_held(tx()));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().display(), "history write lock unexpectedly busy");
  EXPECT_TRUE(memory().empty());
  EXPECT_TRUE(block_on(tx().try_append_message(user_message("free"))));
  EXPECT_EQ(on_disk(), std::vector{user_message("free")});

  state_->latch_durable_state_inconsistent();
  auto failed = block_on(tx().try_append_message(user_message("late")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "history write failed: " + kLatched);
}

core::Message tool_call(std::vector<std::string> ids) {
  core::Message::Assistant a{{}, test_prompt(), {1700000000, 0}, std::nullopt, false};
  for (auto& id : ids) a.blocks.push_back(core::ContentBlock{core::ContentBlock::ToolUse{std::move(id), "bash", nullptr, {}}});
  return {std::move(a)};
}
core::Message answer(std::string id) {
  core::Message::ToolResult r{{}, test_prompt(), {1700000000, 0}};
  r.results.push_back(core::ToolResult{std::move(id), core::ToolResultContent::text("done"), std::nullopt, {}, {}});
  return {std::move(r)};
}

TEST_F(HistoryTxTest, DanglingToolUsesAreRepairedOnDiskThenInMemory) {
  ASSERT_TRUE(block_on(tx().append({user_message("go"), tool_call({"a", "b"}), answer("b")})));
  const auto counter = state_->history_slots().mutation_counter->load();

  FaultyFileSystem seam({{FsOp::rename, "log.jsonl", 1, EIO}});
  {
    base::ScopedFileSystem installed(seam);
    auto failed = block_on(tx().repair_dangling_tool_uses());
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().display().starts_with("history I/O error at ")) << failed.error().display();
  }
  EXPECT_EQ(memory().size(), 3u) << "memory stays unrepaired";
  EXPECT_EQ(on_disk(), memory());
  EXPECT_TRUE(state_->ensure_session_state_consistent()) << "a failed repair does not latch";

  auto repaired = block_on(tx().repair_dangling_tool_uses());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().display();
  EXPECT_EQ(*repaired, 1u);
  const auto now = memory();
  ASSERT_EQ(now.size(), 4u);
  const auto& synthetic = std::get<core::Message::ToolResult>(now[2].value);
  ASSERT_EQ(synthetic.results.size(), 1u);
  EXPECT_EQ(synthetic.results[0].tool_use_id, "a");
  EXPECT_EQ(synthetic.results[0].content, core::ToolResultContent::text("tool execution cancelled by user"));
  EXPECT_EQ(synthetic.results[0].is_error, true);
  EXPECT_EQ(on_disk(), now);
  EXPECT_EQ(state_->history_slots().mutation_counter->load(), counter + 1);

  EXPECT_EQ(block_on(tx().repair_dangling_tool_uses()).value(), 0u);
  EXPECT_EQ(state_->history_slots().mutation_counter->load(), counter + 1) << "nothing dangled, nothing changed";
  EXPECT_EQ(state_->published().size(), 1u) << "repairs publish nothing";
}

// Holds the first log sync until released, so an append can be abandoned mid-write.
class HeldSync final : public base::FileSystem {
 public:
  int fsync(int fd) override {
    {
      std::unique_lock lock(mutex_);
      if (!held_once_) {
        held_once_ = true;
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return FileSystem::fsync(fd);
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_once_ = false;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(HistoryTxTest, AnAbandonedAppendStillCompletes) {
  HeldSync seam;
  base::ScopedFileSystem installed(seam);
  auto caller = runtime_.spawn(tx().append(users(0, 2)));
  seam.wait_entered();
  caller.abort();
  auto abandoned = block_on(caller.join());
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_TRUE(abandoned.error().is_cancelled());
  seam.release();
  ASSERT_TRUE(block_on(wait_for_history_session_idle(tmp_ / "sessions", test_session_id())));
  // The write lock is free again only once the abandoned work has finished.
  ASSERT_TRUE(block_on(tx().append(users(2, 1))));
  EXPECT_EQ(memory(), users(0, 3));
  EXPECT_EQ(on_disk(), users(0, 3));
  EXPECT_EQ(state_->published(), (std::vector{appended(0, 2), appended(2, 1)}));
}

}  // namespace
}  // namespace ow::daemon::history

namespace ow::daemon::history {
namespace {

using namespace testing;

TEST_F(HistoryTxTest, TurnUsageNeedsAMainSessionStateAndTarget) {
  const usage::TurnUsageRecordV1 record{1, 2, std::nullopt, 3, std::nullopt};
  SessionHistorySlots sub_slots;
  HistoryTx path_target(HistoryTarget{HistoryTarget::Path{dir_ / "subagent-a.jsonl"}}, sub_slots);
  struct Row {
    HistoryTx tx;
    std::string error;
  };
  HistoryTx stateful_path = path_target;
  stateful_path.state = state_;
  for (const Row& row : {Row{path_target, "turn usage recording requires a main-session app state"},
                         Row{stateful_path, "turn usage recording requires a main-session target"}}) {
    auto refused = block_on(row.tx.record_turn_usage(record));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), row.error);
  }
  EXPECT_TRUE(state_->snapshot_turn_usage_ring().empty()) << "a refusal leaves the ring unchanged";

  state_->latch_durable_state_inconsistent();
  auto latched = block_on(tx().record_turn_usage(record));
  ASSERT_FALSE(latched.has_value());
  EXPECT_EQ(latched.error().display(), kLatched);
}

TEST_F(HistoryTxTest, AFailedTurnUsageSideFileWriteWarnsAndKeepsTheRecord) {
  base::log::Capture logs;
  FaultyFileSystem seam({{FsOp::rename, "log.jsonl.usage", 0, EIO}});
  {
    base::ScopedFileSystem installed(seam);
    auto recorded = block_on(tx().record_turn_usage({7, 2, std::nullopt, 3, std::nullopt}));
    EXPECT_TRUE(recorded.has_value());
  }
  EXPECT_EQ(state_->snapshot_turn_usage_ring().size(), 1u);
  const auto warnings =
      logs.lines_with_message("failed to persist completed-turn usage sibling; retaining the in-memory ring");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("log.jsonl.usage"), std::string::npos) << warnings[0];
}

TEST_F(HistoryTxTest, ACarriedTurnUsageRecordReachesTheSideFileWithTheNextAppendOrAtTheTurnsEnd) {
  const usage::UsageSnapshot usage{900, 10, std::nullopt, std::nullopt, core::UsageSource::provider};
  auto ring_on_disk = [&](std::uint64_t messages) {
    auto sibling = load_usage_sibling_with_history(dir_, messages);
    return sibling ? std::optional(sibling->turn_history.size()) : std::nullopt;
  };
  ASSERT_TRUE(block_on(tx().append(users(0, 1), usage)));
  ASSERT_TRUE(block_on(record_turn_usage_carried(tx(), {1, 900, std::nullopt, 10, std::nullopt})));
  EXPECT_EQ(state_->snapshot_turn_usage_ring().size(), 1u);
  EXPECT_EQ(ring_on_disk(1), 0u) << "the record waits for the next append";

  ASSERT_TRUE(block_on(tx().append(users(1, 1), usage)));
  EXPECT_EQ(ring_on_disk(2), 1u);

  // Nothing is carried now: the turn's end touches no file.
  FaultyFileSystem seam;
  {
    base::ScopedFileSystem installed(seam);
    block_on(write_carried_turn_usage(tx()));
  }
  EXPECT_TRUE(seam.calls().empty());

  // A record no append carried is written at the turn's end, once.
  ASSERT_TRUE(block_on(record_turn_usage_carried(tx(), {2, 950, std::nullopt, 12, std::nullopt})));
  block_on(write_carried_turn_usage(tx()));
  EXPECT_EQ(ring_on_disk(2), 2u);
  {
    base::ScopedFileSystem installed(seam);
    block_on(write_carried_turn_usage(tx()));
  }
  EXPECT_TRUE(seam.calls().empty());
}

}  // namespace
}  // namespace ow::daemon::history
