#include "daemon/session_resume/notification_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log/log.hpp"
#include "daemon/history/testing.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::session_resume {
namespace {

using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using history::testing::slurp;
using history::testing::spit;
using history::testing::TempDir;

QueuedNotification note(std::string source) {
  QueuedNotification n;
  n.notification.id = core::NotificationId::new_v7();
  n.notification.source = std::move(source);
  n.notification.summary = "from " + n.notification.source;
  return n;
}
std::vector<std::string> sources(const std::vector<QueuedNotification>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.notification.source);
  return out;
}
std::string sibling(const TempDir& dir) { return slurp(notifications_sibling_path(dir.path())); }

// a, b, c, d queued and on disk.
class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture() {
    for (const char* s : {"a", "b", "c", "d"}) entries_.push_back(note(s));
    queue_.replace(entries_);
    EXPECT_TRUE(persist_queue(dir_.path(), entries_));
  }
  std::set<core::NotificationId> ids_of(std::initializer_list<std::size_t> positions) const {
    std::set<core::NotificationId> ids;
    for (std::size_t p : positions) ids.insert(entries_[p].notification.id);
    return ids;
  }
  // The sibling's renames fail while the returned seam is installed.
  static FaultyFileSystem unwritable() { return FaultyFileSystem({{FsOp::rename, "log.jsonl.notifications", 0, EIO}}); }

  TempDir dir_;
  std::vector<QueuedNotification> entries_;
  NotificationQueue queue_;
};

TEST(NotificationSibling, ArrayInQueueOrderCompactAndReadBack) {
  TempDir dir;
  ASSERT_TRUE(persist_queue(dir.path(), {}));
  EXPECT_EQ(sibling(dir), "[]");
  const std::vector<QueuedNotification> two = {note("a"), note("b")};
  ASSERT_TRUE(persist_queue(dir.path(), two));
  const std::string text = sibling(dir);
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(load_notification_queue_sibling(dir.path()), two);
}

TEST(NotificationSibling, LoadingNeverFailsAndNeverTouchesTheFile) {
  struct Row {
    std::optional<std::string> content;   // none: no file
    std::size_t parse_warnings;
  };
  const Row rows[] = {{std::nullopt, 0}, {"{}", 1}, {"[{\"id\":", 1}};
  for (const Row& row : rows) {
    TempDir dir;
    if (row.content) spit(notifications_sibling_path(dir.path()), *row.content);
    base::log::Capture logs;
    EXPECT_TRUE(load_notification_queue_sibling(dir.path()).empty());
    EXPECT_EQ(logs.lines_with_message("failed to parse notifications sibling; starting empty").size(), row.parse_warnings);
    if (row.content) {
      EXPECT_EQ(sibling(dir), *row.content);
    }
  }
}

