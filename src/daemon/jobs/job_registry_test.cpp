#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_labels.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/sync/inert_sync_authority.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::jobs::job_registry_test {
namespace {

using core::JobStatus;

// ---- labels and limits ----

TEST(JobLabels, SlugifyKeepsTwoWordsOfLowerCaseLettersAndDigits) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"npm run test", "npm-run"},
      {"Build & Deploy", "build"},
      {"   \n\t", "task"},
      {"x", "task"},
      {"!!!", "task"},
      {"Ünïcode Wörds", "n-code-w-rds"},
      {"abcdefghijklmnopqrstuvwxyz0123 second", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw- tail", "abcdefghijklmnopqrstuvw"},   // cut at 24, trailing hyphen lost
      {"\xE2\x84\xAA" "elvin", "kelvin"},                               // the Kelvin sign lower-cases to k
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(slugify(in), want) << in;
}

TEST(JobLabels, CallerLabelsAreTrimmedAndCheckedWhole) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"  build-2  ", "build-2"}, {"---", std::nullopt}, {"Build", std::nullopt}, {"", std::nullopt},
      {std::string(32, 'a'), std::string(32, 'a')}, {std::string(33, 'a'), std::nullopt}, {"a_b", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(normalize_job_label(in), want) << in;
}

TEST(JobLabels, TheJobLimitIsAPositiveDecimalOrSixtyFour) {
  const std::vector<std::pair<std::optional<std::string_view>, std::size_t>> rows = {
      {std::nullopt, 64}, {"abc", 64}, {"0", 64}, {"-3", 64}, {"+5", 5}, {"7", 7}};
  for (const auto& [in, want] : rows) EXPECT_EQ(parse_max_jobs(in), want) << in.value_or("<unset>");
}

// ---- the registry ----

struct Fixture {
  base::TempDir tmp;
  rt::mpsc::Sender<core::DaemonEvent> events;
  rt::mpsc::Receiver<core::DaemonEvent> events_rx;
  std::shared_ptr<JobRegistry> registry;

  explicit Fixture(std::optional<std::size_t> limit = std::nullopt) : Fixture(rt::mpsc::channel<core::DaemonEvent>(64), limit) {}

