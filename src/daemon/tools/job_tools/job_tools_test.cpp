// The job tools' answers by table: against the real job registry where its entries can say it,
// and against a scripted JobManager for what the registry does not fill in yet (sub-agent
// progress, retry waits, models) and for waits on a manual clock.
#include "daemon/tools/job_tools/job_tools.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <functional>
#include <map>

#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace ow::daemon::tools::job_tools_test {
namespace {

using namespace std::chrono_literals;
using core::JobStatus;

const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }

JobStatus completed(std::int32_t exit_code, std::optional<std::uint64_t> timed_out = std::nullopt) {
  return JobStatus{JobStatus::Completed{exit_code, timed_out}};
}
JobStatus failed(std::string reason) { return JobStatus{JobStatus::Failed{std::move(reason)}}; }
JobStatus running() { return JobStatus{JobStatus::Running{}}; }

// A JobManager that answers from a table. A job with `ends_after` is running until the current
// clock has moved that far from when the fake was built, then shows `status`.
class ScriptedJobs final : public core::JobManager {
 public:
  struct Job {
    std::optional<core::JobSnapshot> snapshot;
    JobStatus status;
    std::optional<rt::Duration> ends_after;
    std::optional<core::ToolOutput> output;
    std::optional<std::string> report;
    std::optional<std::string> progress;
  };
  std::map<std::string, Job> jobs;
  rt::Instant born = rt::current_clock().now();
  int status_calls = 0;
  int progress_calls = 0;
  std::vector<std::pair<std::string, JobStatus>> delivered;
  std::vector<std::string> cancelled;

  rt::Task<std::optional<JobStatus>> job_status(std::string handle) override {
    ++status_calls;
    co_return status_now(handle);
  }
  rt::Task<std::expected<void, core::ToolError>> cancel_job(std::string handle) override {
    if (!jobs.contains(handle)) co_return std::unexpected(core::ToolError{core::ToolError::InvalidInput{}});
    cancelled.push_back(handle);
    co_return std::expected<void, core::ToolError>();
  }
  rt::Task<bool> has_running_jobs_for_tool(std::string) override { co_return false; }
  rt::Task<bool> has_live_terminating_jobs() override { co_return false; }
  std::optional<core::ToolOutput> job_output(const std::string& handle) override {
    auto it = jobs.find(handle);
    return it == jobs.end() ? std::nullopt : it->second.output;
  }
  rt::Task<std::vector<core::JobSnapshot>> list_job_snapshots() override {
    std::vector<core::JobSnapshot> out;
    for (const auto& [h, j] : jobs) {
      if (j.snapshot) out.push_back(*j.snapshot);
    }
    co_return out;
  }
  rt::Task<std::optional<core::JobSnapshot>> job_snapshot(std::string handle) override {
    auto it = jobs.find(handle);
    if (it == jobs.end()) co_return std::nullopt;
    co_return it->second.snapshot;
  }
  rt::Task<std::optional<core::JobOutputPage>> job_output_page(std::string, core::JobOutputChannel, std::uint64_t,
                                                               std::uint64_t) override {
    co_return std::nullopt;
  }
  rt::Task<void> mark_terminal_delivered(std::string handle, JobStatus status) override {
    delivered.emplace_back(handle, status);
    co_return;
  }
  void abort_all() override {}
  std::optional<std::string> subagent_progress_summary(const std::string& handle) override {
    ++progress_calls;
    auto it = jobs.find(handle);
    return it == jobs.end() ? std::nullopt : it->second.progress;
  }
  std::optional<std::string> validated_subagent_report(const std::string& handle) override {
    auto it = jobs.find(handle);
    return it == jobs.end() ? std::nullopt : it->second.report;
  }
  rt::Task<std::expected<void, std::string>> send_message_to_subagent(std::string, std::string) override {
    co_return std::unexpected(std::string("no"));
  }

 private:
  std::optional<JobStatus> status_now(const std::string& handle) const {
    auto it = jobs.find(handle);
    if (it == jobs.end()) return std::nullopt;
    const Job& j = it->second;
    if (j.ends_after && rt::current_clock().now() - born < *j.ends_after) return running();
    return j.status;
  }
};

