#include "daemon/session_finalizer/session_finalizer.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/history/append.hpp"
#include "daemon/history/in_process_state.hpp"
#include "daemon/history/load.hpp"
#include "daemon/session_resume/session_resume.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/history/tx_testing.hpp"
#include "daemon/jobs/subagent_testing.hpp"
#include "rt/time.hpp"
#include "session_history/reader.hpp"

namespace ow::daemon::session_finalizer {
namespace {

namespace fs = std::filesystem;
using history::testing::FaultyFileSystem;
using history::testing::FsFault;
using history::testing::FsOp;
using Kind = core::SubagentResultKind;

const std::string kGuidance(kRetryGuidance);

// Absent values are null pointers: braced rows of optionals trip gcc 12's maybe-uninitialized.
TEST(CompletionTexts, PerOutcome) {
  struct Row {
    const char* name;
    const char* accepted_report;
    const char* draft_report;
    Kind kind;
    const char* message;
    std::string summary;
    const char* detail;
  };
  const std::string harness = "exhausted the harness recovery policy";
  const std::string corruption =
      "harness aborted: persistent history corruption; dispatch a fresh subagent, do not refork this history";
  const std::string corruption_detail = R"({"subagent_type":"explorer","message":")" + corruption + R"("})";
  const std::string failure_detail = R"({"subagent_type":"explorer","message":"boom","guidance":")" + kGuidance + R"("})";
  const std::vector<Row> rows = {
      {"success without report or message", nullptr, nullptr, Kind::success, nullptr, "subagent completed with Success",
       nullptr},
      {"accepted report wins over the message", "all done", nullptr, Kind::success, "ignored", "all done",
       R"({"subagent_type":"explorer","message":"ignored"})"},
      {"report not accepted falls back to the message", nullptr, "draft", Kind::cancelled, "stopped", "stopped",
       R"({"subagent_type":"explorer","message":"stopped"})"},
      {"harness verdict: no guidance", nullptr, nullptr, Kind::failure, harness.c_str(), "Subagent H failed: " + harness,
       R"({"subagent_type":"explorer","message":"exhausted the harness recovery policy"})"},
      {"corruption verdict: no guidance", nullptr, nullptr, Kind::failure, corruption.c_str(),
       "Subagent H failed: " + corruption, corruption_detail.c_str()},
      {"ordinary failure carries guidance", nullptr, nullptr, Kind::failure, "boom",
       "Subagent H failed: boom\n" + kGuidance, failure_detail.c_str()},
      {"failure without message", nullptr, nullptr, Kind::failure, nullptr,
       "Subagent H failed: subagent completed with Failure\n" + kGuidance, nullptr},
      {"unknown: guidance in the summary only", nullptr, nullptr, Kind::unknown, "lost",
       "Subagent H failed: lost\n" + kGuidance, R"({"subagent_type":"explorer","message":"lost"})"},
      {"salvaged", nullptr, nullptr, Kind::salvaged, nullptr,
       "Subagent H completed with a salvaged nonconforming exit: subagent completed with Salvaged", nullptr},
  };
  for (const auto& row : rows) {
    std::optional<FinalReport> report;
    if (row.accepted_report) report = FinalReport{true, row.accepted_report};
    if (row.draft_report) report = FinalReport{false, row.draft_report};
    core::SubagentOutcome outcome{row.kind, std::nullopt};
    if (row.message) outcome.message = row.message;
    std::optional<std::string> detail;
    if (row.detail) detail = row.detail;
    const auto base = completion_base_text(report, outcome);
    EXPECT_EQ(completion_result_summary("H", base, outcome.kind), row.summary) << row.name;
    EXPECT_EQ(completion_notification_detail("explorer", outcome), detail) << row.name;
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
  std::vector<core::Message> memory() const { return context_.history.messages->get().messages(); }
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

// The job registry's end of a sub-agent reaches the completion step: the exit kind and the
// watcher's message become the outcome, the report outcome the final report.
rt::Task<void> end_through_the_registry(std::shared_ptr<jobs::JobRegistry> registry,
                                        std::shared_ptr<SubagentFinalizer> finalizer,
                                        std::shared_ptr<session_resume::NotificationQueue> queue,
                                        std::vector<std::string>* handles) {
  auto ledger = std::make_shared<jobs::testing::TaskLedger>();
  std::vector<jobs::SubagentJobRequest> requests;
  requests.push_back(jobs::testing::subagent_request("explorer", finalizer));
  requests.push_back(jobs::testing::subagent_request("explorer", finalizer));
  auto launched = jobs::testing::launch_batch(registry, std::move(requests), ledger);
  EXPECT_EQ(launched.size(), 2u);
  if (launched.size() != 2) co_return;
  for (const auto& l : launched) handles->push_back(l.handle);
  registry->set_subagent_report_outcome(launched[0].handle, std::string("the report"));
  core::ToolOutput failed = core::ToolOutput::error("exit payload");
  jobs::write_subagent_exit_marker(failed, Kind::failure);
  (void)launched[0].end.send(std::move(failed));
  std::string cancelled = launched[1].handle;
  EXPECT_TRUE(co_await registry->cancel(cancelled));
  // The completion is queued before the entry leaves `finalizing` and its latch opens.
  auto settled = [&] {
    if (queue->snapshot().size() < 2) return false;
    for (const std::string& h : *handles)
      if (registry->entry(h)->finalizing || !registry->finalization_latch(h)->is_done()) return false;
    return true;
  };
  for (int i = 0; i < 500 && !settled(); ++i) co_await rt::sleep(std::chrono::milliseconds(10));
}

TEST_F(FinalizerTest, TheJobRegistryEndsItsSubagentsThroughTheCompletionStep) {
  auto registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {*events_, queue_, context_.sessions_dir, context_.session_id, std::chrono::seconds(660), std::nullopt,
       std::nullopt});
  auto finalizer = std::make_shared<SubagentFinalizerImpl>(context_);
  std::vector<std::string> handles;
  runtime_.block_on(end_through_the_registry(registry, finalizer, queue_, &handles));
  ASSERT_EQ(handles.size(), 2u);
  std::map<std::string, core::Message::SubagentComplete> completed;
  for (const auto& record : records()) {
    const auto& complete = std::get<core::Message::SubagentComplete>(record.message.value);
    completed.emplace(complete.handle, complete);
  }
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed.at(handles[0]).outcome, (core::SubagentOutcome{Kind::failure, "the report"}));
  EXPECT_EQ(completed.at(handles[0]).result_summary, "Subagent " + handles[0] + " failed: the report\n" + kGuidance);
  EXPECT_EQ(completed.at(handles[1]).outcome, (core::SubagentOutcome{Kind::cancelled, "cancelled"}));
  EXPECT_EQ(completed.at(handles[1]).result_summary, "cancelled");
  for (const std::string& h : handles) {
    EXPECT_FALSE(registry->entry(h)->finalizing) << h;
    EXPECT_TRUE(registry->finalization_latch(h)->is_done()) << h;
  }
}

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

std::vector<std::uint64_t> indexes_of(const std::vector<session_history::HistoryRecordV1>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.index);
  return out;
}

// Two failure paths leave messages in memory only: the created marker whose append failed, and
// the repaired tool results whose rewrite failed. A transaction then numbers from memory; the
// completion must not take its index again, and the next resume must load the log.
TEST_F(FinalizerTest, IndexesStayUniqueAfterMessagesWereKeptOnlyInMemory) {
  auto tx = context_.history_tx();
  SubagentFinalizerImpl finalizer(context_);

  // The created marker of a new session cannot be written.
  std::vector<core::Message> history;
  {
    auto faulty = std::make_shared<FaultyFileSystem>(std::vector<FsFault>{{FsOp::write, "log.jsonl", 0}});
    base::ScopedFileSystem scoped(*faulty);
    runtime_.block_on(session_resume::ensure_created_lifecycle_message(
        history, context_.sessions_dir, context_.session_id, base::Timestamp::from_system(std::chrono::system_clock::now()),
        history::testing::test_capture()));
  }
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(history::count_log_lines(history::log_path(dir_)), 0u);
  context_.history.messages->set(history);
  ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(0, 1))));
  finalize(finalizer, args("sa-1"));
  ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(1, 1))));
  EXPECT_EQ(indexes_of(records()), (std::vector<std::uint64_t>{1, 2, 3}));
  auto resumed = history::load_history(dir_);
  ASSERT_TRUE(resumed) << resumed.error().display();

  // Restarted: two synthetic tool results repaired in memory whose rewrite failed.
  std::vector<core::Message> repaired = *resumed;
  for (auto& m : history::testing::users(2, 2)) repaired.push_back(m);
  context_.history.messages->set(repaired);
  ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(4, 1))));
  finalize(finalizer, args("sa-2"));
  ASSERT_TRUE(runtime_.block_on(tx.append(history::testing::users(5, 1))));
  EXPECT_EQ(indexes_of(records()), (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7}));
  resumed = history::load_history(dir_);
  ASSERT_TRUE(resumed) << resumed.error().display();

  // Restarted again with memory equal to the log, whose indexes now run ahead of its line count.
  context_.history.messages->set(*resumed);
  finalize(finalizer, args("sa-3"));
  EXPECT_EQ(indexes_of(records()).back(), 8u);
  EXPECT_TRUE(history::load_history(dir_));
}

// The finalizer appends without a transaction: a latched session does not stop it, nor a
// transaction from the launch context, which has no state; the session's own handle is refused.
TEST_F(FinalizerTest, LatchedSessionStillRecordsCompletions) {
  auto state = std::make_shared<history::InProcessHistoryState>(context_.sessions_dir, context_.session_id,
                                                                history::testing::test_capture());
  context_.history = state->history_slots();
  state->latch_durable_state_inconsistent();
  SubagentFinalizerImpl finalizer(context_);
  finalize(finalizer, args("sa-1"));
  ASSERT_TRUE(runtime_.block_on(context_.history_tx().append(history::testing::users(0, 1))));
  EXPECT_FALSE(runtime_.block_on(history::HistoryTx::for_state(state).append(history::testing::users(1, 1))));
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(memory().size(), 2u);
}

}  // namespace
}  // namespace ow::daemon::session_finalizer