  // A finished job's notification is written on the blocking pool, which the test's task does
  // not wait for: let it end before its directory goes, and before the process exits under it
  // (a write left running at exit met the record layer's tables already destroyed).
  ~Fixture() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rt::blocking_pool_metrics().in_flight > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<core::DaemonEvent> drain_events() {
    std::vector<core::DaemonEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

 private:
  Fixture(std::pair<rt::mpsc::Sender<core::DaemonEvent>, rt::mpsc::Receiver<core::DaemonEvent>> ch,
          std::optional<std::size_t> limit)
      : events(std::move(ch.first)), events_rx(std::move(ch.second)) {
    registry = JobRegistry::new_with_max_concurrent_subagents(
        {events, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt, limit});
  }
};

using Gate = rt::oneshot::Sender<core::BackgroundJobOutput>;

// The job's task: ends with what the gate sends; a dropped gate makes it throw (a panic).
rt::Task<core::BackgroundJobOutput> gated(rt::oneshot::Receiver<core::BackgroundJobOutput> rx, std::shared_ptr<int> alive) {
  auto got = co_await rx.recv();
  (void)alive;
  co_return std::move(got.value());
}

core::BackgroundJobRequest request(rt::oneshot::Receiver<core::BackgroundJobOutput> rx, bool tool_flow = false,
                                   std::shared_ptr<int> alive = std::make_shared<int>(0)) {
  core::BackgroundJobRequest r;
  r.task = gated(std::move(rx), std::move(alive));
  r.is_tool_flow = tool_flow;
  return r;
}

core::BackgroundJobOutput finished(bool is_error, std::optional<std::uint64_t> timed_out = std::nullopt) {
  core::BackgroundJobOutput out{is_error ? core::ToolOutput::error("bad") : core::ToolOutput::success("ok"), timed_out};
  return out;
}

// Lets spawned watchers run to their end on the current-thread runtime.
rt::Task<void> settle() {
  for (int i = 0; i < 20; ++i) co_await rt::yield_now();
}

rt::Task<void> handles_limits_and_abort(Fixture* f, base::log::Capture* logs) {
  auto [g0, r0] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto [g1, r1] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto [g2, r2] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto first = f->registry->register_background_job_request(request(std::move(r0)));
  EXPECT_EQ(first.value_or("?"), "job_0");
  auto labelled_request = request(std::move(r1), true);
  labelled_request.label = "build";
  auto labelled = f->registry->register_background_job_request(std::move(labelled_request));
  EXPECT_TRUE(labelled && labelled->starts_with("tool_flow:build-") && labelled->size() == 20) << labelled.value_or("");
  EXPECT_EQ(f->registry->job_kind(labelled.value_or("")), core::KnownJobKind::ToolFlow);

  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto refused = f->registry->register_background_job_request(request(std::move(r2), false, std::move(alive)));
  EXPECT_TRUE(!refused && refused.error() == core::ToolError{core::ToolError::JobLimitReached{}});
  co_await settle();
  EXPECT_TRUE(watch.expired()) << "the refused call's task is aborted";
  const auto warned = logs->lines_with_message("subagent rejected: registry job limit reached");
  EXPECT_EQ(warned.size(), 1u);
  if (!warned.empty()) {
    for (const char* field : {"\"occupied\":2", "\"pending\":0", "\"limit\":2", "\"reason\":\"job_limit_reached\""})
      EXPECT_NE(warned[0].find(field), std::string::npos) << field << " in " << warned[0];
  }

  (void)g0.send(finished(false));
  co_await settle();
  auto [g3, r3] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto next = f->registry->register_background_job_request(request(std::move(r3)));
  EXPECT_EQ(next.value_or("?"), "job_1") << "terminal jobs leave the limit";
  f->registry->abort_all();
  co_await settle();
}

TEST(JobRegistry, HandlesLimitAndTheRefusedTask) {
  base::log::Capture logs;
  rt::TestRuntime rt;
  Fixture f(2);
  rt.block_on(handles_limits_and_abort(&f, &logs));
  EXPECT_EQ(logs.lines_with_message("subagent admission limit unbounded").size(), 1u);
}

struct WatchRow {
  std::string name;
  bool tool_flow;
  std::optional<core::BackgroundJobOutput> end;   // absent: the task panics
  bool cancel_first;
  JobStatus want;
  std::optional<std::int32_t> completed_exit;     // the job_completed event, when one is sent
};

rt::Task<void> run_watch_row(Fixture* f, const WatchRow* row) {
  auto [gate, rx] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto handle = f->registry->register_background_job_request(request(std::move(rx), row->tool_flow));
  EXPECT_TRUE(handle.has_value());
  if (!handle) co_return;
  if (row->cancel_first) {
    std::string h = *handle;
    EXPECT_TRUE(co_await f->registry->cancel(h));
  }
  if (row->end) {
    (void)gate.send(*row->end);
  } else {
    Gate dropped = std::move(gate);  // the task's recv fails and it throws
  }
  co_await settle();
  EXPECT_EQ(f->registry->entry(*handle)->status, row->want);
  std::optional<std::int32_t> exit;
  for (const auto& e : f->drain_events()) {
    if (const auto* c = e.get_if<core::DaemonEvent::JobCompleted>()) exit = c->exit_code;
  }
  EXPECT_EQ(exit, row->completed_exit);
}

TEST(JobRegistry, TheWatcherRecordsHowTheTaskEnded) {
  const std::vector<WatchRow> rows = {
      {"shell timed out", false, finished(false, 30), false, JobStatus{JobStatus::Completed{0, 30}}, 0},
      {"tool flow timed out", true, finished(false, 30), false, JobStatus{JobStatus::Completed{0, std::nullopt}}, 0},
      {"error output", false, finished(true), false, JobStatus{JobStatus::Completed{1, std::nullopt}}, 1},
      {"panic", false, std::nullopt, false, JobStatus{JobStatus::Failed{"panicked"}}, -1},
      {"cancelled first", false, finished(false), true, JobStatus{JobStatus::Cancelled{}}, std::nullopt},
      {"cancelled, then panics", false, std::nullopt, true, JobStatus{JobStatus::Cancelled{}}, std::nullopt},
  };
  for (const WatchRow& row : rows) {
    SCOPED_TRACE(row.name);
    rt::TestRuntime rt;
    Fixture f;
    rt.block_on(run_watch_row(&f, &row));
  }
}

rt::Task<void> without_an_event_sender(Fixture* f) {
  f->registry->shutdown();
  EXPECT_FALSE(f->registry->events_tx_clone().has_value());
  auto [gate, rx] = rt::oneshot::channel<core::BackgroundJobOutput>();
  auto handle = f->registry->register_background_job_request(request(std::move(rx)));
  EXPECT_TRUE(handle.has_value()) << "registration still works after shutdown";
  (void)gate.send(finished(false));
  co_await settle();
  EXPECT_EQ(f->registry->entry(handle.value_or(""))->status, (JobStatus{JobStatus::Completed{0, std::nullopt}}));
  EXPECT_TRUE(f->drain_events().empty());
}

TEST(JobRegistry, AfterShutdownJobsStillEndButNoEventsAreSent) {
  rt::TestRuntime rt;
  Fixture f;
  rt.block_on(without_an_event_sender(&f));
}

JobEntry entry_of(core::KnownJobKind kind, JobStatus status) {
  JobEntry e;
  e.kind = kind;
  e.status = std::move(status);
  e.tool_name = "shell";
  return e;
}

TEST(JobRegistry, StatusChangesStopAtTheFirstTerminalStatus) {
  Fixture f;
  auto& r = *f.registry;
  r.insert_entry_for_testing("c", entry_of(core::KnownJobKind::Shell, JobStatus{JobStatus::Cancelled{}}));
  const JobEntry before = *r.entry("c");
  EXPECT_FALSE(r.set_status_and_output("c", JobStatus{JobStatus::Completed{0, {}}}, core::ToolOutput::success("late")));
  EXPECT_EQ(r.entry("c")->status, before.status);
  EXPECT_EQ(r.entry("c")->output, before.output);
  EXPECT_EQ(r.entry("c")->updated_at, before.updated_at);

  r.insert_entry_for_testing("r", entry_of(core::KnownJobKind::Shell, JobStatus{JobStatus::Running{}}));
  const std::uint64_t revision = r.jobs_revision();
  EXPECT_TRUE(r.set_status_and_output("r", JobStatus{JobStatus::Running{}}, core::ToolOutput::success("partial")));
  EXPECT_EQ(r.get_output("r"), core::ToolOutput::success("partial"));
  EXPECT_FALSE(r.entry("r")->ended_at.has_value());
  EXPECT_EQ(r.jobs_revision(), revision + 1);
  EXPECT_FALSE(r.set_terminal_and_finalizing("missing", JobStatus{JobStatus::Failed{"x"}}, std::nullopt));
  EXPECT_TRUE(r.set_terminal_and_finalizing("r", JobStatus{JobStatus::Failed{"x"}}, std::nullopt));
  EXPECT_TRUE(r.entry("r")->finalizing);
  EXPECT_TRUE(r.entry("r")->ended_at.has_value());
}

rt::Task<void> manager_queries(Fixture* f) {
  auto& r = *f->registry;
  r.insert_entry_for_testing("svc", entry_of(core::KnownJobKind::Service, JobStatus{JobStatus::Running{}}));
  r.insert_entry_for_testing("flow", entry_of(core::KnownJobKind::ToolFlow, JobStatus{JobStatus::Running{}}));
  EXPECT_FALSE(co_await r.has_live_terminating_jobs()) << "services and tool flows never count";
  JobEntry sub = entry_of(core::KnownJobKind::Subagent, JobStatus{JobStatus::Cancelled{}});
  sub.finalizing = true;
  r.insert_entry_for_testing("sub:ada", sub);
  EXPECT_TRUE(co_await r.has_live_terminating_jobs()) << "a cancelled sub-agent still finalizing counts";
  std::string shell = "shell";
  std::string prefix = "she";
  EXPECT_TRUE(co_await r.has_running_jobs_for_tool(shell));
  EXPECT_FALSE(co_await r.has_running_jobs_for_tool(prefix));

  r.insert_entry_for_testing("done", entry_of(core::KnownJobKind::Subagent, JobStatus{JobStatus::Completed{0, {}}}));
  JobEntry live = entry_of(core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}});
  live.subagent_inbox = std::make_shared<rt::Locked<std::deque<std::string>>>();
  r.insert_entry_for_testing("live", live);
  r.insert_entry_for_testing("mute", entry_of(core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}));
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"nope", "no job found with id 'nope'"},
      {"flow", "job 'flow' is not a subagent"},
      {"mute", "subagent 'mute' has no message inbox"},
      {"done",
       "subagent 'done' is no longer running (status: completed) For terminal subagents, use job_result with this job "
       "ID to read retained output, if available. Calling job_result does not reopen the subagent."},
  };
  for (const auto& [handle, text] : refusals) {
    std::string hi = "hi";
    auto sent = co_await r.send_message_to_subagent(handle, hi);
    EXPECT_EQ(sent ? std::string("<sent>") : sent.error(), text);
  }
  std::string live_handle = "live";
  std::string first = "first";
  std::string second = "second";
  EXPECT_TRUE(co_await r.send_message_to_subagent(live_handle, first));
  EXPECT_TRUE(co_await r.send_message_to_subagent(live_handle, second));
  EXPECT_EQ(live.subagent_inbox->get(), (std::deque<std::string>{"first", "second"}));

  std::string flow = "flow";
  std::string done = "done";
  const JobStatus running{JobStatus::Running{}};
  const JobStatus completed{JobStatus::Completed{0, {}}};
  co_await r.mark_terminal_delivered(flow, running);
  EXPECT_FALSE(r.entry("flow")->terminal_delivered) << "a live status is not a delivery";
  co_await r.mark_terminal_delivered(done, completed);
  EXPECT_TRUE(r.entry("done")->terminal_delivered);

  r.set_subagent_report_outcome("done", std::string("all good"));
  r.set_subagent_report_outcome("sub:ada", std::nullopt);
  EXPECT_EQ(r.validated_subagent_report("done"), "all good");
  EXPECT_EQ(r.validated_subagent_report("sub:ada"), std::nullopt) << "reported without text";
  EXPECT_EQ(r.validated_subagent_report("live"), std::nullopt) << "not reported";

  std::string nope = "nope";
  auto cancel_unknown = co_await r.cancel(nope);
  EXPECT_TRUE(!cancel_unknown && std::holds_alternative<CancelJobError::UnknownHandle>(cancel_unknown.error().v));
  auto cancel_done = co_await r.cancel(done);
  EXPECT_TRUE(!cancel_done && std::holds_alternative<CancelJobError::AlreadyTerminal>(cancel_done.error().v));
  EXPECT_FALSE(co_await r.cancel_job(done));

  const auto all = co_await r.list_job_snapshots();
  EXPECT_EQ(all.size(), 6u);
  auto flow_snapshot = co_await r.job_snapshot(flow);
  EXPECT_EQ(flow_snapshot.value_or(core::JobSnapshot{}).kind, core::JobKind(core::KnownJobKind::ToolFlow));
  EXPECT_FALSE((co_await r.job_snapshot(nope)).has_value());
}

