// Sub-agent slots through their real entry points: batches reserved, published and attached,
// test tasks that wait for their slot, and a counting finalizer that may hold each call.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_reservations.hpp"
#include "daemon/jobs/subagent_testing.hpp"
#include "rt/rt.hpp"
#include "rt/time.hpp"

// Asio's executor reference counts (docs/HACKING.md).
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::jobs::subagent_slots_test {
namespace {

using namespace std::chrono_literals;
using core::JobStatus;
using testing::CountingFinalizer;
using testing::Gate;
using testing::LaunchedSubagent;
using testing::TaskLedger;
using testing::launch_batch;
using testing::subagent_request;

struct Slots {
  base::TempDir tmp;
  std::pair<EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events;
  std::shared_ptr<JobRegistry> registry;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<CountingFinalizer> finalizer;
  std::shared_ptr<TaskLedger> ledger = std::make_shared<TaskLedger>();

  explicit Slots(std::optional<std::size_t> concurrency, std::optional<std::size_t> job_limit = std::nullopt,
                 bool gated = false, std::size_t capacity = 64)
      : events(rt::mpsc::channel<core::DaemonEvent>(capacity)),
        finalizer(std::make_shared<CountingFinalizer>(gated ? gate : nullptr)) {
    registry = JobRegistry::new_with_max_concurrent_subagents(
        {events.first, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), concurrency, job_limit});
  }
  std::vector<SubagentJobRequest> requests(std::size_t n, const std::string& type = "explore") {
    std::vector<SubagentJobRequest> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(subagent_request(type, finalizer));
    return out;
  }
  std::vector<LaunchedSubagent> launch(std::size_t n, const std::string& type = "explore") {
    return launch_batch(registry, requests(n, type), ledger);
  }
  JobStatus status(const std::string& handle) const { return registry->current_status(handle).value_or(JobStatus{}); }
  std::vector<core::DaemonEvent> drain() {
    std::vector<core::DaemonEvent> out;
    while (auto e = events.second.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::size_t job_updated(const std::string& handle) {
    std::size_t n = 0;
    for (const auto& e : drain()) {
      if (const auto* u = e.get_if<core::DaemonEvent::JobUpdated>()) n += u->job_id == handle ? 1 : 0;
    }
    return n;
  }
};

// Lets spawned tasks run to where they wait. A sub-agent's end reads its history file on the
// blocking pool, and the test runtime's clock only moves once no blocking job is in flight, so
// the short sleeps wait for those reads too.
rt::Task<void> settle() {
  for (int i = 0; i < 30; ++i) {
    co_await rt::yield_now();
    co_await rt::sleep(1ms);
  }
}

bool is(const JobStatus& s, auto alternative) { return std::holds_alternative<decltype(alternative)>(s.v); }

core::ToolOutput exited(core::SubagentResultKind kind, std::string text, bool is_error) {
  core::ToolOutput out = is_error ? core::ToolOutput::error(std::move(text)) : core::ToolOutput::success(std::move(text));
  write_subagent_exit_marker(out, kind);
  return out;
}

// ---- the queue: a slot freed by a sub-agent admits the next one after its finalizer ----

rt::Task<void> freed_slot(Slots* s, base::log::Capture* logs) {
  auto first = s->launch(1);
  auto queued = s->launch(2);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(queued.size(), 2u);
  if (first.size() != 1 || queued.size() != 2) co_return;
  co_await settle();
  EXPECT_FALSE(first[0].queued);
  EXPECT_TRUE(queued[0].queued && queued[1].queued);
  EXPECT_EQ(s->ledger->admitted.load(), 1);
  const auto pending = s->registry->take_pending_admission_records();
  EXPECT_EQ(pending.size(), 2u);
  if (pending.size() == 2) {
    EXPECT_EQ(pending[1].queue_depth_after, 2u);
    EXPECT_EQ(pending[0].subagent_handle, "explore") << "publication records the handle prefix";
  }
  s->drain();

  (void)first[0].end.send(core::ToolOutput::success("done"));
  co_await settle();
  EXPECT_TRUE(is(s->status(first[0].handle), JobStatus::Completed{}));
  EXPECT_TRUE(s->registry->entry(first[0].handle)->finalizing) << "the finalizer is still running";
  EXPECT_TRUE(is(s->status(queued[0].handle), JobStatus::Running{})) << "running from dispatch";
  EXPECT_TRUE(s->registry->entry(queued[0].handle)->started_at.has_value());
  EXPECT_TRUE(is(s->status(queued[1].handle), JobStatus::Queued{}));
  EXPECT_EQ(s->ledger->admitted.load(), 1) << "the admitted task waits for the finalizer";
  EXPECT_TRUE(logs->lines_with_message("queued subagent admitted to a concurrency slot").empty());
  EXPECT_EQ(s->job_updated(queued[0].handle), 0u);

  s->gate->open();
  co_await settle();
  EXPECT_EQ(s->ledger->admitted.load(), 2);
  EXPECT_FALSE(s->registry->entry(first[0].handle)->finalizing);
  EXPECT_TRUE(s->registry->finalization_latch(first[0].handle)->is_done());
  const auto admitted = logs->lines_with_message("queued subagent admitted to a concurrency slot");
  EXPECT_EQ(admitted.size(), 1u);
  if (!admitted.empty()) {
    const std::vector<std::string> fields = {"\"queue_depth_after\":1", "\"event\":\"subagent.admission.admitted\"",
                                             "\"job_id\":\"" + queued[0].handle + "\"", "\"queued_wait_ms\":"};
    for (const std::string& field : fields)
      EXPECT_NE(admitted[0].find(field), std::string::npos) << field << " in " << admitted[0];
  }
  EXPECT_EQ(s->job_updated(queued[0].handle), 1u);
  EXPECT_TRUE(is(s->status(queued[1].handle), JobStatus::Queued{}));

  const auto calls = s->finalizer->calls();
  EXPECT_EQ(calls.size(), 1u);
  if (!calls.empty()) {
    EXPECT_EQ(calls[0].handle, first[0].handle);
    EXPECT_EQ(calls[0].subagent_type, "explore");
    EXPECT_EQ(calls[0].outcome, (core::SubagentOutcome{core::SubagentResultKind::success, std::nullopt}));
    EXPECT_EQ(calls[0].output, core::ToolOutput::success("done"));
    EXPECT_EQ(calls[0].sessions_dir, s->tmp.path());
    EXPECT_EQ(calls[0].notification_queue, s->registry->notification_queue());
  }
  for (auto& q : queued) (void)q.end.send(core::ToolOutput::success("x"));
  co_await settle();
}

TEST(SubagentSlots, AFreedSlotAdmitsTheFirstQueuedOnlyAfterTheFinalizerReturned) {
  base::log::Capture logs;
  rt::TestRuntime rt;
  Slots s(1, std::nullopt, true);
  rt.block_on(freed_slot(&s, &logs));
}

rt::Task<void> skipped_when_cancelled(Slots* s) {
  auto first = s->launch(1);
  auto a = s->launch(1);
  auto b = s->launch(1);
  co_await settle();
  std::string cancelled = a.at(0).handle;
  EXPECT_TRUE(co_await s->registry->cancel(cancelled));
  co_await settle();
  EXPECT_EQ(s->finalizer->calls_for(a[0].handle), 1u);
  EXPECT_EQ(s->registry->subagent_queue_len(), 2u) << "it stays queued until dispatch pops it";
  (void)first[0].end.send(core::ToolOutput::success("done"));
  co_await settle();
  EXPECT_TRUE(is(s->status(b[0].handle), JobStatus::Running{}));
  EXPECT_EQ(s->ledger->admitted.load(), 2);
  EXPECT_TRUE(s->registry->subagent_queue_is_empty());
  (void)b[0].end.send(core::ToolOutput::success("done"));
  co_await settle();
}

TEST(SubagentSlots, AQueuedSubagentCancelledBeforeItsTurnIsSkipped) {
  rt::TestRuntime rt;
  Slots s(1);
  rt.block_on(skipped_when_cancelled(&s));
}

rt::Task<void> reserved_cancel(Slots* s) {
  auto batch = s->registry->try_reserve_subagent_batch(s->requests(1));
  EXPECT_TRUE(batch.has_value());
  if (!batch) co_return;
  auto reservations = std::move(*batch).publish();
  EXPECT_TRUE(reservations && reservations->size() == 1);
  if (!reservations || reservations->empty()) co_return;
  std::string handle = (*reservations)[0].handle();
  EXPECT_TRUE(is(s->status(handle), JobStatus::Reserved{}));
  EXPECT_TRUE(co_await s->registry->cancel(handle));
  co_await settle();
  const auto calls = s->finalizer->calls();
  EXPECT_EQ(calls.size(), 1u);
  if (!calls.empty()) {
    EXPECT_EQ(calls[0].outcome, (core::SubagentOutcome{core::SubagentResultKind::cancelled, "cancelled"}));
    EXPECT_FALSE(calls[0].output.has_value());
  }
  EXPECT_FALSE(s->registry->entry(handle)->finalizing);
  EXPECT_TRUE(s->registry->finalization_latch(handle)->is_done());
  std::string again = handle;
  auto second = co_await s->registry->cancel(again);
  EXPECT_TRUE(!second && std::holds_alternative<CancelJobError::AlreadyTerminal>(second.error().v));
  reservations->clear();   // dropped unattached: a cancelled entry stays
  co_await settle();
  EXPECT_TRUE(s->registry->entry(handle).has_value());
  EXPECT_EQ(s->finalizer->calls_for(handle), 1u);
}

TEST(SubagentSlots, AReservedSubagentWithoutATaskIsFinalizedOnceWhenCancelled) {
  rt::TestRuntime rt;
  Slots s(std::nullopt);
  rt.block_on(reserved_cancel(&s));
}

// ---- exactly one finalization on every path ----

struct EndRow {
  std::string name;
  std::function<rt::Task<void>(Slots*, LaunchedSubagent*)> end;
};

rt::Task<void> end_one(Slots* s, const EndRow* row) {
  auto launched = s->launch(1);
  EXPECT_EQ(launched.size(), 1u);
  if (launched.empty()) co_return;
  co_await settle();
  co_await row->end(s, &launched[0]);
  co_await settle();
  std::string late = launched[0].handle;
  (void)co_await s->registry->cancel(late);   // a late cancel never finalizes again
  s->registry->abort_all();
  co_await settle();
  EXPECT_EQ(s->finalizer->calls_for(launched[0].handle), 1u);
  EXPECT_TRUE(s->registry->finalization_latch(launched[0].handle)->is_done());
}

TEST(SubagentSlots, EverySubagentIsFinalizedExactlyOnce) {
  const std::vector<EndRow> rows = {
      {"its task returns", [](Slots*, LaunchedSubagent* l) -> rt::Task<void> {
         (void)l->end.send(core::ToolOutput::success("ok"));
         co_return;
       }},
      {"its task panics", [](Slots*, LaunchedSubagent* l) -> rt::Task<void> {
         auto dropped = std::move(l->end);
         co_return;
       }},
      {"cancelled while running", [](Slots* s, LaunchedSubagent* l) -> rt::Task<void> {
         std::string h = l->handle;
         EXPECT_TRUE(co_await s->registry->cancel(h));
       }},
      {"aborted", [](Slots* s, LaunchedSubagent*) -> rt::Task<void> {
         s->registry->abort_all();
         co_return;
       }},
      {"cancelled while its result arrives", [](Slots* s, LaunchedSubagent* l) -> rt::Task<void> {
         (void)l->end.send(core::ToolOutput::success("ok"));
         std::string h = l->handle;
         (void)co_await s->registry->cancel(h);
       }},
  };
  for (const EndRow& row : rows) {
    SCOPED_TRACE(row.name);
    rt::TestRuntime rt;
    Slots s(std::nullopt);
    rt.block_on(end_one(&s, &row));
  }
}

// ---- how the watcher reads a sub-agent's end ----

struct ExitRow {
  std::string name;
  core::ToolOutput output;
  std::optional<std::string> report;
  JobStatus want_status;
  core::SubagentOutcome want_outcome;
};

rt::Task<void> exit_row(Slots* s, const ExitRow* row) {
  auto launched = s->launch(1);
  if (launched.empty()) co_return;
  if (row->report) s->registry->set_subagent_report_outcome(launched[0].handle, row->report);
  (void)launched[0].end.send(row->output);
  co_await settle();
  EXPECT_EQ(s->status(launched[0].handle), row->want_status);
  EXPECT_EQ(s->registry->get_output(launched[0].handle), row->output);
  const auto calls = s->finalizer->calls();
  EXPECT_EQ(calls.size(), 1u);
  if (!calls.empty()) {
    EXPECT_EQ(calls[0].outcome, row->want_outcome);
  }
}

TEST(SubagentSlots, TheWatcherClassifiesTheLastExitMarker) {
  using K = core::SubagentResultKind;
  core::ToolOutput two_markers = exited(K::failure, "first failed, then done", false);
  write_subagent_exit_marker(two_markers, K::success);
  const std::string long_text(5000, 'e');
  const std::vector<ExitRow> rows = {
      {"success", exited(K::success, "ok", false), std::nullopt, JobStatus{JobStatus::Completed{0, std::nullopt}},
       {K::success, std::nullopt}},
      {"cancelled, marked as an error", exited(K::cancelled, "stop", true), std::nullopt,
       JobStatus{JobStatus::Cancelled{}}, {K::cancelled, "subagent exited cancelled"}},
      {"salvaged", exited(K::salvaged, "odd", false), std::nullopt, JobStatus{JobStatus::Completed{0, std::nullopt}},
       {K::salvaged, "subagent exited with a salvaged nonconforming exit payload"}},
      {"no marker, an error", core::ToolOutput::error("it broke"), std::nullopt, JobStatus{JobStatus::Failed{"it broke"}},
       {K::failure, "it broke"}},
      {"no marker, no error", core::ToolOutput::success("fine"), std::nullopt,
       JobStatus{JobStatus::Completed{0, std::nullopt}}, {K::success, std::nullopt}},
      {"failure with a report", exited(K::failure, "yaml", true), "the report",
       JobStatus{JobStatus::Failed{"subagent reported failure"}}, {K::failure, "the report"}},
      {"failure without text", exited(K::unknown, " ", true), std::nullopt,
       JobStatus{JobStatus::Failed{"tool output marked error"}}, {K::unknown, "tool output marked error"}},
      {"failure text cut at 4096 bytes", exited(K::failure, long_text, true), std::nullopt,
       JobStatus{JobStatus::Failed{std::string(4096, 'e')}}, {K::failure, std::string(4096, 'e')}},
      {"the last marker wins", two_markers, std::nullopt, JobStatus{JobStatus::Completed{0, std::nullopt}},
       {K::success, std::nullopt}},
  };
  for (const ExitRow& row : rows) {
    SCOPED_TRACE(row.name);
    rt::TestRuntime rt;
    Slots s(std::nullopt);
    rt.block_on(exit_row(&s, &row));
  }
}

TEST(SubagentSlots, AnAlreadyTerminalEntryGivesItsStatusToTheFinalizer) {
  const std::vector<std::pair<std::optional<JobStatus>, FinalizerArgs>> rows = {
      {JobStatus{JobStatus::Completed{3, std::nullopt}}, {kExitSuccess, std::nullopt}},
      {JobStatus{JobStatus::Failed{"boom"}}, {kExitFailure, "boom"}},
      {JobStatus{JobStatus::Cancelled{}}, {kExitCancelled, "cancelled"}},
      {JobStatus{JobStatus::Unknown{"later"}}, {kExitCancelled, "cancelled"}},
      {std::nullopt, {kExitCancelled, "cancelled"}},
  };
  for (const auto& [status, want] : rows) EXPECT_EQ(already_terminal_finalizer_args(status), want);
}

// ---- admission and reservations ----

struct ReservationRow {
  std::string name;
  std::function<rt::Task<void>(Slots*, base::log::Capture*)> run;
};

TEST(SubagentReservations, EdgeRows) {
  const std::vector<ReservationRow> rows = {
      {"a batch exactly at the job limit is admitted, one more is refused",
       [](Slots* s, base::log::Capture* logs) -> rt::Task<void> {
         auto running = s->launch(1);
         auto at_limit = s->registry->try_reserve_subagent_batch(s->requests(2));
         EXPECT_TRUE(at_limit.has_value());
         const std::uint64_t revision = s->registry->jobs_revision();
         auto over = s->registry->try_reserve_subagent_batch(s->requests(1));
         EXPECT_TRUE(!over && over.error() == core::ToolError{core::ToolError::JobLimitReached{}});
         EXPECT_EQ(s->registry->pending_reservations(), 2u) << "a refusal changes nothing";
         EXPECT_EQ(s->registry->jobs_revision(), revision);
         const auto warned = logs->lines_with_message("subagent batch rejected: registry job limit reached");
         EXPECT_EQ(warned.size(), 1u);
         if (!warned.empty()) {
           for (const char* f : {"\"occupied\":1", "\"pending\":2", "\"requested\":1", "\"limit\":3",
                                 "\"reason\":\"job_limit_reached\"", "ostrawind_daemon::job_manager::admission"})
             EXPECT_NE(warned[0].find(f), std::string::npos) << f << " in " << warned[0];
         }
         (void)running.at(0).end.send(core::ToolOutput::success("ok"));
         co_await settle();
       }},
      {"pending reservations count, terminal jobs do not",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         auto done = s->launch(1);
         (void)done.at(0).end.send(core::ToolOutput::success("ok"));
         co_await settle();
         auto held = s->registry->try_reserve_subagent_batch(s->requests(2));
         EXPECT_TRUE(held.has_value());
         auto [gate, rx] = rt::oneshot::channel<core::BackgroundJobOutput>();
         core::BackgroundJobRequest shell;
         shell.task = [](rt::oneshot::Receiver<core::BackgroundJobOutput> r) -> rt::Task<core::BackgroundJobOutput> {
           auto got = co_await r.recv();
           co_return std::move(got.value());
         }(std::move(rx));
         EXPECT_TRUE(s->registry->register_background_job_request(std::move(shell)).has_value());
         auto over = s->registry->try_reserve_subagent_batch(s->requests(1));
         EXPECT_FALSE(over.has_value()) << "1 running shell job + 2 pending + 1 is over 3";
         (void)gate.send(core::BackgroundJobOutput{core::ToolOutput::success("ok"), std::nullopt});
         co_await settle();
       }},
      {"an empty batch is invalid, a batch during quiescence unavailable",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         SubagentQuiescenceGuard guard = s->registry->begin_quiescence();
         auto empty = s->registry->try_reserve_subagent_batch({});
         EXPECT_TRUE(!empty && empty.error() == core::ToolError{core::ToolError::InvalidInput{}});
         auto shut = s->registry->try_reserve_subagent_batch(s->requests(1));
         EXPECT_TRUE(!shut && shut.error() == core::ToolError{core::ToolError::Unavailable{
                                                  "context clear in progress, retry shortly"}});
         co_return;
       }},
      {"an unpublished batch dropped leaves the table and the pending count as they were",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         const std::size_t jobs_before = s->registry->snapshots().size();
         {
           auto batch = s->registry->try_reserve_subagent_batch(s->requests(3));
           EXPECT_EQ(s->registry->pending_reservations(), 3u);
           EXPECT_TRUE(batch && batch->handles().size() == 3);
         }
         EXPECT_EQ(s->registry->pending_reservations(), 0u);
         EXPECT_EQ(s->registry->snapshots().size(), jobs_before);
         auto reused = s->registry->try_reserve_subagent_batch(s->requests(3));
         EXPECT_TRUE(reused.has_value()) << "the released slots and handles are free again";
         co_return;
       }},
      {"attach twice: the second task is aborted",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         auto batch = s->registry->try_reserve_subagent_batch(s->requests(1));
         auto reservations = std::move(*batch).publish();
         JobReservation& r = reservations->at(0);
         auto [tx, rx] = rt::oneshot::channel<core::ToolOutput>();
         auto [tx2, rx2] = rt::oneshot::channel<core::ToolOutput>();
         EXPECT_TRUE(r.attach(rt::spawn(testing::test_subagent(s->registry, r.handle(), std::move(rx), s->ledger))));
         auto second = rt::spawn(testing::test_subagent(s->registry, r.handle(), std::move(rx2), s->ledger));
         auto probe = second.abort_handle();
         EXPECT_FALSE(r.attach(std::move(second)));
         co_await settle();
         EXPECT_TRUE(probe.is_finished());
         EXPECT_TRUE(is(s->status(r.handle()), JobStatus::Running{}));
         (void)tx.send(core::ToolOutput::success("ok"));
         co_await settle();
         EXPECT_EQ(s->finalizer->calls_for(r.handle()), 1u);
       }},
      {"attach after a cancel: the task is aborted",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         auto batch = s->registry->try_reserve_subagent_batch(s->requests(1));
         auto reservations = std::move(*batch).publish();
         JobReservation& r = reservations->at(0);
         std::string h = r.handle();
         EXPECT_TRUE(co_await s->registry->cancel(h));
         auto [tx, rx] = rt::oneshot::channel<core::ToolOutput>();
         auto task = rt::spawn(testing::test_subagent(s->registry, r.handle(), std::move(rx), s->ledger));
         auto probe = task.abort_handle();
         EXPECT_FALSE(r.attach(std::move(task)));
         co_await settle();
         EXPECT_TRUE(probe.is_finished());
         EXPECT_EQ(s->finalizer->calls_for(h), 1u) << "the reserved finalization only";
       }},
      {"an unattached reservation dropped admits a queued one",
       [](Slots* s, base::log::Capture*) -> rt::Task<void> {
         std::optional<std::vector<JobReservation>> held;
         {
           auto batch = s->registry->try_reserve_subagent_batch(s->requests(2));
           auto published = std::move(*batch).publish();
           held = std::move(*published);
         }
         auto waiting = s->launch(1);
         EXPECT_TRUE(waiting.at(0).queued);
         co_await settle();
         const std::string dropped = held->at(0).handle();
         { JobReservation gone = std::move(held->at(0)); }
         co_await settle();
         EXPECT_FALSE(s->registry->entry(dropped).has_value()) << "the entry is removed";
         EXPECT_TRUE(is(s->status(waiting[0].handle), JobStatus::Running{}));
         EXPECT_EQ(s->ledger->admitted.load(), 1) << "announced at once: no finalizer to wait for";
         EXPECT_EQ(s->job_updated(waiting[0].handle), 1u);
         held.reset();
         (void)waiting[0].end.send(core::ToolOutput::success("ok"));
         co_await settle();
       }},
  };
  for (const ReservationRow& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs;
    rt::TestRuntime rt;
    Slots s(2, 3);
    rt.block_on(row.run(&s, &logs));
  }
}

