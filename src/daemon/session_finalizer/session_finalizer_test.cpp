#include "daemon/session_finalizer/session_finalizer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/tx_testing.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::session_finalizer {
namespace {

namespace fs = std::filesystem;
using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using Kind = core::SubagentResultKind;

const std::string kGuidance(kRetryGuidance);

TEST(CompletionTexts, PerOutcome) {
  struct Row {
    const char* name;
    std::optional<FinalReport> report;
    core::SubagentOutcome outcome;
    std::string summary;
    std::optional<std::string> detail;
  };
  const std::string harness = "exhausted the harness recovery policy";
  const std::string corruption =
      "harness aborted: persistent history corruption; dispatch a fresh subagent, do not refork this history";
  const std::vector<Row> rows = {
      {"success without report or message", std::nullopt, {Kind::success, std::nullopt},
       "subagent completed with Success", std::nullopt},
      {"accepted report wins over the message", FinalReport{true, "all done"}, {Kind::success, "ignored"}, "all done",
       R"({"subagent_type":"explorer","message":"ignored"})"},
      {"report not accepted falls back to the message", FinalReport{false, "draft"}, {Kind::cancelled, "stopped"},
       "stopped", R"({"subagent_type":"explorer","message":"stopped"})"},
      {"harness verdict: no guidance", std::nullopt, {Kind::failure, harness}, "Subagent H failed: " + harness,
       R"({"subagent_type":"explorer","message":"exhausted the harness recovery policy"})"},
      {"corruption verdict: no guidance", std::nullopt, {Kind::failure, corruption}, "Subagent H failed: " + corruption,
       R"({"subagent_type":"explorer","message":")" + corruption + R"("})"},
      {"ordinary failure carries guidance", std::nullopt, {Kind::failure, "boom"}, "Subagent H failed: boom\n" + kGuidance,
       R"({"subagent_type":"explorer","message":"boom","guidance":")" + kGuidance + R"("})"},
      {"failure without message", std::nullopt, {Kind::failure, std::nullopt},
       "Subagent H failed: subagent completed with Failure\n" + kGuidance, std::nullopt},
      {"unknown: guidance in the summary only", std::nullopt, {Kind::unknown, "lost"}, "Subagent H failed: lost\n" + kGuidance,
       R"({"subagent_type":"explorer","message":"lost"})"},
      {"salvaged", std::nullopt, {Kind::salvaged, std::nullopt},
       "Subagent H completed with a salvaged nonconforming exit: subagent completed with Salvaged", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto base = completion_base_text(row.report, row.outcome);
    EXPECT_EQ(completion_result_summary("H", base, row.outcome.kind), row.summary) << row.name;
    EXPECT_EQ(completion_notification_detail("explorer", row.outcome), row.detail) << row.name;
  }
}

// A v1 session with a launch context over real files, in-memory services and an event channel.
class FinalizerTest : public history::testing::V1SessionTest {
 protected:
  void SetUp() override {
    V1SessionTest::SetUp();
    history::set_session_capture_provider([] { return std::optional(history::testing::test_capture()); });
    context_.sessions_dir = tmp_ / "sessions";
    context_.session_id = history::testing::test_session_id();
    context_.job_registry = jobs_;
    context_.backoff = backoff_;
    context_.notification_queue = queue_;
    context_.hooks->store(hooks_);
    context_.sync = sync_;
    auto [sender, receiver] = rt::mpsc::channel<core::DaemonEvent>(64);
    events_ = sender;
    receiver_.emplace(std::move(receiver));
  }

  FinalizeArgs args(std::string handle, core::SubagentOutcome outcome = {Kind::success, std::nullopt}) {
    FinalizeArgs a;
    a.handle = std::move(handle);
    a.subagent_type = "explorer";
    a.sessions_dir = context_.sessions_dir;
    a.session_id = context_.session_id;
    a.outcome = std::move(outcome);
    a.notification_queue = queue_;
    a.events = events_;
    return a;
  }

  void finalize(SubagentFinalizerImpl& finalizer, FinalizeArgs a) { runtime_.block_on(finalizer.finalize(std::move(a))); }

  std::vector<std::string> event_types() {
    std::vector<std::string> out;
    while (auto event = receiver_->try_recv()) out.emplace_back(event->type_name());
    return out;
  }
  std::vector<session_history::HistoryRecordV1> records() const {
    return session_history::read_v1_history(history::log_path(dir_)).value().records;
  }
  std::vector<core::Message> memory() const { return context_.history.messages->get(); }
  fs::path notifications_file() const { return session_resume::notifications_sibling_path(dir_); }

  std::shared_ptr<InMemoryJobRegistry> jobs_ = std::make_shared<InMemoryJobRegistry>();
  std::shared_ptr<InMemoryBackoffProjection> backoff_ = std::make_shared<InMemoryBackoffProjection>();
  std::shared_ptr<session_resume::NotificationQueue> queue_ = std::make_shared<session_resume::NotificationQueue>();
  std::shared_ptr<RecordingHookDispatcher> hooks_ = std::make_shared<RecordingHookDispatcher>();
  std::shared_ptr<InMemorySyncAuthority> sync_ = std::make_shared<InMemorySyncAuthority>();
  SubagentLaunchContext context_;
  std::optional<EventSender> events_;
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver_;
  rt::Runtime runtime_{{.worker_threads = 2}};
};

TEST_F(FinalizerTest, RunsOnceInOrder) {
  SubagentFinalizerImpl finalizer(context_);
  finalize(finalizer, args("sa-1", {Kind::failure, "boom"}));
  finalize(finalizer, args("sa-1", {Kind::failure, "boom"}));

  const auto on_disk = records();
  ASSERT_EQ(on_disk.size(), 1u);
  const auto& complete = std::get<core::Message::SubagentComplete>(on_disk[0].message.value);
  EXPECT_EQ(complete.handle, "sa-1");
  EXPECT_EQ(complete.result_summary, "Subagent sa-1 failed: boom\n" + kGuidance);
  EXPECT_EQ(memory(), std::vector<core::Message>{on_disk[0].message});

  const auto queued = queue_->snapshot();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].notification.source, "sa-1");
  EXPECT_EQ(queued[0].notification.summary, complete.result_summary);
  EXPECT_EQ(session_resume::load_notification_queue_sibling(dir_), queued);

