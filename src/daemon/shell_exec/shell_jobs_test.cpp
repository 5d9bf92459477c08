// Background shell jobs end to end below the daemon: real bash through the shell runner, the
// real job registry and its watcher, and the session's notification side file.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>

#include <fstream>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/notifications/delivery.hpp"
#include "daemon/jobs/subagent_testing.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::shell_exec {
namespace {

using namespace std::chrono_literals;
using core::JobStatus;

struct Harness {
  base::TempDir root;
  core::SessionId id = core::SessionId::random();
  std::pair<jobs::EventSender, rt::mpsc::Receiver<core::DaemonEvent>> events = rt::mpsc::channel<core::DaemonEvent>(64);
  std::shared_ptr<session_resume::NotificationQueue> queue = std::make_shared<session_resume::NotificationQueue>();
  std::shared_ptr<jobs::JobRegistry> registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, queue, root.path(), id, std::chrono::seconds(660), std::nullopt, std::nullopt});
  ShellExecTool tool{root.path(), id, ShellBehavior::from_process_env()};
  core::ToolContext context{root.path(), {}, nullptr, "s", "a"};

  Harness() {
    // The session's delivery as start-up installs it (no drain to wake here).
    registry->set_auto_drain_ctx(std::make_shared<notifications::RegistryAutoDrain>(notifications::AutoDrainCtx{
        std::nullopt, history::resolve_session_dir(root.path(), id), {}, queue, events.first, std::nullopt}));
    context.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    context.working_dir = root.path();
    context.background_jobs = std::make_shared<jobs::JobRegistryRegistrar>(registry, std::nullopt, std::nullopt, nullptr);
  }
  std::vector<std::string> event_kinds() {
    std::vector<std::string> out;
    while (auto e = events.second.try_recv()) {
      if (const auto* c = e->get_if<core::DaemonEvent::JobCompleted>()) out.push_back("job_completed " + std::to_string(c->exit_code));
      if (e->get_if<core::DaemonEvent::NotificationQueued>()) out.push_back("notification_queued");
    }
    return out;
  }
};

struct Row {
  std::string name;
  std::string command;
  std::optional<std::uint64_t> timeout_seconds;
  enum class Twist { none, panic_after, cancel } twist = Twist::none;
  std::function<bool(const JobStatus&)> status_ok;
  std::vector<std::string> want_events;
  bool check_tail = false;   // the notification's tail and size against the retained output
};

// The body of a shell job that throws once bash has finished.
rt::Task<core::BackgroundJobOutput> panics_after(ShellExecRequest request) {
  (void)co_await run_shell_exec_background(std::move(request));
  throw std::runtime_error("job body failed");
}

rt::Task<std::string> run_row(Harness* h, const Row* row) {
  std::string handle;
  if (row->twist == Row::Twist::panic_after) {
    ShellExecRequest request;
    request.command = row->command;
    request.env = h->context.environment;
    request.cwd = h->root.path();
    request.shell_behavior = ShellBehavior::from_process_env();
    request.scripts_dir = h->root.path() / "scripts";
    request.call_id = "panic";
    request.output_dir = h->tool.output_dir();
    core::BackgroundJobRequest job;
    job.tool_name = "shell_exec";
    job.task = panics_after(std::move(request));
    handle = h->registry->register_background_job_request(std::move(job)).value();
  } else {
    h->context.tool_use_id = "row";
    boost::json::object input;
    input["command"] = row->command;
    input["background"] = true;
    if (row->timeout_seconds) input["timeout_seconds"] = *row->timeout_seconds;
    boost::json::value value(std::move(input));
    core::ToolOutput answer = co_await h->tool.execute(std::move(value), h->context);
    const std::string& text = std::get<0>(answer.content.value);
    const std::string marker = "backgrounded as job ";
    const auto at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) co_return "";
    handle = text.substr(at + marker.size(), text.find(". Use", at) - at - marker.size());
  }
  if (row->twist == Row::Twist::cancel) {
    EXPECT_TRUE(co_await h->registry->cancel(handle));
  }
  for (int i = 0; i < 1500; ++i) {
    auto entry = h->registry->entry(handle);
    const bool ended = entry && entry->status.is_terminal();
    if (ended && (row->twist == Row::Twist::cancel || !h->queue->snapshot().empty())) break;
    co_await rt::sleep(20ms);
  }
  co_await rt::sleep(100ms);   // anything late would land by now
  co_return handle;
}