rt::Task<void> queued_batches(Slots* s, bool limited) {
  auto running = s->launch(1);
  co_await settle();
  if (!limited) {
    // A queue that is not empty holds new batches behind it even without a limit.
    s->registry->enqueue_subagent("ghost");
  }
  auto batch = s->launch(2);
  EXPECT_EQ(batch.size(), 2u);
  for (const auto& b : batch) EXPECT_TRUE(b.queued) << b.handle;
  const auto records = s->registry->take_pending_admission_records();
  EXPECT_EQ(records.size(), 2u);
  if (records.size() == 2 && limited) {
    EXPECT_EQ(records[0].job_id, batch[0].handle);
    EXPECT_EQ(records[0].queue_depth_after, 1u);
    EXPECT_EQ(records[1].queue_depth_after, 2u);
    EXPECT_FALSE(records[0].queued_wait_ms.has_value());
  }
  s->registry->abort_all();
  co_await settle();
}

rt::Task<void> oversized_batch(Slots* s) {
  auto batch = s->launch(3);
  EXPECT_EQ(batch.size(), 3u);
  if (batch.size() != 3) co_return;
  co_await settle();
  EXPECT_EQ(s->registry->take_pending_admission_records().size(), 3u) << "published queued, as a whole";
  EXPECT_TRUE(is(s->status(batch[0].handle), JobStatus::Running{}));
  EXPECT_TRUE(is(s->status(batch[1].handle), JobStatus::Running{}));
  EXPECT_TRUE(is(s->status(batch[2].handle), JobStatus::Queued{}));
  EXPECT_EQ(s->ledger->admitted.load(), 2) << "nothing was running to free a slot later";
  for (auto& b : batch) (void)b.end.send(core::ToolOutput::success("ok"));
  co_await settle();
  EXPECT_EQ(s->ledger->admitted.load(), 3);
}

