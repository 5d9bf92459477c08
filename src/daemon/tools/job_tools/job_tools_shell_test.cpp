// The job tools on real background jobs: shell_exec and shell_monitor calls run by real bash
// through the session's job registry.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/notifications/delivery.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/shell_monitor/shell_monitor.hpp"
#include "daemon/tools/job_tools/job_tools.hpp"
#include "rt/runtime.hpp"
#include "daemon/shell_process/process_group_testing.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::tools {
namespace {

using shell_process::testing::group_has_live_member;
bool eventually(const std::function<bool()>& condition) { return shell_process::testing::eventually(condition, 1000); }

using namespace std::chrono_literals;

const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One session: its job registry, the shell tools that start jobs and the job tools that read
// them, all on one runtime that outlives every call.
struct Session {
  rt::Runtime runtime;
  base::TempDir root;
  core::SessionId id = core::SessionId::random();
  std::shared_ptr<jobs::JobRegistry> registry;
  core::ToolContext context{root.path(), {}, nullptr, "s", "a"};
  shell_exec::ShellExecTool exec{root.path(), id, shell_process::ShellBehavior::from_process_env()};
  shell_monitor::ShellMonitorTool monitor{root.path(), id, shell_process::ShellBehavior::from_process_env()};

  // The registry's events, kept only where a test reads them (a full channel holds the
  // watcher up).
  std::optional<rt::mpsc::Receiver<core::DaemonEvent>> events;

  explicit Session(bool keep_events = false) {
    auto [sender, receiver] = rt::mpsc::channel<core::DaemonEvent>(64);
    if (keep_events) this->events.emplace(std::move(receiver));
    auto& events = sender;
    registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
        {events, nullptr, root.path(), id, std::chrono::seconds(660), std::nullopt, std::nullopt});
    // The session's delivery as start-up installs it (no drain to wake here).
    registry->set_auto_drain_ctx(std::make_shared<notifications::RegistryAutoDrain>(notifications::AutoDrainCtx{
        std::nullopt, history::resolve_session_dir(root.path(), id), {}, registry->notification_queue(), events, std::nullopt}));
    context.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    context.working_dir = root.path();
    context.job_manager = registry;
    context.background_jobs = std::make_shared<jobs::JobRegistryRegistrar>(registry, std::nullopt, std::nullopt, nullptr);
  }

  core::ToolOutput call(const core::Tool& tool, boost::json::object input, std::string call_id = "call") {
    context.tool_use_id = std::move(call_id);
    return runtime.block_on(tool.execute(boost::json::value(std::move(input)), context));
  }
  // Starts a background shell_exec and returns its job handle.
  std::string background(std::string command, std::string call_id, boost::json::object extra = {}) {
    extra["command"] = std::move(command);
    extra["background"] = true;
    const core::ToolOutput answer = call(exec, std::move(extra), std::move(call_id));
    return handle_of(answer);
  }
  static std::string handle_of(const core::ToolOutput& answer) {
    const std::string& text = text_of(answer);
    const std::string marker = " backgrounded as job ";
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    return text.substr(from, text.find(". Use ", from) - from);
  }
  core::ToolOutput block(const std::string& handle, std::uint64_t wait) {
    return call(JobBlockTool{}, {{"job_id", handle}, {"wait_seconds", wait}, {"timeout_seconds", wait + 1}});
  }
  core::ToolOutput result(const std::string& handle) { return call(JobResultTool{}, {{"job_id", handle}}); }
  std::filesystem::path log(const std::string& call_id, std::string_view channel) const {
    return exec.output_dir() / (call_id + "." + std::string(channel));
  }
  // What the session's side file holds.
  std::vector<session_resume::QueuedNotification> side_file() const {
    return session_resume::load_notification_queue_sibling(history::resolve_session_dir(root.path(), id));
  }
  // The kinds of the notification events sent so far, with the drained counts.
  std::vector<std::string> notification_events() {
    std::vector<std::string> out;
    while (auto e = events->try_recv()) {
      if (e->get_if<core::DaemonEvent::JobCompleted>()) out.push_back("job_completed");
      if (e->get_if<core::DaemonEvent::NotificationQueued>()) out.push_back("notification_queued");
      if (const auto* d = e->get_if<core::DaemonEvent::NotificationsDrained>())
        out.push_back("notifications_drained " + std::to_string(d->count));
    }
    return out;
  }
};