  EXPECT_EQ(sync_->records(), (std::vector<core::SyncRecordKindV1>{
                                  {core::SyncRecordKindV1::SubagentChanged{"sa-1", "completed"}},
                                  {core::SyncRecordKindV1::JobsChanged{0}},
                                  {core::SyncRecordKindV1::NotificationCountChanged{1}}}));
  EXPECT_EQ(event_types(), (std::vector<std::string>{"notification_queued", "subagent_completed"}));
  ASSERT_EQ(hooks_->fired().size(), 1u);
  EXPECT_EQ(hooks_->fired()[0], (SubagentStopInput{"sa-1", "sa-1", "explorer", Kind::failure, "boom", complete.result_summary}));
  EXPECT_EQ(backoff_->cleared(), std::vector<std::string>{"sa-1"});
}

TEST_F(FinalizerTest, NumbersFromTheLogLineCount) {
  std::vector<core::Message> seven = history::testing::users(0, 7);
  ASSERT_TRUE(history::append_messages_batch_with_turn_history(dir_, seven, std::nullopt, {}, 7, std::nullopt));
  SubagentFinalizerImpl finalizer(context_);
  finalize(finalizer, args("sa-1"));
  const auto on_disk = records();
  ASSERT_EQ(on_disk.size(), 8u);
  EXPECT_EQ(on_disk.back().index, 7u);
}

TEST_F(FinalizerTest, FailedAppendChangesNothing) {
  base::log::Capture log;
  auto faulty = std::make_shared<FaultyFileSystem>(std::vector<FsFault>{{FsOp::write, "log.jsonl", 0}});
  {
    base::ScopedFileSystem scoped(*faulty);
    SubagentFinalizerImpl finalizer(context_);
    finalize(finalizer, args("sa-1"));
  }
  EXPECT_TRUE(memory().empty());
  EXPECT_TRUE(queue_->snapshot().empty());
  EXPECT_FALSE(fs::exists(notifications_file()));
  EXPECT_TRUE(sync_->records().empty());
  EXPECT_TRUE(event_types().empty());
  EXPECT_TRUE(hooks_->fired().empty());
  EXPECT_EQ(log.lines_with_message("failed to persist subagent completion history").size(), 1u);
}

TEST_F(FinalizerTest, NestedDelivery) {
  base::log::Capture log;
  auto owner_queue = jobs_->add_subagent("owner");
  SubagentFinalizerImpl finalizer(context_);
  auto nested = args("child-1");
  nested.owner_handle = "owner";
  finalize(finalizer, nested);
  ASSERT_EQ(owner_queue->get().size(), 1u);
  EXPECT_EQ(owner_queue->get()[0].source, "child-1");

  // The owner has ended: only the event carries the notification.
  jobs_->remove("owner");
  auto orphan = args("child-2");
  orphan.owner_handle = "owner";
  (void)event_types();
  finalize(finalizer, orphan);
  EXPECT_EQ(owner_queue->get().size(), 1u);
  EXPECT_TRUE(queue_->snapshot().empty());
  EXPECT_FALSE(fs::exists(notifications_file()));
  EXPECT_EQ(log.lines_with_message(
                    "child job completed after owning subagent exited; notification is SSE-only, not enqueued in any queue")
                .size(),
            1u);
  auto first = receiver_->try_recv();
  ASSERT_TRUE(first);
  const auto& queued = *std::get<rl::Box<core::DaemonEvent::NotificationQueued>>(first->v);
  EXPECT_EQ(queued.subagent_handle, std::optional<std::string>("owner"));
  EXPECT_EQ(queued.notification.source, "child-2");
  EXPECT_EQ(hooks_->fired().size(), 2u);
}

