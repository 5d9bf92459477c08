#include "cli/exec/event_drain.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "rt/rt.hpp"

namespace ow::cli::exec {
namespace {

using namespace std::chrono_literals;

core::ProviderError other(std::string message) {
  return core::ProviderError{core::ProviderError::Other{"scripted", std::move(message)}};
}

TEST(TerminalEventsTest, RecordsOnlyMainSessionEnds) {
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  ExecTerminalEvents tracker(rx);
  const core::PromptId p = core::PromptId::new_v7();
  struct Row {
    const char* name;
    core::DaemonEvent event;
    bool recorded;
  };
  const Row rows[] = {
      {"message_complete", core::DaemonEvent::MessageComplete{p, std::nullopt, std::nullopt}, true},
      {"turn_cancelled", core::DaemonEvent::TurnCancelled{p, core::CancellationReason::user_cancelled, std::nullopt}, true},
      {"model_error", core::DaemonEvent::ModelError{p, other("boom"), std::nullopt}, true},
      {"harness_error", core::DaemonEvent::HarnessError{p, "ran out", std::nullopt}, true},
      {"sub-agent model_error", core::DaemonEvent::ModelError{p, other("boom"), "sub-1"}, false},
      {"sub-agent completion", core::DaemonEvent::MessageComplete{p, "sub-1", std::nullopt}, false},
      {"retry wait", core::DaemonEvent::RetryWait{p, 1, 3, 10, "x", "y", std::nullopt}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(tracker.observe(row.event), row.recorded) << row.name;
}

rt::Task<TerminalRecord> wait(std::shared_ptr<ExecTerminalEvents> tracker, core::PromptId p) {
  co_return co_await ExecTerminalEvents::wait_for(std::move(tracker), p);
}

TEST(TerminalEventsTest, FailuresCarryTheirText) {
  rt::TestRuntime runtime;
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  auto tracker = std::make_shared<ExecTerminalEvents>(rx);
  const core::PromptId model = core::PromptId::new_v7();
  const core::PromptId harness = core::PromptId::new_v7();
  const core::ProviderError error = other("boom");
  tracker->observe(core::DaemonEvent::ModelError{model, error, std::nullopt});
  tracker->observe(core::DaemonEvent::HarnessError{harness, "ended without exit_tool", std::nullopt});
  const TerminalRecord got = runtime.block_on(wait(tracker, model));
  EXPECT_TRUE(got.failed);
  std::string want = error.display();
  if (auto detail = core::user_facing_detail(error)) want += "\n" + *detail;
  EXPECT_EQ(got.message, want);
  EXPECT_EQ(runtime.block_on(wait(tracker, harness)), (TerminalRecord{"ended without exit_tool", true}));
}

rt::Task<void> record_later(std::shared_ptr<ExecTerminalEvents> tracker, core::PromptId p) {
  co_await rt::sleep(5ms);
  tracker->observe(core::DaemonEvent::MessageComplete{p, std::nullopt, std::nullopt});
}
rt::Task<void> stop_later(std::shared_ptr<rt::watch::Sender<std::uint64_t>> stopped) {
  co_await rt::sleep(5ms);
  stopped->send_replace(1);
}

TEST(TerminalEventsTest, WaitsForTheRecordOrTheDrainsEnd) {
  rt::TestRuntime runtime;
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  auto stopped = std::make_shared<rt::watch::Sender<std::uint64_t>>(std::move(tx));
  auto tracker = std::make_shared<ExecTerminalEvents>(rx);
  const core::PromptId p = core::PromptId::new_v7();
  runtime.spawn(record_later(tracker, p));
  EXPECT_EQ(runtime.block_on(wait(tracker, p)), TerminalRecord{});
  // Removed once read: a second wait for it ends only when the drain stops.
  runtime.spawn(stop_later(stopped));
  EXPECT_EQ(runtime.block_on(wait(tracker, p)), (TerminalRecord{std::nullopt, true}));
}

TEST(TerminalEventsTest, FirstDrainErrorWins) {
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  ExecTerminalEvents tracker(rx);
  tracker.record_drain_error(ExecError(ExecError::Kind::Io, "first"));
  tracker.record_drain_error(ExecError(ExecError::Kind::Io, "second"));
  EXPECT_EQ(tracker.take_drain_error()->cause(), "first");
  EXPECT_FALSE(tracker.take_drain_error());
}

core::DaemonEvent progress_call() {
  return core::DaemonEvent::ToolCall{core::PromptId::new_v7(), "c", "progress_update", boost::json::parse(R"({"n":1})"),
                                     std::nullopt, std::nullopt};
}

TEST(ProcessEventTest, ProgressLineThenJsonLineInOneWrite) {
  auto [tx, rx] = rt::watch::channel<std::uint64_t>(0);
  ExecTerminalEvents tracker(rx);
  std::vector<std::string> writes;
  SharedWriter err([&](std::string_view t) { writes.emplace_back(t); return true; });
  ASSERT_TRUE(process_exec_event(progress_call(), err, true, tracker));
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "exec: progress {\"n\":1}\n");
  EXPECT_NE(writes[1].find("\"progress_update\""), std::string::npos);
  writes.clear();
  ASSERT_TRUE(process_exec_event(core::DaemonEvent::MessageComplete{core::PromptId::new_v7(), std::nullopt, std::nullopt},
                                 err, false, tracker));
  EXPECT_TRUE(writes.empty()) << "an event without lines leaves standard error alone";
  SharedWriter broken([](std::string_view) { return false; });
  auto failed = process_exec_event(progress_call(), broken, false, tracker);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ExecError::Kind::Io);
}

struct DrainRun {
  std::optional<ExecError> error;
  std::vector<std::string> lines;
  bool recorded = false;
};

// Events through a real drain task, then its shutdown; `fail_writes` breaks standard error.
rt::Task<DrainRun> drain_run(bool fail_writes, bool close_control) {
  auto lines = std::make_shared<std::vector<std::string>>();
  auto err = std::make_shared<SharedWriter>([lines, fail_writes](std::string_view t) {
    lines->emplace_back(t);
    return !fail_writes;
  });
  auto [events_tx, events_rx] = rt::mpsc::channel<core::DaemonEvent>(16);
  std::optional<rt::mpsc::Sender<core::DaemonEvent>> sender(std::move(events_tx));
  ExecEventDrain drain = spawn_exec_event_drain(std::move(events_rx), err, false);
  const core::PromptId p = core::PromptId::new_v7();
  core::DaemonEvent progress = progress_call();
  (void)co_await sender->send(std::move(progress));
  core::DaemonEvent done = core::DaemonEvent::MessageComplete{p, std::nullopt, std::nullopt};
  (void)co_await sender->send(std::move(done));
  if (close_control) {
    // Without a barrier the drain reads on until the producers are gone.
    drain.control.reset();
    sender.reset();
  }
  std::shared_ptr<ExecTerminalEvents> tracker = drain.tracker;
  bool fired = false;
  auto stopped = co_await shutdown_exec_event_drain(std::move(drain), [&fired] { fired = true; });
  DrainRun out;
  if (!stopped) out.error = stopped.error();
  out.lines = *lines;
  TerminalRecord record = co_await ExecTerminalEvents::wait_for(tracker, p);
  out.recorded = !record.failed;
  EXPECT_TRUE(fired);
  co_return out;
}

TEST(EventDrainTest, BarrierDrainsQueuedEventsFirst) {
  rt::Runtime runtime;
  DrainRun run = runtime.block_on(drain_run(false, false));
  EXPECT_FALSE(run.error) << run.error->display();
  EXPECT_EQ(run.lines, std::vector<std::string>{"exec: progress {\"n\":1}\n"});
  EXPECT_TRUE(run.recorded);
}

TEST(EventDrainTest, AFailedDrainIsReportedWithTheBarrierStep) {
  rt::Runtime runtime;
  DrainRun run = runtime.block_on(drain_run(true, false));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->kind(), ExecError::Kind::ShutdownDeadline);
  EXPECT_TRUE(run.error->deadline());
  // The write failed on the first event; the completion after it still reached the tracker.
  EXPECT_TRUE(run.recorded);
  EXPECT_NE(run.error->display().find("exec event consumer stopped before drain"), std::string::npos)
      << run.error->display();
  EXPECT_NE(run.error->display().find("; io failed: failed to write stderr"), std::string::npos) << run.error->display();
  EXPECT_TRUE(run.error->display().starts_with("exec event drain failed: ")) << run.error->display();
}

TEST(EventDrainTest, ClosedControlChannelIsTheBarrierFailure) {
  rt::Runtime runtime;
  DrainRun run = runtime.block_on(drain_run(false, true));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->display(), "exec event drain failed: exec event drain failed: exec event consumer stopped before drain barrier");
}