TEST(JobToolsOnShellJobs, BlockThenResultOnACompletedCommand) {
  Session s;
  const std::string handle = s.background("sleep 1; echo done", "bg");
  ASSERT_TRUE(handle.starts_with("shell_exec:sleep-1-")) << handle;
  const std::string expected = "job " + handle + " completed (exit_code: 0)\n\nexit_code=0\nstdout:\ndone\n\nstderr:\n" +
                               "\nfull_output:\n  stdout_log: " + s.log("bg", "stdout").string() +
                               "\n  stderr_log: " + s.log("bg", "stderr").string();
  const core::ToolOutput waited = s.block(handle, 60);
  EXPECT_EQ(text_of(waited), expected);
  EXPECT_FALSE(waited.is_error);
  EXPECT_TRUE(s.registry->entry(handle)->terminal_delivered);
  for (int time = 0; time < 2; ++time) EXPECT_EQ(text_of(s.result(handle)), expected);

  const core::ToolOutput listed = s.call(ListJobsTool{}, {{"show_dead", true}});
  EXPECT_EQ(text_of(listed), "total: 1\noffset: 0\nlimit: 5\njobs:\n  - handle: " + handle +
                                 "\n    tool: shell_exec\n    status: completed (exit_code: 0)");
  EXPECT_EQ(text_of(s.call(JobStatusTool{}, {{"job_id", handle}})),
            "job_id: " + handle + "\ntool: shell_exec\nkind: shell\nstatus: completed (exit_code: 0)\n" +
                "output.stdout: 5 bytes\noutput.stdout.log: " + s.log("bg", "stdout").string() +
                "\noutput.stderr: 0 bytes\noutput.stderr.log: " + s.log("bg", "stderr").string());

  // The handle means nothing to another session's registry.
  Session other;
  const core::ToolOutput foreign = other.result(handle);
  EXPECT_EQ(text_of(foreign), "job '" + handle + "' not found");
  EXPECT_TRUE(foreign.is_error);
}

// The model reads a finished command's result before its next prompt: the completion queued
// in the side file is withdrawn, so the prompt does not tell it again.
TEST(JobToolsOnShellJobs, AResultWithdrawsTheQueuedCompletionFromTheSideFile) {
  Session s(true);
  const std::string handle = s.background("sleep 1; echo done", "bg");
  ASSERT_TRUE(handle.starts_with("shell_exec:sleep-1-")) << handle;
  ASSERT_TRUE(eventually([&] { return s.side_file().size() == 1; }));
  EXPECT_EQ(s.side_file()[0].notification.summary, "job " + handle + " completed (exit 0)");
  ASSERT_TRUE(eventually([&] { return s.registry->notification_queue()->snapshot().size() == 1; }));
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& kind : s.notification_events()) seen.push_back(std::move(kind));
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"job_completed", "notification_queued"}));

  const core::ToolOutput answer = s.result(handle);
  EXPECT_TRUE(text_of(answer).starts_with("job " + handle + " completed (exit_code: 0)\n\n")) << text_of(answer);
  EXPECT_TRUE(s.side_file().empty());
  EXPECT_TRUE(s.registry->notification_queue()->snapshot().empty());
  EXPECT_EQ(s.notification_events(), std::vector<std::string>{"notifications_drained 1"});

  // Read again: the same result, nothing left to withdraw.
  EXPECT_EQ(text_of(s.result(handle)), text_of(answer));
  EXPECT_TRUE(s.notification_events().empty());
}

TEST(JobToolsOnShellJobs, CancellingARunningCommandLeavesNoProcess) {
  Session s;
  const std::filesystem::path pidfile = s.root / "pid";
  const std::string handle = s.background("echo $$ > '" + pidfile.string() + "'; sleep 60", "slow", {{"name", "slow"}});
  ASSERT_TRUE(handle.starts_with("shell_exec:slow-")) << handle;
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
  const long pgid = std::stol(slurp(pidfile));

  EXPECT_EQ(text_of(s.result(handle)), "job " + handle + " is still running");
  const core::ToolOutput waited = s.block(handle, 1);
  EXPECT_EQ(text_of(waited), "job " + handle + " is still running after waiting 1s");
  EXPECT_FALSE(waited.is_error);
  EXPECT_EQ(text_of(s.call(ListJobsTool{}, {})),
            "total: 1\noffset: 0\nlimit: 5\njobs:\n  - handle: " + handle + "\n    tool: shell_exec\n    status: running");
  ASSERT_TRUE(group_has_live_member(pgid));

  const core::ToolOutput cancelled = s.call(JobCancelTool{}, {{"job_id", handle}});
  EXPECT_EQ(text_of(cancelled), "Job " + handle + " cancelled.");
  EXPECT_FALSE(cancelled.is_error);
  EXPECT_TRUE(eventually([&] { return !group_has_live_member(pgid); }));
  EXPECT_TRUE(text_of(s.call(JobStatusTool{}, {{"job_id", handle}})).find("\nstatus: cancelled") != std::string::npos);
  EXPECT_EQ(text_of(s.result(handle)), "job " + handle + " was cancelled");
  EXPECT_EQ(text_of(s.block(handle, 5)), "job " + handle + " was cancelled");
  EXPECT_EQ(text_of(s.call(ListJobsTool{}, {})), "total: 0\noffset: 0\nlimit: 5\njobs:");
  const core::ToolOutput again = s.call(JobCancelTool{}, {{"job_id", handle}});
  EXPECT_TRUE(again.is_error);
  const core::ToolOutput unknown = s.call(JobCancelTool{}, {{"job_id", "job_404"}});
  EXPECT_TRUE(unknown.is_error);
}