TEST(SubagentReservations, ABatchOverTheLimitWithNothingRunningStartsWhatFits) {
  rt::TestRuntime rt;
  Slots s(2);
  rt.block_on(oversized_batch(&s));
}

TEST(SubagentReservations, ABatchThatDoesNotFitQueuesWhole) {
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "limit 2, one running" : "no limit, a queue");
    rt::TestRuntime rt;
    Slots s(limited ? std::optional<std::size_t>(2) : std::nullopt);
    rt.block_on(queued_batches(&s, limited));
  }
}

// ---- announcements ----

TEST(SubagentSlots, AdmissionPokesNeverBlock) {
  struct Row {
    std::string name;
    bool full;
    bool closed;
    bool on_runtime;
    std::size_t delivered;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {"room", false, false, true, 1, ""},
      {"full, delivered later by a task", true, false, true, 1, ""},
      {"full, no runtime", true, false, false, 0,
       "admission poke retained but no runtime hosts the delivery task; clients refetch on the next signal"},
      {"closed", false, true, true, 0, "admission poke could not be delivered; clients refetch on the next signal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs;
    auto [tx, rx] = rt::mpsc::channel<core::DaemonEvent>(1);
    if (row.full) (void)tx.try_send(core::DaemonEvent(core::DaemonEvent::JobUpdated{"filler", std::nullopt}));
    std::optional<rt::mpsc::Receiver<core::DaemonEvent>> receiver(std::move(rx));
    if (row.closed) receiver.reset();
    AdmissionRecord record{"explore:ada", "explore:ada", 0, 0};
    rt::TestRuntime rt;
    if (row.on_runtime) {
      rt.block_on([](EventSender events, AdmissionRecord r) -> rt::Task<void> {
        send_admission_pokes(events, {r});
        co_return;
      }(tx, record));
    } else {
      send_admission_pokes(tx, {record});
    }
    std::size_t delivered = 0;
    if (receiver) {
      rt.block_on([](rt::mpsc::Receiver<core::DaemonEvent>* r, std::size_t* n) -> rt::Task<void> {
        for (int i = 0; i < 20; ++i) {
          while (auto e = r->try_recv()) {
            if (const auto* u = e->get_if<core::DaemonEvent::JobUpdated>()) *n += u->job_id == "explore:ada" ? 1 : 0;
          }
          co_await rt::yield_now();
        }
      }(&*receiver, &delivered));
    }
    EXPECT_EQ(delivered, row.delivered);
    if (!row.debug.empty()) {
      EXPECT_EQ(logs.lines_with_message(row.debug).size(), 1u);
    }
  }
}

rt::Task<void> after_shutdown(Slots* s) {
  auto first = s->launch(1);
  auto queued = s->launch(1);
  co_await settle();
  s->registry->shutdown();
  (void)first.at(0).end.send(core::ToolOutput::success("ok"));
  co_await settle();
  EXPECT_EQ(s->ledger->admitted.load(), 2) << "admission goes on";
  EXPECT_EQ(s->job_updated(queued.at(0).handle), 0u);
  (void)queued[0].end.send(core::ToolOutput::success("ok"));
  co_await settle();
}

TEST(SubagentSlots, AfterShutdownAdmissionsHappenWithoutEvents) {
  rt::TestRuntime rt;
  Slots s(1);
  rt.block_on(after_shutdown(&s));
}

// ---- the two release orders ----

rt::Task<void> release_orders(Slots* s, std::vector<std::pair<std::string, bool>>* seen) {
  s->registry->set_latch_probe_for_testing([s, seen](const std::string& h) {
    seen->emplace_back(h, s->registry->entry(h)->finalizing);
  });
  auto inline_path = s->launch(1);
  (void)inline_path.at(0).end.send(core::ToolOutput::success("ok"));
  co_await settle();
  auto batch = s->registry->try_reserve_subagent_batch(s->requests(1));
  auto reservations = std::move(*batch).publish();
  std::string reserved = reservations->at(0).handle();
  EXPECT_TRUE(co_await s->registry->cancel(reserved));
  co_await settle();
  EXPECT_EQ(*seen, (std::vector<std::pair<std::string, bool>>{{inline_path[0].handle, true}, {reserved, false}}));
}

TEST(SubagentSlots, TheWatcherReleasesTheLatchFirstTheSpawnedPathClearsFinalizingFirst) {
  rt::TestRuntime rt;
  Slots s(std::nullopt);
  std::vector<std::pair<std::string, bool>> seen;
  rt.block_on(release_orders(&s, &seen));
}

// ---- retained visibility ----

class FixedLedger final : public ProgressLedgerReader {
 public:
  ProgressTexts render_copy() const override { return {"Phase: testing\n", "Phase: testing\n"}; }
};

rt::Task<void> visibility(Slots* s, base::log::Capture* logs) {
  JobEntry shell;
  shell.kind = core::KnownJobKind::Shell;
  shell.status = JobStatus{JobStatus::Running{}};
  shell.subagent_activity = "kept";
  s->registry->insert_entry_for_testing("job_0", shell);
  co_await s->registry->retain_subagent_visibility("job_0");
  EXPECT_EQ(s->registry->entry("job_0")->subagent_activity, "kept") << "only sub-agents";

  auto conversation = std::make_shared<LiveConversation>();
  conversation->with([](history::HistoryLog& m) {
    m.push_back(core::Message{core::Message::User{"look around", core::PromptId::new_v7(), core::MessageUserKind::human,
                                                  base::now_utc()}});
  });
  SubagentJobRequest live = subagent_request("explore", s->finalizer);
  live.progress_ledger = std::make_shared<FixedLedger>();
  live.live_conversation = conversation;
  std::vector<SubagentJobRequest> requests;
  requests.push_back(std::move(live));
  requests.push_back(subagent_request("explore", s->finalizer));
  auto launched = launch_batch(s->registry, std::move(requests), s->ledger);
  EXPECT_EQ(launched.size(), 2u);
  if (launched.size() != 2) co_return;
  // The second has no live conversation and no history file.
  const JobEntry before = *s->registry->entry(launched[1].handle);
  const std::uint64_t revision = s->registry->jobs_revision();
  co_await s->registry->retain_subagent_visibility(launched[0].handle);
  co_await s->registry->retain_subagent_visibility(launched[1].handle);
  const JobEntry kept = *s->registry->entry(launched[0].handle);
  EXPECT_EQ(kept.subagent_progress, "Phase: testing\n");
  EXPECT_EQ(kept.subagent_progress_header, "Phase: testing\n");
  EXPECT_TRUE(kept.subagent_activity && kept.subagent_activity->find("look around") != std::string::npos)
      << kept.subagent_activity.value_or("<none>");
  const JobEntry missing = *s->registry->entry(launched[1].handle);
  EXPECT_FALSE(missing.subagent_activity.has_value());
  EXPECT_EQ(missing.updated_at, before.updated_at);
  EXPECT_EQ(s->registry->jobs_revision(), revision);
  const auto warned = logs->lines_with_message("failed to load subagent history for activity summary; retaining empty activity");
  EXPECT_EQ(warned.size(), 1u);
  if (!warned.empty()) {
    EXPECT_NE(warned[0].find("subagent-" + sanitize_path_component(launched[1].handle) + ".jsonl"), std::string::npos)
        << warned[0];
  }
  s->registry->abort_all();
  co_await settle();
}

TEST(SubagentSlots, AFinishedSubagentKeepsItsProgressAndActivity) {
  base::log::Capture logs;
  rt::Runtime rt({.worker_threads = 1});   // the history load runs on the blocking pool
  Slots s(std::nullopt);
  rt.block_on(visibility(&s, &logs));
}

// ---- quiescence ----

rt::Task<void> quiescence_without_subagents(Slots* s) {
  auto guard = co_await s->registry->wait_for_jobs_until(10s);
  EXPECT_TRUE(guard.has_value());
  EXPECT_TRUE(s->registry->quiescence_flag()->load());
  auto refused = s->registry->try_reserve_subagent_batch(s->requests(1));
  EXPECT_TRUE(!refused && refused.error() == core::ToolError{core::ToolError::Unavailable{
                                                "context clear in progress, retry shortly"}});
  guard.reset();
  EXPECT_FALSE(s->registry->quiescence_flag()->load());
  EXPECT_TRUE(s->registry->try_reserve_subagent_batch(s->requests(1)).has_value());
}

rt::Task<void> quiescence_with_a_stuck_finalizer(Slots* s, rt::ManualClock* clock) {
  auto launched = s->launch(1);
  co_await settle();
  const rt::Instant start = clock->now();
  auto guard = co_await s->registry->wait_for_jobs_until(10s);
  EXPECT_FALSE(guard.has_value());
  EXPECT_GE(clock->now() - start, 10s);
  EXPECT_FALSE(s->registry->quiescence_flag()->load());
  EXPECT_TRUE(is(s->status(launched.at(0).handle), JobStatus::Cancelled{}));
  EXPECT_TRUE(s->registry->entry(launched[0].handle)->finalizing) << "the finalizer never returned";
  EXPECT_EQ(s->finalizer->calls_for(launched[0].handle), 1u);
}

TEST(SubagentQuiescence, WithoutSubagentsAGuardComesAtOnce) {
  rt::TestRuntime rt;
  Slots s(std::nullopt);
  rt.block_on(quiescence_without_subagents(&s));
}

TEST(SubagentQuiescence, AFinalizerThatNeverReturnsRunsOutTheTimeOut) {
  rt::TestRuntime rt;
  Slots s(std::nullopt, std::nullopt, true);
  rt.block_on(quiescence_with_a_stuck_finalizer(&s, &rt.clock()));
}

// ---- many threads at once ----

rt::Task<void> churn(Slots* s, int rounds, std::atomic<int>* launched_total) {
  for (int i = 0; i < rounds; ++i) {
    auto batch = s->launch(1 + static_cast<std::size_t>(i % 3));
    *launched_total += static_cast<int>(batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if ((i + k) % 3 == 0) {
        s->ledger->cancelling(batch[k].handle);
        std::string h = batch[k].handle;
        (void)co_await s->registry->cancel(h);
      } else {
        (void)batch[k].end.send(core::ToolOutput::success("ok"));
      }
    }
    co_await rt::yield_now();
  }
}

TEST(SubagentSlots, ConcurrentCompletionsCancellationsAndBatchesKeepTheLimit) {
  Slots s(2, 10'000, false, 1 << 20);   // nobody reads the events here
  std::atomic<int> launched{0};
  {
    rt::Runtime rt({.worker_threads = 4});
    rt.block_on([](Slots* s, std::atomic<int>* launched) -> rt::Task<void> {
      std::vector<rt::JoinHandle<void>> workers;
      for (int w = 0; w < 4; ++w) workers.push_back(rt::spawn(churn(s, 40, launched)));
      for (auto& w : workers) (void)co_await w.join();
      for (int i = 0; i < 2000 && s->registry->has_running_subagents(); ++i) co_await rt::sleep(5ms);
    }(&s, &launched));
  }
  EXPECT_GT(launched.load(), 0);
  EXPECT_LE(s.ledger->most_at_once(), 2u);
  EXPECT_FALSE(s.registry->has_running_subagents()) << "no queued sub-agent was lost";
  EXPECT_TRUE(s.registry->subagent_queue_is_empty());
  std::size_t subagents = 0;
  for (const auto& snapshot : s.registry->snapshots()) {
    if (snapshot.kind != core::JobKind(core::KnownJobKind::Subagent)) continue;
    ++subagents;
    EXPECT_TRUE(snapshot.status.is_terminal()) << snapshot.handle;
    EXPECT_TRUE(s.registry->finalization_latch(snapshot.handle)->is_done()) << snapshot.handle;
    EXPECT_EQ(s.finalizer->calls_for(snapshot.handle), 1u) << snapshot.handle;
  }
  EXPECT_EQ(subagents, static_cast<std::size_t>(launched.load()));
}

}  // namespace
}  // namespace ow::daemon::jobs::subagent_slots_test