TEST(JobRegistry, JobManagerQueriesAndRefusals) {
  rt::TestRuntime rt;
  Fixture f;
  rt.block_on(manager_queries(&f));
}

struct PageRow {
  std::string name;
  std::uint64_t offset;
  std::uint64_t limit;
  std::uint64_t want_offset;
  std::uint64_t want_limit;
  std::string want_content;
};

rt::Task<void> pages(Fixture* f, std::vector<PageRow> rows, std::string big) {
  auto& r = *f->registry;
  std::filesystem::create_directories(r.output_dir());
  std::ofstream(output_file_path(r.output_dir(), "job_7", core::JobOutputChannel::Stdout)) << "h\xC3\xA9llo";
  std::ofstream(output_file_path(r.output_dir(), "big", core::JobOutputChannel::Stderr)) << big;
  JobEntry with_stem = entry_of(core::KnownJobKind::Shell, JobStatus{JobStatus::Running{}});
  with_stem.output_stem = "job_7";
  r.insert_entry_for_testing("job_7", with_stem);
  with_stem.output_stem = "big";
  r.insert_entry_for_testing("big", with_stem);
  r.insert_entry_for_testing("nostem", entry_of(core::KnownJobKind::Shell, JobStatus{JobStatus::Running{}}));

  for (const PageRow& row : rows) {
    std::string job_7 = "job_7";
    auto page = co_await r.job_output_page(job_7, core::JobOutputChannel::Stdout, row.offset, row.limit);
    EXPECT_TRUE(page.has_value()) << row.name;
    if (!page) continue;
    EXPECT_EQ(page->offset, row.want_offset) << row.name;
    EXPECT_EQ(page->limit, row.want_limit) << row.name;
    EXPECT_EQ(page->total, 6u) << row.name;
    EXPECT_EQ(page->content, row.want_content) << row.name;
  }
  std::string big_handle = "big";
  std::string nostem = "nostem";
  std::string job_7 = "job_7";
  std::string nope = "nope";
  auto capped = co_await r.job_output_page(big_handle, core::JobOutputChannel::Stderr, 0, 1'000'000);
  EXPECT_TRUE(capped && capped->limit == 262144 && capped->content.size() == 262144);
  EXPECT_FALSE((co_await r.job_output_page(nostem, core::JobOutputChannel::Stdout, 0, 10)).has_value());
  EXPECT_FALSE((co_await r.job_output_page(job_7, core::JobOutputChannel::Stderr, 0, 10)).has_value())
      << "a missing file is absent";
  EXPECT_FALSE((co_await r.job_output_page(nope, core::JobOutputChannel::Stdout, 0, 10)).has_value());
}