TEST_F(QueueFixture, EnqueueAtTheCapEvictsExactlyOne) {
  struct Row {
    std::size_t length;
    std::optional<std::size_t> cap;
    std::size_t after;
    bool evicts;
  };
  const Row rows[] = {{2, 2, 2, true}, {4, 2, 4, true}, {4, std::nullopt, 5, false}};
  for (const Row& row : rows) {
    std::vector<QueuedNotification> start(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(row.length));
    queue_.replace(start);
    base::log::Capture logs;
    ASSERT_TRUE(enqueue_and_persist_sync(dir_.path(), queue_, note("new"), row.cap));
    const auto now = queue_.snapshot();
    EXPECT_EQ(now.size(), row.after);
    EXPECT_EQ(now.back().notification.source, "new");
    EXPECT_EQ(load_notification_queue_sibling(dir_.path()), now);
    const auto warnings = logs.lines_with_message("notification_queue at cap; evicting oldest notification to make room");
    ASSERT_EQ(warnings.size(), row.evicts ? 1u : 0u);
    if (row.evicts) {
      EXPECT_NE(warnings[0].find("\"source\":\"a\""), std::string::npos) << warnings[0];
      EXPECT_NE(warnings[0].find("\"cap\":2"), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(QueueFixture, AFailedEnqueueWriteKeepsTheEntryForTheNextWrite) {
  {
    FaultyFileSystem seam = unwritable();
    base::ScopedFileSystem installed(seam);
    auto failed = enqueue_and_persist_sync(dir_.path(), queue_, note("e"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, NotificationsError::Kind::io);
    EXPECT_TRUE(failed.error().display().starts_with("notifications I/O failed at " +
                                                     notifications_sibling_path(dir_.path()).string() + ": "))
        << failed.error().display();
  }
  EXPECT_EQ(sources(load_notification_queue_sibling(dir_.path())), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(enqueue_and_persist_sync(dir_.path(), queue_, note("f")));
  EXPECT_EQ(sources(load_notification_queue_sibling(dir_.path())), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(QueueFixture, DrainRemovesTheIdsOrPutsThemBackInFront) {
  {
    FaultyFileSystem seam = unwritable();
    base::ScopedFileSystem installed(seam);
    EXPECT_FALSE(drain_ids_and_persist_sync(dir_.path(), queue_, ids_of({1, 3})));
  }
  EXPECT_EQ(sources(queue_.snapshot()), (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(sources(load_notification_queue_sibling(dir_.path())), (std::vector<std::string>{"a", "b", "c", "d"}));

  queue_.replace(entries_);
  ASSERT_TRUE(drain_ids_and_persist_sync(dir_.path(), queue_, ids_of({1, 3})));
  EXPECT_EQ(sources(queue_.snapshot()), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(sources(load_notification_queue_sibling(dir_.path())), (std::vector<std::string>{"a", "c"}));

  // Ids matching nothing still rewrite the file, unchanged.
  spit(notifications_sibling_path(dir_.path()), "[]");
  ASSERT_TRUE(drain_ids_and_persist_sync(dir_.path(), queue_, {core::NotificationId::new_v7()}));
  EXPECT_EQ(sources(load_notification_queue_sibling(dir_.path())), (std::vector<std::string>{"a", "c"}));
}

TEST_F(QueueFixture, ClearEmptiesMemoryOnlyOnceTheFileIsEmpty) {
  {
    FaultyFileSystem seam = unwritable();
    base::ScopedFileSystem installed(seam);
    EXPECT_FALSE(clear_and_persist_sync(dir_.path(), queue_));
  }
  EXPECT_EQ(queue_.snapshot().size(), 4u);
  ASSERT_TRUE(clear_and_persist_sync(dir_.path(), queue_));
  EXPECT_TRUE(queue_.snapshot().empty());
  EXPECT_EQ(sibling(dir_), "[]");
}

rt::Task<std::vector<NotificationsResult>> async_forms(std::filesystem::path dir, std::shared_ptr<NotificationQueue> queue,
                                                       std::set<core::NotificationId> ids) {
  std::vector<NotificationsResult> results;
  results.push_back(co_await enqueue_and_persist(dir, queue, note("e")));
  results.push_back(co_await drain_ids_and_persist(dir, queue, ids));
  // On a runtime thread the blocking form hands the work to the pool and waits for it.
  results.push_back(drain_ids_and_persist_blocking(dir, queue, {}));
  results.push_back(co_await clear_and_persist(dir, queue));
  co_return results;
}

TEST_F(QueueFixture, TheAsyncAndBlockingFormsDoTheSameWork) {
  auto queue = std::make_shared<NotificationQueue>();
  queue->replace(entries_);
  {
    rt::Runtime runtime;
    for (const NotificationsResult& r : runtime.block_on(async_forms(dir_.path(), queue, ids_of({0}))))
      EXPECT_TRUE(r) << r.error().display();
  }
  EXPECT_TRUE(queue->snapshot().empty());
  EXPECT_EQ(sibling(dir_), "[]");

  // Outside any runtime the blocking forms run on the calling thread.
  ASSERT_TRUE(enqueue_and_persist_blocking(dir_.path(), queue, note("g")));
  ASSERT_TRUE(drain_ids_and_persist_blocking(dir_.path(), queue, {queue->snapshot()[0].notification.id}));
  EXPECT_EQ(sibling(dir_), "[]");
}

TEST(NotificationsErrorText, EachKind) {
  using K = NotificationsError::Kind;
  EXPECT_EQ((NotificationsError{K::serialization, "/s/log.jsonl.notifications", "bad"}).display(),
            "notifications serialization failed at /s/log.jsonl.notifications: bad");
  EXPECT_EQ((NotificationsError{K::task, {}, "task was cancelled"}).display(),
            "notifications persistence task failed: task was cancelled");
  EXPECT_EQ((NotificationsError{K::lock_poisoned, {}, {}}).display(), "notification queue lock poisoned");
  EXPECT_EQ((NotificationsError{K::history, {}, "disk full"}).display(), "notification history append failed: disk full");
}

TEST(OrphanScan, WarnsOnlyWhenTheHistoryEndsWithANotification) {
  const core::Message notification{core::Message::Notification{{note("a").notification}, base::now_utc()}};
  const core::Message user = history::testing::user_message("hi");
  const std::string warning =
      "session history shows in-flight drain that did not clear the notification queue \u2014 sibling may replay the "
      "same notifications on the next /prompt turn (trailing Notification crash \u2014 user message never persisted)";
  struct Row {
    std::vector<core::Message> history;
    std::size_t warnings;
  };
  const Row rows[] = {{{user, notification}, 1}, {{notification, user}, 0}, {{}, 0}};
  for (const Row& row : rows) {
    base::log::Capture logs;
    scan_for_orphaned_notification(row.history);
    EXPECT_EQ(logs.lines_with_message(warning).size(), row.warnings);
  }
}

}  // namespace
}  // namespace ow::daemon::session_resume