TEST(JobToolsOnShellJobs, ATimedOutCommandNamesTheLogsThatRemain) {
  Session s;
  const std::string handle = s.background("echo partial; sleep 30", "late", {{"timeout_seconds", 1}});
  ASSERT_FALSE(handle.empty());
  const std::string tail = "\n\nshell command timed out after 1s";
  const core::ToolOutput waited = s.block(handle, 60);
  EXPECT_EQ(text_of(waited), "job " + handle + " timed out after 1s (exit_code: 1)\npartial output logs:\n  stdout_log: " +
                                 s.log("late", "stdout").string() + "\n  stderr_log: " +
                                 s.log("late", "stderr").string() + tail);
  EXPECT_EQ(slurp(s.log("late", "stdout")), "partial\n");
  std::filesystem::remove(s.log("late", "stdout"));
  EXPECT_EQ(text_of(s.result(handle)), "job " + handle + " timed out after 1s (exit_code: 1)\npartial output logs:\n  stderr_log: " +
                                           s.log("late", "stderr").string() + tail);
  std::filesystem::remove(s.log("late", "stderr"));
  EXPECT_EQ(text_of(s.result(handle)),
            "job " + handle + " timed out after 1s (exit_code: 1)\npartial output: no retained logs" + tail);
  EXPECT_EQ(text_of(s.call(ListJobsTool{}, {{"show_dead", true}})),
            "total: 1\noffset: 0\nlimit: 5\njobs:\n  - handle: " + handle +
                "\n    tool: shell_exec\n    status: completed (exit_code: 1; timed out after 1s)");
}

TEST(JobToolsOnShellJobs, BlockOnABackgroundMonitor) {
  Session s;
  const std::filesystem::path marker = s.root / "ready";
  const std::string maker = s.background("sleep 1; touch '" + marker.string() + "'", "maker");
  ASSERT_FALSE(maker.empty());
  const core::ToolOutput answer = s.call(
      s.monitor, {{"command", "test -f '" + marker.string() + "'"}, {"background", true}, {"retry_seconds", 1}}, "mon");
  const std::string handle = Session::handle_of(answer);
  ASSERT_TRUE(handle.starts_with("shell_monitor:test-f-")) << text_of(answer);
  const core::ToolOutput waited = s.block(handle, 60);
  const std::string& text = text_of(waited);
  EXPECT_TRUE(text.starts_with("job " + handle + " completed (exit_code: 0)\n\nexit_code=0\nattempts=")) << text;
  EXPECT_TRUE(text.ends_with("\nmax_wait_seconds=60\nstdout:\n\nstderr:\n")) << text;
  EXPECT_EQ(text_of(s.call(ListJobsTool{}, {{"show_type", boost::json::array{"shell_monitor"}}, {"show_dead", true}})),
            "total: 1\noffset: 0\nlimit: 5\njobs:\n  - handle: " + handle +
                "\n    tool: shell_monitor\n    status: completed (exit_code: 0)");

  // A monitor that never succeeds ends its job with the failure text, flagged as an error.
  const core::ToolOutput never = s.call(
      s.monitor, {{"command", "false"}, {"background", true}, {"retry_seconds", 1}, {"max_wait_seconds", 1}}, "never");
  const std::string failing = Session::handle_of(never);
  ASSERT_FALSE(failing.empty()) << text_of(never);
  const core::ToolOutput failed = s.block(failing, 60);
  EXPECT_TRUE(text_of(failed).starts_with("job " + failing + " completed (exit_code: 1)\n\nshell_monitor failed\n"))
      << text_of(failed);
  EXPECT_FALSE(failed.is_error);
}

}  // namespace
}  // namespace ow::daemon::tools