TEST(JobRegistry, OutputPagesReadRealFilesWithinBounds) {
  const std::vector<PageRow> rows = {
      {"whole", 0, 100, 0, 100, "h\xC3\xA9llo"},
      {"offset past the end", 50, 10, 6, 10, ""},
      {"limit 0", 0, 0, 0, 0, ""},
      {"cut inside a character", 0, 2, 0, 2, "h\xEF\xBF\xBD"},
      {"starting inside a character", 2, 2, 2, 2, "\xEF\xBF\xBDl"},
  };
  rt::TestRuntime rt;
  Fixture f;
  rt.block_on(pages(&f, rows, std::string(300000, 'x')));
  EXPECT_EQ(output_file_path("/o", "job_7", core::JobOutputChannel::Stderr), std::filesystem::path("/o/job_7.stderr"));
}

// ---- the registrar ----

struct RegistrarRow {
  std::string name;
  std::optional<std::string> subagent;
  bool authority_stopped;
  std::string want_cursor;   // the stand-in's cursor counts appended records
  std::size_t warnings;
};

rt::Task<void> register_through(Fixture* f, const RegistrarRow* row, base::log::Capture* logs) {
  auto authority = std::make_shared<sync::InertSyncAuthority>();
  if (row->authority_stopped) authority->stop();
  JobRegistryRegistrar registrar(f->registry, row->subagent, f->events, authority);
  auto [gate, rx] = rt::oneshot::channel<core::BackgroundJobOutput>();
  core::BackgroundJobRequest promoted = request(std::move(rx));
  auto handle = co_await registrar.register_background_job(std::move(promoted));
  EXPECT_TRUE(handle.has_value());
  EXPECT_EQ(f->registry->entry(handle.value_or(""))->parent, row->subagent) << "the call's sub-agent owns the job";
  const auto events = f->drain_events();
  EXPECT_EQ(events.size(), 1u);
  if (!events.empty()) {
    EXPECT_EQ(events[0], core::DaemonEvent(core::DaemonEvent::JobPromoted{handle.value_or(""), row->subagent}));
  }
  if (!row->authority_stopped) {
    auto snapshot = co_await authority->snapshot();
    EXPECT_EQ(snapshot ? snapshot->cursor.as_str() : "", row->want_cursor);
  }
  EXPECT_EQ(logs->lines_with_message("shell job registration committed but sync publication failed").size(), row->warnings);
  (void)gate.send(finished(false));
  co_await settle();
}