TEST_F(FinalizerTest, FailedNotificationPersistWithoutDrainStopsBeforeEventAndHook) {
  base::log::Capture log;
  auto faulty = std::make_shared<FaultyFileSystem>(std::vector<FsFault>{{FsOp::rename, "notifications", 0}});
  {
    base::ScopedFileSystem scoped(*faulty);
    SubagentFinalizerImpl finalizer(context_);
    finalize(finalizer, args("sa-1"));
  }
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(memory().size(), 1u);
  EXPECT_TRUE(sync_->records().empty());
  EXPECT_TRUE(event_types().empty());
  EXPECT_TRUE(hooks_->fired().empty());
  EXPECT_EQ(log.lines_with_message("failed to persist subagent completion notification after durable history append; "
                                   "skipping SubagentCompleted event and subagent_stop hook to keep observed lifecycle "
                                   "aligned with durable state")
                .size(),
            1u);
}

TEST_F(FinalizerTest, DrainHandle) {
  auto [drain_events, drain_receiver] = rt::mpsc::channel<core::DaemonEvent>(8);
  auto [requests, request_receiver] = rt::mpsc::channel<std::monostate>(8);
  auto drain_queue = std::make_shared<session_resume::NotificationQueue>();
  NotificationDrainHandle drain{dir_, drain_queue, 1, drain_events, std::make_shared<std::atomic<bool>>(true), requests};
  context_.notification_drain = drain;

  // The queue file cannot be replaced: a warning, no notification event, no drain request; the
  // rest of the finalization runs.
  base::log::Capture log;
  auto faulty = std::make_shared<FaultyFileSystem>(std::vector<FsFault>{{FsOp::rename, "notifications", 0}});
  {
    base::ScopedFileSystem scoped(*faulty);
    SubagentFinalizerImpl finalizer(context_);
    finalize(finalizer, args("sa-1"));
  }
  EXPECT_EQ(log.lines_with_message("failed to persist notification queue after enqueue").size(), 1u);
  EXPECT_FALSE(drain_receiver.try_recv());
  EXPECT_FALSE(request_receiver.try_recv());
  EXPECT_EQ(sync_->records().size(), 3u);
  EXPECT_EQ(event_types(), std::vector<std::string>{"subagent_completed"});
  EXPECT_EQ(hooks_->fired().size(), 1u);

  // Persisted: the drain handle's sender tells, and autodrain asks for one drain; the capacity
  // of 1 keeps only the newest.
  SubagentFinalizerImpl finalizer(context_);
  finalize(finalizer, args("sa-2"));
  finalize(finalizer, args("sa-3"));
  EXPECT_EQ(drain_queue->snapshot().size(), 1u);
  EXPECT_EQ(drain_queue->snapshot()[0].notification.source, "sa-3");
  EXPECT_TRUE(drain_receiver.try_recv());
  EXPECT_TRUE(request_receiver.try_recv());
  EXPECT_TRUE(queue_->snapshot().empty());
}

TEST_F(FinalizerTest, SyncFailureIsLoggedPerRecord) {
  base::log::Capture log;
  sync_->refuse("sync authority stopped");
  SubagentFinalizerImpl finalizer(context_);
  finalize(finalizer, args("sa-1"));
  EXPECT_EQ(log.lines_with_message("subagent completion committed but sync publication failed").size(), 3u);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"notification_queued", "subagent_completed"}));
  EXPECT_EQ(hooks_->fired().size(), 1u);
}

// Messages kept only in memory make the log shorter than memory: one for a created marker whose
// append failed, several for a dangling-tool repair whose rewrite failed. A transaction numbers
// from memory; the completion must not take the same index again, and the log must still load.
TEST_F(FinalizerTest, IndexesStayUniqueWhenMemoryRunsAheadOfTheLog) {
  for (int ahead : {1, 3}) {
    fs::remove(history::log_path(dir_));
    context_.history.messages->set(history::testing::users(0, ahead));
    auto tx = context_.history_tx();
    ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(10, 1))));
    SubagentFinalizerImpl finalizer(context_);
    finalize(finalizer, args("sa-1"));
    ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(11, 1))));

    std::vector<std::uint64_t> indexes;
    for (const auto& r : records()) indexes.push_back(r.index);
    const auto a = static_cast<std::uint64_t>(ahead);
    EXPECT_EQ(indexes, (std::vector<std::uint64_t>{a, a + 1, a + 2})) << ahead;
    EXPECT_TRUE(history::load_history(dir_)) << ahead;
  }
}

}  // namespace
}  // namespace ow::daemon::session_finalizer
