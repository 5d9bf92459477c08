// The error table of the fault suite: every way a durable append can fail leaves memory, usage
// and log as they were, returns the write's error and publishes nothing; a rollback that fails
// too latches the session.
#include "base/log/log.hpp"
#include "daemon/history/tx_testing.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST_F(HistoryTxTest, FailedPersistRollsBackMemoryUsageAndLog) {
  struct Case {
    std::string what;
    std::vector<FsFault> faults;
    std::string error;   // prefix of the append's error
  };
  const std::string io = "history I/O error at " + log_path(dir_).string() + ": ";
  const std::vector<Case> cases = {
      {"short write, then a full disk", {{FsOp::write, "log.jsonl", 1, ENOSPC, true}}, io + "No space left on device"},
      {"sync fails", {{FsOp::fsync, "log.jsonl", 1, EIO}}, io + "Input/output error"},
      {"close reports a delayed error", {{FsOp::close, "log.jsonl", 1, EIO}}, io + "Input/output error"},
      {"image cannot be stored", {{FsOp::open, "/attachments/", 1, EACCES}}, "history attachment capture failed at "},
      {"image cannot be renamed into place", {{FsOp::rename, "/attachments/", 1, EIO}},
       "history attachment capture failed at "},
  };
  ASSERT_TRUE(block_on(tx().append(users(0, 3), usage::UsageSnapshot{100, 1})));
  for (const auto& c : cases) {
    const auto memory_before = memory();
    const auto usage_before = usage_now();
    const std::string log_before = log();
    const auto published_before = state_->published();
    state_->history_slots().estimate_cache->set(HistoryEstimateCache{3, 3, 120, "bpe"});
    FaultyFileSystem seam(c.faults);
    Result<void> r;
    {
      base::ScopedFileSystem installed(seam);
      auto batch = users(10, 2);
      batch.push_back(image_message("shot.png", {1, 2, 3}));
      r = block_on(tx().append(batch, usage::UsageSnapshot{5000, 9}));
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
    EXPECT_EQ(memory(), memory_before) << c.what;
    EXPECT_EQ(usage_now(), usage_before) << c.what;
    EXPECT_EQ(log(), log_before) << c.what;
    EXPECT_EQ(state_->published(), published_before) << c.what << ": nothing published";
    EXPECT_EQ(state_->history_slots().estimate_cache->get(), HistoryEstimateCache{}) << c.what;
    EXPECT_TRUE(state_->ensure_session_state_consistent()) << c.what;
  }
  EXPECT_TRUE(block_on(tx().append(users(3, 1))));
  EXPECT_EQ(on_disk(), users(0, 4));
}

TEST_F(HistoryTxTest, FailedRollbackLatchesTheSession) {
  ASSERT_TRUE(block_on(tx().append(users(0, 2))));
  base::log::Capture logs;
  FaultyFileSystem seam({{FsOp::fsync, "log.jsonl", 1, EIO}, {FsOp::rename, "log.jsonl", 1, EIO}});
  Result<void> r;
  {
    base::ScopedFileSystem installed(seam);
    r = block_on(tx().append(users(2, 1)));
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "history I/O error at " + log_path(dir_).string() + ": Input/output error (os error 5)")
      << "the append's own error, not the rewrite's";
  EXPECT_EQ(memory(), users(0, 2));
  const auto rollback = logs.lines_with_message("failed to rewrite durable history after append rollback");
  ASSERT_EQ(rollback.size(), 1u);
  EXPECT_NE(rollback[0].find(R"("rewrite_err":"history I/O error at )"), std::string::npos) << rollback[0];
  EXPECT_NE(rollback[0].find(R"("level":"ERROR")"), std::string::npos) << rollback[0];
  EXPECT_FALSE(state_->ensure_session_state_consistent());

  // Every later refusal names the append's failure, which set the latch.
  const std::string latched = kLatched + ": history I/O error at " + log_path(dir_).string() + ": Input/output error (os error 5)";
  auto next = block_on(tx().append(users(3, 1)));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().display(), latched);
  EXPECT_TRUE(block_on(tx().append({}))) << "an empty batch still passes";
  auto rewrite = block_on(tx().rewrite(users(0, 2)));
  ASSERT_FALSE(rewrite.has_value());
  EXPECT_EQ(rewrite.error().display(), latched);
  auto repair = block_on(tx().repair_dangling_tool_uses());
  ASSERT_FALSE(repair.has_value());
  EXPECT_EQ(repair.error().display(), latched);

  SessionHistorySlots sub_slots;
  HistoryTx stateless(HistoryTarget{HistoryTarget::Path{dir_ / "subagent-x.jsonl"}}, sub_slots);
  EXPECT_TRUE(block_on(stateless.append(users(0, 1)))) << "a handle without state has no gate";
  EXPECT_EQ(state_->published().size(), 1u);
}

TEST_F(HistoryTxTest, FailedCreatingAppendLeavesAnEmptyV1Log) {
  // The first sync under the session directory is the log's, the second its directory's.
  FaultyFileSystem seam({{FsOp::fsync, dir_.string(), 2, EIO}});
  Result<void> r;
  {
    base::ScopedFileSystem installed(seam);
    r = block_on(tx().append(users(0, 2)));
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "history I/O error at " + dir_.string() + ": Input/output error (os error 5)");
  EXPECT_TRUE(memory().empty());
  EXPECT_EQ(log(), "");
  EXPECT_TRUE(state_->published().empty());
  ASSERT_TRUE(block_on(tx().append(users(0, 1))));
  EXPECT_TRUE(detect_path_format(log_path(dir_))) << "the rollback kept the session's format";
}

TEST_F(HistoryTxTest, FailedRewriteLeavesTheOldLog) {
  ASSERT_TRUE(block_on(tx().append(users(0, 3))));
  const std::string before = log();
  FaultyFileSystem seam({{FsOp::rename, "log.jsonl", 1, EIO}});
  Result<void> r;
  {
    base::ScopedFileSystem installed(seam);
    r = block_on(tx().rewrite(users(0, 1)));
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "history I/O error at " + log_path(dir_).string() + ": Input/output error (os error 5)");
  EXPECT_EQ(log(), before);
  EXPECT_EQ(memory(), users(0, 3)) << "a rewrite never touches memory";
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << "temporary file left: " << e.path();
}

}  // namespace
}  // namespace ow::daemon::history