TEST(ShellJobs, HowARealCommandEndsIsRecordedAndAnnounced) {
  auto completed_with = [](std::int32_t code, std::optional<std::uint64_t> timeout) {
    return [=](const JobStatus& s) {
      const auto* c = std::get_if<JobStatus::Completed>(&s.v);
      return c && c->exit_code == code && c->timed_out_after_secs == timeout;
    };
  };
  const std::vector<Row> rows = {
      {"killed by a signal", "echo partial; kill -9 $$", std::nullopt, Row::Twist::none, completed_with(1, std::nullopt),
       {"job_completed 1", "notification_queued"}},
      {"timed out", "sleep 30", 1, Row::Twist::none, completed_with(1, 1), {"job_completed 1", "notification_queued"}},
      {"10 MB on both streams", "head -c 7500000 /dev/urandom | base64 -w0; head -c 7500000 /dev/urandom | base64 -w0 >&2",
       std::nullopt, Row::Twist::none, completed_with(0, std::nullopt), {"job_completed 0", "notification_queued"}, true},
      {"body panics", "echo fine", std::nullopt, Row::Twist::panic_after,
       [](const JobStatus& s) { return s == JobStatus{JobStatus::Failed{"panicked"}}; },
       {"job_completed -1", "notification_queued"}},
      {"cancelled, then its result comes late", "sleep 0.3; echo late", std::nullopt, Row::Twist::cancel,
       [](const JobStatus& s) { return s == JobStatus{JobStatus::Cancelled{}}; }, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    rt::Runtime runtime;
    const std::string handle = runtime.block_on(run_row(&h, &row));
    ASSERT_FALSE(handle.empty());
    const auto entry = h.registry->entry(handle);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(row.status_ok(entry->status)) << rl::to_json(entry->status);
    EXPECT_EQ(h.event_kinds(), row.want_events);
    const auto queued = h.queue->snapshot();
    EXPECT_EQ(queued.size(), row.want_events.empty() ? 0u : 1u);
    EXPECT_EQ(session_resume::load_notification_queue_sibling(history::resolve_session_dir(h.root.path(), h.id)), queued);
    if (row.twist == Row::Twist::cancel) {
      EXPECT_FALSE(entry->output) << "the aborted task left no result";
      core::JobStatus late{JobStatus::Completed{0, std::nullopt}};
      EXPECT_FALSE(h.registry->set_status_and_output(handle, late, core::ToolOutput::success("late")));
      EXPECT_EQ(h.registry->entry(handle)->status, (JobStatus{JobStatus::Cancelled{}}));
    }
    if (row.check_tail) {
      ASSERT_EQ(queued.size(), 1u);
      ASSERT_TRUE(entry->output);
      const std::string& retained = std::get<0>(entry->output->content.value);
      ASSERT_GT(retained.size(), 8192u);
      const boost::json::object detail = boost::json::parse(queued[0].notification.detail->text).as_object();
      EXPECT_EQ(detail.at("output_tail").as_string(), retained.substr(retained.size() - 8192));
      EXPECT_EQ(detail.at("output_size_bytes").to_number<std::uint64_t>(), retained.size());
    }
  }
}

// The process group of a running process, read from /proc/<pid>/stat (after the command name).
std::optional<pid_t> process_group_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  if (!(rest >> state >> ppid >> pgrp)) return std::nullopt;
  return pgrp;
}

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

rt::Task<std::string> promote(Harness* h, std::string command, std::string call_id) {
  h->context.tool_use_id = std::move(call_id);
  boost::json::object input;
  input["command"] = std::move(command);
  input["background"] = true;
  boost::json::value value(std::move(input));
  core::ToolOutput answer = co_await h->tool.execute(std::move(value), h->context);
  const std::string& text = std::get<0>(answer.content.value);
  const std::string marker = "backgrounded as job ";
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << text;
  if (at == std::string::npos) co_return "";
  co_return text.substr(at + marker.size(), text.find(". Use", at) - at - marker.size());
}

