#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.hpp"
#include "daemon/history/path_registry.hpp"
#include "daemon/history/testing.hpp"
#include "rt/time.hpp"

namespace ow::daemon::history {
namespace {

namespace fs = std::filesystem;
using namespace testing;

TEST(PathLeases, OneKeyPerFileHoweverItIsWritten) {
  TempDir dir;
  fs::create_directories(dir / "s" / "sub");
  const fs::path log = dir / "s" / "log.jsonl";
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = HistoryPathLease::writer("s/log.jsonl");
  fs::current_path(cwd);
  auto dotted = HistoryPathLease::writer(dir / "s" / "sub" / ".." / "log.jsonl");
  ASSERT_TRUE(relative.has_value() && dotted.has_value());
  EXPECT_EQ(relative->path(), dotted->path());
  EXPECT_EQ(history_path_activity(relative->path()), (HistoryPathActivity{2, false}));
  const fs::path key = relative->path();
  { auto drop = std::move(*relative); }
  { auto drop = std::move(*dotted); }
  EXPECT_EQ(history_path_activity(key), HistoryPathActivity{});

  auto missing = HistoryPathLease::writer(dir / "new" / "deeper" / "log.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->path(), fs::canonical(dir.path()) / "new" / "deeper" / "log.jsonl");

  auto nameless = resolve_history_path(dir / "absent" / "..");
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().display(),
            "blocking task failure: history path has no filename: " + (dir / "absent" / "..").string());
}

TEST(PathLeases, RepairsAndWritersExcludeEachOther) {
  TempDir dir;
  const fs::path log = dir / "log.jsonl";
  const std::string key = fs::canonical(dir.path()).string() + "/log.jsonl";
  {
    auto writer = HistoryPathLease::writer(log);
    ASSERT_TRUE(writer.has_value());
    auto refused = HistoryPathLease::repair(log);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "blocking task failure: history storage repair rejected while a live writer exists: " + key);
  }
  auto repair = HistoryPathLease::repair(log);
  ASSERT_TRUE(repair.has_value());
  auto writer = HistoryPathLease::writer(log);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().display(), "blocking task failure: history writer rejected while storage repair is active: " + key);
  auto second = HistoryPathLease::repair(log);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(),
            "blocking task failure: history storage repair rejected while a live writer exists: " + key);
}

rt::Task<Result<void>> wait_idle(fs::path sessions) {
  co_return co_await wait_for_history_session_idle(std::move(sessions), test_session_id());
}

TEST(PathLeases, ShutdownWaitsForTheSessionsWritersOnly) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const fs::path v1_log = make_v1_session(sessions) / "log.jsonl";
  fs::create_directories(sessions / "0k3a9z-birch");
  base::log::Capture logs;

  auto other = HistoryPathLease::writer(sessions / "0k3a9z-birch" / "log.jsonl");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(run(wait_idle(sessions))) << "another session's lease does not hold shutdown";
  EXPECT_TRUE(logs.lines().empty());

  auto lease = std::make_shared<std::optional<HistoryPathLease>>(*HistoryPathLease::writer(v1_log));
  rt::Runtime runtime({.worker_threads = 2});
  auto waiter = runtime.spawn(wait_idle(sessions));
  // Several changes while it waits; it must log once and return only after the last release.
  for (int i = 0; i < 3; ++i) {
    auto extra = HistoryPathLease::writer(v1_log);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(waiter.is_finished());
  lease->reset();
  auto done = runtime.block_on(waiter.join());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(logs.lines_with_message(
                    "shutdown: waiting for in-flight history writers before releasing session storage ownership")
                .size(),
            1u);
}

}  // namespace
}  // namespace ow::daemon::history