TEST(DrainFailureTest, KeepsTheRunsErrorWhileStderrWorks) {
  std::vector<std::string> lines;
  SharedWriter err([&](std::string_view t) { lines.emplace_back(t); return true; });
  const ExecError drain = ExecError::shutdown_deadline(rt::Instant{} + 5s, "exec event drain failed: x");
  const ExecError run(ExecError::Kind::Turn, "boom");
  ExecError got = return_exec_drain_failure(drain, run, err);
  EXPECT_EQ(got.display(), "turn failed: boom");
  EXPECT_EQ(got.deadline(), rt::Instant{} + 5s);
  EXPECT_EQ(lines, std::vector<std::string>{"exec: event drain failed: exec event drain failed: x\n"});
  EXPECT_EQ(return_exec_drain_failure(drain, std::nullopt, err).display(), "exec event drain failed: x");
}

TEST(DrainFailureTest, HeldStderrPutsBothIntoTheText) {
  SharedWriter err([](std::string_view) { return true; });
  const ExecError drain = ExecError::shutdown_deadline(rt::Instant{}, "exec event drain failed: x");
  std::lock_guard held(err.mutex());
  EXPECT_FALSE(write_drain_failure_diagnostic(err, drain));
  const ExecError got = return_exec_drain_failure(drain, ExecError(ExecError::Kind::Turn, "boom"), err);
  EXPECT_EQ(got.display(),
            "exec event drain failed and stderr was unavailable: turn failed: boom; additionally, exec event drain "
            "failed: x");
  EXPECT_TRUE(got.display().starts_with(kDrainNoStderrPrefix));
}

}  // namespace
}  // namespace ow::cli::exec