struct Call {
  std::shared_ptr<core::JobManager> jobs;
  std::string prefix;

  template <class ToolT>
  core::ToolOutput run(const ToolT& tool, boost::json::value input) const {
    rt::TestRuntime runtime;
    return runtime.block_on(execute(&tool, std::move(input)));
  }

 private:
  static rt::Task<core::ToolOutput> execute_with(const core::Tool* tool, boost::json::value input,
                                                 std::shared_ptr<core::JobManager> jobs, std::string prefix) {
    core::ToolContext context{"/tmp", {}, std::move(jobs), "s", "a"};
    context.tool_name_prefix = std::move(prefix);
    co_return co_await tool->execute(std::move(input), context);
  }
  rt::Task<core::ToolOutput> execute(const core::Tool* tool, boost::json::value input) const {
    return execute_with(tool, std::move(input), jobs, prefix);
  }
};

// ---- status texts ----

TEST(JobTools, StatusRendering) {
  const std::vector<std::pair<JobStatus, std::string>> rows = {
      {JobStatus{JobStatus::Reserved{}}, "reserved"},
      {running(), "running"},
      {JobStatus{JobStatus::Queued{}}, "queued"},
      {completed(0), "completed (exit_code: 0)"},
      {completed(1, 30), "completed (exit_code: 1; timed out after 30s)"},
      {failed("panicked"), "failed (panicked)"},
      {JobStatus{JobStatus::Cancelled{}}, "cancelled"},
      {JobStatus{JobStatus::Unknown{"paused"}}, "unknown(paused)"},
  };
  for (const auto& [status, text] : rows) EXPECT_EQ(render_job_status(status), text);
}

core::JobSnapshot snapshot(std::string handle, std::string tool_name, core::JobKind kind, JobStatus status) {
  core::JobSnapshot s;
  s.handle = std::move(handle);
  s.tool_name = std::move(tool_name);
  s.kind = std::move(kind);
  s.status = std::move(status);
  return s;
}