TEST(JobRegistryRegistrar, PromotesAnnouncesAndPublishesForTheMainSessionOnly) {
  const std::vector<RegistrarRow> rows = {
      {"main session", std::nullopt, false, "1", 0},
      {"inside a sub-agent", "sub:ada", false, "0", 0},
      {"authority stopped", std::nullopt, true, "", 1},
  };
  for (const RegistrarRow& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture logs;
    rt::TestRuntime rt;
    Fixture f;
    rt.block_on(register_through(&f, &row, &logs));
  }
}


// ---- live sub-agent samples ----

core::Message message_of(std::string json) {
  for (std::size_t at; (at = json.find("$P")) != std::string::npos;) json.replace(at, 2, "0190b3a5-0000-7000-8000-000000000001");
  for (std::size_t at; (at = json.find("$T")) != std::string::npos;) json.replace(at, 2, "2026-03-04T05:06:07Z");
  return rl::from_json<core::Message>(json);
}

// A snapshot of a running sub-agent reads its live conversation: the call it executes and,
// unless a retained text stands, its recent activity. Other jobs, and a conversation that has
// gone, leave both out.
TEST(JobRegistry, SnapshotsSampleARunningSubagentsLiveConversation) {
  rt::TestRuntime rt;
  Fixture f;
  const core::Message task = message_of(R"({"type":"user","content":"look around","prompt_id":"$P","emitted_at":"$T"})");
  const core::Message calling = message_of(
      R"({"type":"assistant","blocks":[{"type":"text","text":"checking"},{"type":"tool_use","id":"t1","name":"shell_exec",)"
      R"("input":{"command":"sleep 5\nmore"}}],"prompt_id":"$P","emitted_at":"$T"})");
  const core::Message answered = message_of(
      R"({"type":"tool_result","prompt_id":"$P","emitted_at":"$T","results":[{"tool_use_id":"t1","content":{"text":"ok"}}]})");
  std::vector<core::Message> long_run;
  for (int i = 0; i < 40; ++i)
    long_run.push_back(message_of(R"({"type":"user","content":"step )" + std::to_string(i) +
                                  R"(","prompt_id":"$P","emitted_at":"$T"})"));
  long_run.push_back(calling);

  const struct {
    const char* name;
    core::KnownJobKind kind;
    JobStatus status;
    std::vector<core::Message> conversation;
    std::optional<std::string> retained;
    bool live;   // the conversation is still held by its runner
    std::optional<std::string> want_tool;
    std::optional<std::string> want_brief;
    std::optional<std::string> want_activity;
  } rows[] = {
      {"executing a call", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, {task, calling}, {}, true,
       "shell_exec", "sleep 5", "[user] look around\n[assistant] checking"},
      {"between calls", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, {task, calling, answered}, {}, true,
       {}, {}, "[user] look around\n[assistant] checking\n[tool_result] ok"},
      {"a retained text wins", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, {task, calling}, "kept",
       true, "shell_exec", "sleep 5", "kept"},
      {"only the last 32 messages", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, long_run, {}, true,
       "shell_exec", "sleep 5", "[user] step 31\n[user] step 32\n[user] step 33\n[user] step 34\n[user] step 35\n"
       "[user] step 36\n[user] step 37\n[user] step 38\n[user] step 39\n[assistant] checking"},
      {"nothing said yet", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, {}, {}, true, {}, {}, {}},
      {"queued", core::KnownJobKind::Subagent, JobStatus{JobStatus::Queued{}}, {task, calling}, {}, true, {}, {}, {}},
      {"ended", core::KnownJobKind::Subagent, JobStatus{JobStatus::Completed{0, {}}}, {task, calling}, "kept", true, {},
       {}, "kept"},
      {"not a sub-agent", core::KnownJobKind::Shell, JobStatus{JobStatus::Running{}}, {task, calling}, {}, true, {}, {}, {}},
      {"its runner is gone", core::KnownJobKind::Subagent, JobStatus{JobStatus::Running{}}, {task, calling}, {}, false,
       {}, {}, {}},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string handle = "job_" + std::to_string(n++);
    auto conversation = std::make_shared<LiveConversation>(history::HistoryLog(row.conversation));
    JobEntry e;
    e.tool_name = "subagent";
    e.kind = row.kind;
    e.status = row.status;
    e.subagent_activity = row.retained;
    f.registry->insert_entry_for_testing(handle, std::move(e));
    f.registry->set_live_conversation(handle, conversation);
    if (!row.live) conversation.reset();

    const std::optional<core::JobSnapshot> snapshot = f.registry->snapshot(handle);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->current_tool ? std::optional(snapshot->current_tool->tool_name) : std::nullopt, row.want_tool);
    EXPECT_EQ(snapshot->current_tool ? snapshot->current_tool->brief : std::nullopt, row.want_brief);
    EXPECT_EQ(snapshot->subagent_activity, row.want_activity);
    const std::vector<core::JobSnapshot> all = f.registry->snapshots();
    const auto listed = std::find_if(all.begin(), all.end(), [&](const core::JobSnapshot& s) { return s.handle == handle; });
    ASSERT_NE(listed, all.end());
    EXPECT_EQ(*listed, *snapshot) << "the list samples the same way";
  }
  EXPECT_FALSE(f.registry->snapshot("nope"));
  f.registry->set_live_conversation("nope", std::make_shared<LiveConversation>());
  EXPECT_FALSE(f.registry->entry("nope")) << "an unknown handle stays unknown";
}

}  // namespace
}  // namespace ow::daemon::jobs::job_registry_test
