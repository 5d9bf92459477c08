// Tool runs of the real shell_exec against real bash: cancellation kills the command's process
// group, and the deadline promotes a command whose job then ends on its own (bash's own
// time-out included).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "daemon/agent_loop/loop_texts.hpp"
#include "daemon/agent_loop/tool_run/testing/tool_run_testing.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/shell_process/process_group_testing.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::agent_loop::tool_run {
namespace {

using shell_process::testing::group_has_live_member;

using namespace std::chrono_literals;
using testing::eventually;
using testing::text_of;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ShellExecRunTest : public testing::ToolRunTest {
 protected:
  void SetUp() override {
    ToolRunTest::SetUp();
    add_tool(std::make_shared<shell_exec::ShellExecTool>(app_->sessions_dir(), app_->session_id(),
                                                         shell_process::ShellBehavior::from_process_env()),
             "shell_exec");
  }

  std::string promoted_job(const ToolRunOutcome& outcome) {
    const std::string& text = text_of(std::get<ToolRunCompleted>(outcome.value).output);
    constexpr std::string_view kPrefix = "tool promoted to background job ";
    EXPECT_TRUE(text.starts_with(kPrefix)) << text;
    return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : std::string();
  }
  std::optional<core::JobStatus> job_status(const std::string& id) const {
    auto entry = app_->services.job_registry->entry(id);
    return entry ? std::optional<core::JobStatus>(entry->status) : std::nullopt;
  }
};

TEST_F(ShellExecRunTest, CancellingASleepLeavesNoProcessOfItsGroup) {
  const std::filesystem::path pidfile = tmp_ / "bash.pid";
  add_use("c1", "shell_exec");
  boost::json::object input{{"command", "echo $$ > " + pidfile.string() + "; sleep 30"}};
  auto running = runtime_.spawn(call(runner_, "shell_exec", "c1", boost::json::value(input)));
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
  const long pgid = std::stol(slurp(pidfile));
  ASSERT_TRUE(group_has_live_member(pgid));
  cancel_now();
  auto ended = block_on(running.join());
  ASSERT_TRUE(ended.has_value());
  ASSERT_TRUE(std::holds_alternative<ToolRunTurnSettled>(ended->value));
  ASSERT_EQ(results_.size(), 1u);
  EXPECT_EQ(text_of(results_[0]), kToolCancelledByUser);
  EXPECT_EQ(results_[0].is_error, true);
  EXPECT_TRUE(eventually([&] { return !group_has_live_member(pgid); }));
}

TEST_F(ShellExecRunTest, AtTheTestTimeoutACommandIsPromotedAndItsJobEndsOnItsOwn) {
  environment_->set(std::string(kToolTimeoutVar), "1");
  struct Row {
    std::string_view label;
    boost::json::object input;
    std::int32_t exit_code;
    std::optional<std::uint64_t> timed_out_after_secs;
    std::string_view text;   // inside the job's output
  };
  const Row rows[] = {
      {"a command that outlasts the deadline", {{"command", "sleep 3; echo finished"}}, 0, std::nullopt, "finished"},
      {"a command that outlasts its own time-out", {{"command", "sleep 5"}, {"timeout_seconds", 2}}, 1, 2,
       "shell command timed out after 2s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ToolRunOutcome outcome = block_on(call(runner_, "shell_exec", "call-" + std::to_string(row.exit_code),
                                           boost::json::value(row.input)));
    const std::string id = promoted_job(outcome);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return job_status(id) && job_status(id)->is_terminal(); }));
    EXPECT_EQ(job_status(id), (core::JobStatus{core::JobStatus::Completed{row.exit_code, row.timed_out_after_secs}}));
    auto output = app_->services.job_registry->get_output(id);
    ASSERT_TRUE(output);
    EXPECT_NE(text_of(*output).find(row.text), std::string::npos) << text_of(*output);
  }
}

TEST_F(ShellExecRunTest, ABackgroundRequestMovesARunningCommandToAJob) {
  const std::filesystem::path pidfile = tmp_ / "bg.pid";
  boost::json::object input{{"command", "echo $$ > " + pidfile.string() + "; sleep 2; echo later"}};
  auto running = runtime_.spawn(call(runner_, "shell_exec", "c1", boost::json::value(input)));
  ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
  EXPECT_EQ(app_->session.active_backgroundable_tool.get(), std::optional<std::string>("shell_exec"));
  request_background();
  auto ended = block_on(running.join());
  ASSERT_TRUE(ended.has_value());
  const std::string id = promoted_job(*ended);
  ASSERT_TRUE(eventually([&] { return job_status(id) && job_status(id)->is_terminal(); }));
  EXPECT_EQ(job_status(id), (core::JobStatus{core::JobStatus::Completed{0, std::nullopt}}));
  // The job's pages read the call's own output log.
  auto page = block_on(app_->services.job_registry->job_output_page(id, core::JobOutputChannel::Stdout, 0, 1000));
  ASSERT_TRUE(page);
  EXPECT_NE(page->content.find("later"), std::string::npos) << page->content;
}

TEST_F(ShellExecRunTest, CancellingAPromotedCommandsJobKillsItsGroup) {
  environment_->set(std::string(kToolTimeoutVar), "1");
  const std::filesystem::path pidfile = tmp_ / "job.pid";
  boost::json::object input{{"command", "echo $$ > " + pidfile.string() + "; sleep 30"}};
  ToolRunOutcome outcome = block_on(call(runner_, "shell_exec", "c1", boost::json::value(input)));
  const std::string id = promoted_job(outcome);
  ASSERT_FALSE(id.empty());
  const long pgid = std::stol(slurp(pidfile));
  ASSERT_TRUE(group_has_live_member(pgid));
  auto cancelled = block_on(app_->services.job_registry->cancel(id));
  EXPECT_TRUE(cancelled.has_value());
  EXPECT_TRUE(eventually([&] { return !group_has_live_member(pgid); }));
}

}  // namespace
}  // namespace ow::daemon::agent_loop::tool_run