struct CascadeSeen {
  std::string owner;
  std::string sleeper;
  std::string finished;
  std::optional<pid_t> pgid;
  bool group_gone = false;
};

rt::Task<void> cancel_an_owner(Harness* h, jobs::testing::CountingFinalizer* finalizer, CascadeSeen* seen) {
  auto ledger = std::make_shared<jobs::testing::TaskLedger>();
  std::shared_ptr<jobs::testing::CountingFinalizer> shared(finalizer, [](auto*) {});
  std::vector<jobs::SubagentJobRequest> requests;
  requests.push_back(jobs::testing::subagent_request("explore", shared));
  auto launched = jobs::testing::launch_batch(h->registry, std::move(requests), ledger);
  EXPECT_EQ(launched.size(), 1u);
  if (launched.empty()) co_return;
  seen->owner = launched[0].handle;
  // The sub-agent's own tool calls promote their jobs under its handle.
  h->context.background_jobs =
      std::make_shared<jobs::JobRegistryRegistrar>(h->registry, seen->owner, std::nullopt, nullptr);

  seen->finished = co_await promote(h, "true", "finished");
  for (int i = 0; i < 500; ++i) {
    auto e = h->registry->entry(seen->finished);
    if (e && e->status.is_terminal()) break;
    co_await rt::sleep(10ms);
  }
  const std::filesystem::path pid_file = h->root.path() / "sleep.pid";
  seen->sleeper = co_await promote(h, "sh -c 'echo $$ > " + pid_file.string() + "; exec sleep 600'", "sleeper");
  for (int i = 0; i < 500 && !seen->pgid; ++i) {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) seen->pgid = process_group_of(pid);
    if (!seen->pgid) co_await rt::sleep(10ms);
  }
  EXPECT_TRUE(seen->pgid.has_value());
  while (h->events.second.try_recv()) {
  }

  std::string owner = seen->owner;
  EXPECT_TRUE(co_await h->registry->cancel(owner));
  for (int i = 0; i < 500 && seen->pgid && !seen->group_gone; ++i) {
    seen->group_gone = !group_alive(*seen->pgid);
    if (!seen->group_gone) co_await rt::sleep(10ms);
  }
  for (int i = 0; i < 500 && finalizer->calls_for(seen->owner) == 0; ++i) co_await rt::sleep(10ms);
}

// A sub-agent that owns a promoted real `sleep 600`: its cancellation cancels the child first,
// the child's process group is gone afterwards, and a child that already ended is no failure.
TEST(ShellJobs, CancellingASubagentCancelsTheShellJobsItOwnsFirst) {
  Harness h;
  jobs::testing::CountingFinalizer finalizer;
  CascadeSeen seen;
  {
    rt::Runtime runtime;
    runtime.block_on(cancel_an_owner(&h, &finalizer, &seen));
  }
  ASSERT_FALSE(seen.sleeper.empty());
  EXPECT_TRUE(seen.group_gone) << "no process of the sleep's group is left";
  if (seen.pgid && !seen.group_gone) ::kill(-*seen.pgid, SIGKILL);
  EXPECT_EQ(h.registry->entry(seen.sleeper)->status, (JobStatus{JobStatus::Cancelled{}}));
  EXPECT_EQ(h.registry->entry(seen.finished)->status, (JobStatus{JobStatus::Completed{0, std::nullopt}}));
  EXPECT_EQ(h.registry->entry(seen.owner)->status, (JobStatus{JobStatus::Cancelled{}}));
  std::vector<std::string> cancelled;
  while (auto e = h.events.second.try_recv()) {
    if (const auto* c = e->get_if<core::DaemonEvent::JobCancelled>()) {
      cancelled.push_back(c->job_id);
      if (c->job_id == seen.sleeper) {
        EXPECT_EQ(c->subagent_handle, seen.owner) << "the child's event names its sub-agent";
      }
    }
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{seen.sleeper, seen.owner})) << "the child first";
  EXPECT_EQ(finalizer.calls_for(seen.owner), 1u);
}

}  // namespace
}  // namespace ow::daemon::shell_exec