TEST(JobTools, SnapshotDetailLines) {
  const base::Timestamp noon{1'700'000'000, 0};
  struct Row {
    const char* label;
    std::function<void(core::JobSnapshot&)> fill;
    std::string lines;   // after the four fixed lines
  };
  const Row rows[] = {
      {"nothing more", [](core::JobSnapshot&) {}, ""},
      {"stalled with its last activity",
       [&](core::JobSnapshot& s) {
         s.stalled = true;
         s.last_activity_at = noon;
       },
       "\nstalled: true\nlast_activity: 2023-11-14T22:13:20+00:00"},
      {"a retry wait over a minute",
       [](core::JobSnapshot& s) { s.retry_wait = core::SnapshotRetryWait{2, 5, 61000, "rate_limited", "slow down"}; },
       "\nretrying: attempt 2/5 in 1m 1s (rate_limited: slow down)"},
      {"a retry wait under a minute",
       [](core::JobSnapshot& s) { s.retry_wait = core::SnapshotRetryWait{1, 3, 59999, "overloaded", "busy"}; },
       "\nretrying: attempt 1/3 in 59s (overloaded: busy)"},
      {"awaiting the first chunk since a turn start",
       [&](core::JobSnapshot& s) {
         s.first_chunk_pending = true;
         s.first_turn_started_at = noon;
       },
       "\nawaiting first response from provider (since 2023-11-14T22:13:20+00:00)"},
      {"awaiting the first chunk", [](core::JobSnapshot& s) { s.first_chunk_pending = true; },
       "\nawaiting first response from provider"},
      {"not awaiting", [](core::JobSnapshot& s) { s.first_chunk_pending = false; }, ""},
      {"a current tool with a brief",
       [&](core::JobSnapshot& s) { s.current_tool = core::JobSnapshotCurrentTool{"grep", "TODO in src", noon}; },
       "\nrunning: wrap_grep \u2014 TODO in src"},
      {"a current tool", [&](core::JobSnapshot& s) { s.current_tool = core::JobSnapshotCurrentTool{"glob", {}, noon}; },
       "\nrunning: wrap_glob"},
      {"a model selection wins over the model",
       [](core::JobSnapshot& s) {
         s.model_selection = "fast";
         s.model = "m1";
       },
       "\nmodel: fast"},
      {"a model with its effort",
       [](core::JobSnapshot& s) {
         s.model = "m1";
         s.reasoning_effort = core::ReasoningEffort::low();
       },
       "\nmodel: m1(low)"},
      {"a model", [](core::JobSnapshot& s) { s.model = "m1"; }, "\nmodel: m1"},
      {"output channels",
       [](core::JobSnapshot& s) {
         s.output_channels = {{core::JobOutputChannel::Stdout, true, 12, "last line", "/s/c.stdout"},
                              {core::JobOutputChannel::Stderr, true, std::nullopt, "", "/s/c.stderr"}};
       },
       "\noutput.stdout: 12 bytes\noutput.stdout.tail: last line\noutput.stdout.log: /s/c.stdout"
       "\noutput.stderr: ? bytes\noutput.stderr.log: /s/c.stderr"},
      {"an unavailable channel still names its log",
       [](core::JobSnapshot& s) {
         s.output_channels = {{core::JobOutputChannel::Stdout, false, 3, "x", "/s/c.stdout"},
                              {core::JobOutputChannel::Stderr, false, {}, {}, ""}};
       },
       "\noutput.stdout.log: /s/c.stdout"},
  };
  for (const Row& row : rows) {
    core::JobSnapshot s = snapshot("job_1", "shell_exec", core::KnownJobKind::Shell, running());
    row.fill(s);
    EXPECT_EQ(render_job_snapshot("job_1", s, "wrap_", std::nullopt),
              "job_id: job_1\ntool: wrap_shell_exec\nkind: shell\nstatus: running" + row.lines)
        << row.label;
  }
}

// ---- list_jobs over the real registry ----

struct Registry {
  base::TempDir tmp;
  std::shared_ptr<jobs::JobRegistry> registry;
  int next = 0;

  Registry() {
    auto [events, receiver] = rt::mpsc::channel<core::DaemonEvent>(8);
    (void)receiver;
    registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
        {events, nullptr, tmp.path(), core::SessionId::random(), std::chrono::seconds(660), std::nullopt, std::nullopt});
  }
  void add(const std::string& handle, const std::string& tool_name, core::KnownJobKind kind, JobStatus status) {
    jobs::JobEntry e;
    e.tool_name = tool_name;
    e.kind = kind;
    e.status = std::move(status);
    e.created_at = e.updated_at = base::Timestamp{1'700'000'000 + next++, 0};
    registry->insert_entry_for_testing(handle, std::move(e));
  }
};

std::string job_lines(std::initializer_list<std::array<const char*, 3>> jobs) {
  std::string out;
  for (const auto& j : jobs) out += fmt::format("\n  - handle: {}\n    tool: {}\n    status: {}", j[0], j[1], j[2]);
  return out;
}

TEST(ListJobs, FiltersAndPages) {
  Registry r;
  r.add("job_a", "shell_exec", core::KnownJobKind::Shell, running());
  r.add("job_b", "shell_exec", core::KnownJobKind::Shell, completed(0));
  r.add("job_c", "subagent:explore", core::KnownJobKind::Subagent, running());
  r.add("job_d", "shell_monitor", core::KnownJobKind::Shell, JobStatus{JobStatus::Queued{}});
  r.add("job_e", "tool_flow:triage", core::KnownJobKind::ToolFlow, failed("boom"));
  r.add("job_f", "shell_service", core::KnownJobKind::Service, JobStatus{JobStatus::Unknown{"paused"}});
  r.add("job_g", "tool_flow", core::KnownJobKind::ToolFlow, running());
  r.add("job_h", "shell_exec", core::KnownJobKind::Shell, JobStatus{JobStatus::Cancelled{}});
  r.add("job_i", "shell_exec", core::KnownJobKind::Shell, completed(1, 5));
  r.add("job_j", "subagents", core::KnownJobKind::Subagent, running());
  const Call call{r.registry, "wrap_"};
  struct Row {
    const char* input;
    std::string text;
  };
  const Row rows[] = {
      {R"({})",
       "total: 6\noffset: 0\nlimit: 5\njobs:" +
           job_lines({{"job_a", "wrap_shell_exec", "running"},
                      {"job_c", "wrap_subagent:explore", "running"},
                      {"job_d", "wrap_shell_monitor", "queued"},
                      {"job_f", "wrap_shell_service", "unknown(paused)"},
                      {"job_g", "wrap_tool_flow", "running"}})},
      {R"({"limit":2,"offset":1,"ignored":true})",
       "total: 6\noffset: 1\nlimit: 2\njobs:" + job_lines({{"job_c", "wrap_subagent:explore", "running"},
                                                           {"job_d", "wrap_shell_monitor", "queued"}})},
      {R"({"offset":9})", "total: 6\noffset: 9\nlimit: 5\njobs:"},
      {R"({"show_type":["subagent"]})",
       "total: 1\noffset: 0\nlimit: 5\njobs:" + job_lines({{"job_c", "wrap_subagent:explore", "running"}})},
      {R"({"show_type":["tool_flow"],"show_dead":true})",
       "total: 2\noffset: 0\nlimit: 5\njobs:" +
           job_lines({{"job_e", "wrap_tool_flow:triage", "failed (boom)"}, {"job_g", "wrap_tool_flow", "running"}})},
      {R"({"show_type":["shell_exec"],"show_dead":true,"limit":10})",
       "total: 4\noffset: 0\nlimit: 10\njobs:" +
           job_lines({{"job_a", "wrap_shell_exec", "running"},
                      {"job_b", "wrap_shell_exec", "completed (exit_code: 0)"},
                      {"job_h", "wrap_shell_exec", "cancelled"},
                      {"job_i", "wrap_shell_exec", "completed (exit_code: 1; timed out after 5s)"}})},
      {R"({"show_type":["shell_monitor","shell_service"]})",
       "total: 2\noffset: 0\nlimit: 5\njobs:" + job_lines({{"job_d", "wrap_shell_monitor", "queued"},
                                                           {"job_f", "wrap_shell_service", "unknown(paused)"}})},
      {R"({"limit":0})", "wrap_list_jobs invalid input: limit must be at least 1."},
      {R"({"show_type":["shell_exec","Subagent"]})",
       "wrap_list_jobs invalid input: invalid show_type value 'Subagent'. Valid values: shell_exec, shell_monitor, "
       "subagent, shell_service, tool_flow"},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = call.run(ListJobsTool{}, boost::json::parse(row.input));
    EXPECT_EQ(text_of(out), row.text) << row.input;
    EXPECT_EQ(out.is_error, row.text.starts_with("wrap_list_jobs invalid input")) << row.input;
  }
  for (const char* bad : {R"({"limit":"5"})", R"({"offset":-1})", R"({"show_dead":null})", R"({"show_type":"shell_exec"})"}) {
    const core::ToolOutput out = call.run(ListJobsTool{}, boost::json::parse(bad));
    EXPECT_TRUE(out.is_error) << bad;
    EXPECT_TRUE(text_of(out).starts_with("wrap_list_jobs invalid input: input does not match the tool schema"))
        << bad << "\n" << text_of(out);
  }
}

// ---- job_status ----

TEST(JobStatus, Answers) {
  auto jobs = std::make_shared<ScriptedJobs>();
  jobs->jobs["known-by-status"] = {std::nullopt, JobStatus{JobStatus::Reserved{}}};
  core::JobSnapshot live = snapshot("sub:a", "subagent:explore", core::KnownJobKind::Subagent, running());
  live.subagent_activity = "read src/main.rs";
  jobs->jobs["sub:a"] = {live, running(), {}, {}, {}, "step 3 of 5"};
  core::JobSnapshot done = snapshot("sub:b", "subagent:explore", core::KnownJobKind::Subagent, completed(0));
  done.subagent_activity = "wrote the report";
  jobs->jobs["sub:b"] = {done, completed(0), {}, {}, {}, "stale"};
  core::JobSnapshot broke = snapshot("sub:c", "subagent:explore", core::KnownJobKind::Subagent, failed("provider"));
  broke.subagent_activity = "gave up";
  jobs->jobs["sub:c"] = {broke, failed("provider")};
  jobs->jobs["flow"] = {snapshot("flow", "tool_flow", core::KnownJobKind::ToolFlow, running()), running()};
  jobs->jobs["odd"] = {snapshot("odd", "x", core::JobKind::unrecognized("future"), running()), running()};
  const Call call{jobs, ""};
  struct Row {
    const char* job_id;
    std::string text;
    bool is_error;
    int progress_calls;
  };
  const Row rows[] = {
      {"nope", "job 'nope' not found", true, 0},
      {"known-by-status", "job_id: known-by-status\nstatus: reserved", false, 0},
      {"sub:a",
       "job_id: sub:a\ntool: subagent:explore\nkind: subagent\nstatus: running\n\nprogress:\nstep 3 of 5\n\n"
       "recent_activity:\nread src/main.rs",
       false, 1},
      {"sub:b", "job_id: sub:b\ntool: subagent:explore\nkind: subagent\nstatus: completed (exit_code: 0)", false, 0},
      {"sub:c",
       "job_id: sub:c\ntool: subagent:explore\nkind: subagent\nstatus: failed (provider)\n\nrecent_activity:\ngave up",
       false, 0},
      {"flow", "job_id: flow\ntool: tool_flow\nkind: job\nstatus: running", false, 0},
      {"odd", "job_id: odd\ntool: x\nkind: job\nstatus: running", false, 0},
  };
  for (const Row& row : rows) {
    jobs->progress_calls = 0;
    const core::ToolOutput out = call.run(JobStatusTool{}, boost::json::object{{"job_id", row.job_id}});
    EXPECT_EQ(text_of(out), row.text) << row.job_id;
    EXPECT_EQ(out.is_error, row.is_error) << row.job_id;
    EXPECT_EQ(jobs->progress_calls, row.progress_calls) << row.job_id;
  }
  const core::ToolOutput missing = call.run(JobStatusTool{}, boost::json::object{});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(text_of(missing).starts_with("job_status invalid input: ")) << text_of(missing);
}

// ---- job_result ----

TEST(JobResult, Answers) {
  base::TempDir tmp;
  const std::filesystem::path kept = tmp / "t.stdout";
  std::ofstream(kept) << "partial";
  auto jobs = std::make_shared<ScriptedJobs>();
  const auto add = [&](const std::string& id, JobStatus status, std::optional<core::ToolOutput> output = {},
                       std::optional<std::string> report = {}) {
    core::JobSnapshot s = snapshot(id, "shell_exec", core::KnownJobKind::Shell, status);
    s.output_channels = {{core::JobOutputChannel::Stdout, true, 7, {}, kept.string()},
                         {core::JobOutputChannel::Stderr, false, {}, {}, (tmp / "t.stderr").string()}};
    jobs->jobs[id] = {s, std::move(status), {}, std::move(output), std::move(report)};
  };
  core::ToolOutput blocks;
  core::ContentBlock block;
  block.value = core::ContentBlock::Text{"hidden", std::nullopt};
  blocks.content = core::ToolResultContent::blocks({block});
  add("reserved", JobStatus{JobStatus::Reserved{}});
  add("queued", JobStatus{JobStatus::Queued{}});
  add("running", running());
  add("unknown", JobStatus{JobStatus::Unknown{"paused"}});
  add("quiet", completed(0), core::ToolOutput::success(""));
  add("no-output", completed(0));
  add("blocks", completed(0), blocks);
  add("timed-out", completed(1, 2), core::ToolOutput::error("shell command timed out after 2s"));
  add("report", failed("ended"), core::ToolOutput::error("raw"), "the report");
  add("failed", failed("panicked"), core::ToolOutput::error("trace"));
  add("failed-quiet", failed("panicked"));
  add("cancelled", JobStatus{JobStatus::Cancelled{}});
  jobs->jobs["gone-logs"] = {snapshot("gone-logs", "shell_exec", core::KnownJobKind::Shell, completed(1, 3)),
                             completed(1, 3), {}, core::ToolOutput::error("late")};
  jobs->jobs["gone-logs"].snapshot->output_channels = {
      {core::JobOutputChannel::Stdout, false, {}, {}, (tmp / "deleted.stdout").string()}};
  const Call call{jobs, ""};
  struct Row {
    const char* job_id;
    std::string text;
    bool is_error;
    bool delivered;
  };
  const Row rows[] = {
      {"nope", "job 'nope' not found", true, false},
      {"reserved", "job reserved is reserved", false, false},
      {"queued", "job queued is queued", false, false},
      {"running", "job running is still running", false, false},
      {"unknown", "job unknown is still running (status: unknown(paused))", false, false},
      {"quiet", "job quiet completed (exit_code: 0)\n\n", false, true},
      {"no-output", "job no-output completed (exit_code: 0)\n\n", false, true},
      {"blocks", "job blocks completed (exit_code: 0)\n\n(block content)", false, true},
      {"timed-out",
       "job timed-out timed out after 2s (exit_code: 1)\npartial output logs:\n  stdout_log: " + kept.string() +
           "\n\nshell command timed out after 2s",
       false, true},
      {"gone-logs", "job gone-logs timed out after 3s (exit_code: 1)\npartial output: no retained logs\n\nlate", false,
       true},
      {"report", "job report failed:\n\nthe report", true, true},
      {"failed", "job failed failed: panicked\n\ntrace", true, true},
      {"failed-quiet", "job failed-quiet failed: panicked", true, true},
      {"cancelled", "job cancelled was cancelled", false, true},
  };
  for (const Row& row : rows) {
    for (int time = 0; time < 2; ++time) {   // the same answer when asked again
      jobs->delivered.clear();
      const core::ToolOutput out = call.run(JobResultTool{}, boost::json::object{{"job_id", row.job_id}});
      EXPECT_EQ(text_of(out), row.text) << row.job_id;
      EXPECT_EQ(out.is_error, row.is_error) << row.job_id;
      EXPECT_TRUE(out.deltas.empty());
      ASSERT_EQ(jobs->delivered.size(), row.delivered ? 1u : 0u) << row.job_id;
      if (row.delivered) {
        EXPECT_EQ(jobs->delivered[0].first, row.job_id);
      }
    }
  }
  const core::ToolOutput bad = call.run(JobResultTool{}, boost::json::object{{"job_id", 5}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(text_of(bad).starts_with("job_result invalid input: input does not match the tool schema"))
      << text_of(bad);
}

// ---- job_block ----

TEST(JobBlock, Admission) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> rows = {
      {R"({"job_id":"j","wait_seconds":60,"timeout_seconds":90})", 60},
      {R"({"job_id":"j","wait_seconds":1,"timeout_seconds":2,"extra":[1]})", 1},
      {R"({"job_id":" j ","wait_seconds":1,"timeout_seconds":2})", 1},
      {R"({"job_id":"j","wait_seconds":90,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":"j","wait_seconds":91,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":"j","wait_seconds":0,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":" \t ","wait_seconds":1,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":"","wait_seconds":1,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":"j","wait_seconds":1})", std::nullopt},
      {R"({"job_id":"j","wait_seconds":-1,"timeout_seconds":90})", std::nullopt},
      {R"({"job_id":"j","wait_seconds":"1","timeout_seconds":90})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& [input, wait] : rows) EXPECT_EQ(admitted_wait_seconds(boost::json::parse(input)), wait) << input;
}

rt::Task<std::pair<core::ToolOutput, rt::Duration>> timed_block(std::shared_ptr<ScriptedJobs> jobs,
                                                                 boost::json::value input) {
  core::ToolContext context{"/tmp", {}, jobs, "s", "a"};
  JobBlockTool tool;
  jobs->born = rt::current_clock().now();
  core::ToolOutput out = co_await tool.execute(std::move(input), context);
  co_return std::pair(std::move(out), rt::current_clock().now() - jobs->born);
}

TEST(JobBlock, WaitsOnAManualClock) {
  struct Row {
    const char* label;
    std::string job_id;
    ScriptedJobs::Job job;
    std::uint64_t wait;
    std::string text;
    bool is_error;
    rt::Duration waited;
    int polls;
  };
  const Row rows[] = {
      {"done at 3.1 s: seen at the first poll after", "j", {{}, completed(0), 3100ms, core::ToolOutput::success("ok")},
       10, "job j completed (exit_code: 0)\n\nok", false, 3250ms, 14},
      {"still queued when the wait ends", "j", {{}, JobStatus{JobStatus::Queued{}}}, 2,
       "job j is still running after waiting 2s", false, 2s, 9},
      {"an unknown status is still live", "j", {{}, JobStatus{JobStatus::Unknown{"later"}}}, 1,
       "job j is still running after waiting 1s", false, 1s, 5},
      {"already failed", "j", {{}, failed("boom"), {}, core::ToolOutput::error("out")}, 5, "job j failed: boom\n\nout",
       true, 0s, 1},
      {"cancelled", "j", {{}, JobStatus{JobStatus::Cancelled{}}}, 5, "job j was cancelled", false, 0s, 1},
      {"unknown to the registry", "other", {}, 5, "job 'other' not found", true, 0s, 1},
      {"the id is looked up as given", " j ", {{}, completed(0)}, 5, "job ' j ' not found", true, 0s, 1},
  };
  for (const Row& row : rows) {
    auto jobs = std::make_shared<ScriptedJobs>();
    jobs->jobs["j"] = row.job;
    boost::json::object input{{"job_id", row.job_id}, {"wait_seconds", row.wait}, {"timeout_seconds", row.wait + 1}};
    rt::TestRuntime runtime;
    auto [out, waited] = runtime.block_on(timed_block(jobs, input));
    EXPECT_EQ(text_of(out), row.text) << row.label;
    EXPECT_EQ(out.is_error, row.is_error) << row.label;
    EXPECT_EQ(waited, row.waited) << row.label;
    EXPECT_EQ(jobs->status_calls, row.polls) << row.label;
  }
  const core::ToolOutput refused =
      Call{std::make_shared<ScriptedJobs>(), ""}.run(JobBlockTool{}, boost::json::object{{"job_id", "j"}});
  EXPECT_EQ(text_of(refused),
            "invalid job_block input: job_id is required and wait_seconds must be less than timeout_seconds");
  EXPECT_TRUE(refused.is_error);
}

// ---- job_cancel ----

TEST(JobCancel, Answers) {
  auto jobs = std::make_shared<ScriptedJobs>();
  jobs->jobs["job_1"] = {{}, running()};
  const Call call{jobs, ""};
  const core::ToolOutput ok = call.run(JobCancelTool{}, boost::json::object{{"job_id", "job_1"}});
  EXPECT_EQ(text_of(ok), "Job job_1 cancelled.");
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(jobs->cancelled, std::vector<std::string>{"job_1"});
  const core::ToolOutput unknown = call.run(JobCancelTool{}, boost::json::object{{"job_id", "nope"}});
  EXPECT_EQ(text_of(unknown), "invalid input");
  EXPECT_TRUE(unknown.is_error);
  const core::ToolOutput bad = call.run(JobCancelTool{}, boost::json::object{{"id", "job_1"}});
  EXPECT_TRUE(text_of(bad).starts_with("job_cancel invalid input: input does not match the tool schema: missing field"))
      << text_of(bad);
  EXPECT_EQ(jobs->cancelled.size(), 1u);
  EXPECT_FALSE(JobCancelTool{}.is_read_only());
  EXPECT_TRUE(JobStatusTool{}.is_read_only());
  EXPECT_TRUE(ListJobsTool{}.is_read_only());
}

}  // namespace
}  // namespace ow::daemon::tools::job_tools_test
