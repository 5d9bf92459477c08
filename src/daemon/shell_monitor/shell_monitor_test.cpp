#include "daemon/shell_monitor/shell_monitor.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "daemon/jobs/job_registrar.hpp"
#include "daemon/jobs/job_registry.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "daemon/shell_process/process_group_testing.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::shell_monitor {
namespace {

using shell_process::testing::group_has_live_member;
using shell_process::testing::eventually;

using namespace std::chrono_literals;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& text_of(const core::ToolOutput& output) { return std::get<0>(output.content.value); }

// ---- the budget arithmetic ----

TEST(ShellMonitorBudget, AttemptLimitsAndRetries) {
  const rt::Instant t0{};
  struct LimitRow {
    const char* label;
    std::optional<std::uint64_t> attempt_timeout;
    rt::Duration remaining;
    std::optional<rt::Duration> limit;
  };
  const LimitRow limits[] = {
      {"no attempt timeout: the rest in whole seconds", std::nullopt, 9500ms, 9s},
      {"below one second: the fraction", std::nullopt, 400ms, 400ms},
      {"attempt timeout while that much remains", 5, 9500ms, 5s},
      {"attempt timeout with exactly as many whole seconds left", 5, 5900ms, 5s},
      {"fewer whole seconds than the attempt timeout", 5, 4500ms, 4500ms},
      {"deadline reached", std::nullopt, 0ms, std::nullopt},
      {"deadline passed", 5, -1s, std::nullopt},
  };
  for (const LimitRow& row : limits) {
    const rt::Instant deadline = t0 + 100s;
    EXPECT_EQ(attempt_timeout(row.attempt_timeout, deadline, deadline - row.remaining), row.limit) << row.label;
  }
  struct RetryRow {
    rt::Duration now;
    rt::Duration delay;
    bool retry;
  };
  const RetryRow retries[] = {{6s, 3s, true}, {7s, 3s, false}, {9s, 3s, false}, {9s, 0s, true}, {10s, 0s, false}};
  for (const RetryRow& row : retries) {
    EXPECT_EQ(should_retry(t0 + row.now, t0 + 10s, row.delay), row.retry)
        << "now=" << row.now.count() << " delay=" << row.delay.count();
  }
}

// ---- the loop against a scripted runner on a manual clock ----

// One scripted attempt: how long it runs, then its exit code or its error, and what it printed.
struct Step {
  rt::Duration takes{0};
  std::optional<ShellCommandError> error;
  int exit_code = 1;
  std::string out;
};

struct Script {
  std::vector<Step> steps;
  std::size_t next = 0;
  rt::Instant start{};
  std::vector<rt::Duration> starts;
  std::vector<rt::Duration> limits;
  std::vector<bool> fresh_final_files;
};

// Runs like bash under a limit: an attempt that would outlast it stops there, timed out.
rt::Task<AttemptResult> scripted_attempt(std::shared_ptr<Script> script, AttemptRun run) {
  const Step step = script->steps[std::min(script->next++, script->steps.size() - 1)];
  rt::Clock& clock = rt::current_clock();
  script->starts.push_back(clock.now() - script->start);
  script->limits.push_back(std::chrono::duration_cast<rt::Duration>(run.timeout));
  std::error_code ec;
  script->fresh_final_files.push_back(std::filesystem::file_size(run.tee.stdout_path, ec) == 0 && !ec &&
                                      std::filesystem::file_size(run.tee.stderr_path, ec) == 0 && !ec);
  // What bash prints: the wrapper's boundary is this run's own.
  std::string printed = step.out;
  for (std::size_t at = printed.find(shell_env::kEnvBoundary); at != std::string::npos;
       at = printed.find(shell_env::kEnvBoundary, at + run.tee.env_boundary_line.size()))
    printed.replace(at, shell_env::kEnvBoundary.size(), run.tee.env_boundary_line);
  std::ofstream(run.tee.stdout_path, std::ios::app) << printed;
  if (step.takes >= run.timeout) {
    const rt::Duration limit = std::chrono::duration_cast<rt::Duration>(run.timeout);
    co_await rt::sleep(clock, limit);
    co_return AttemptResult(std::unexpect,
                            ShellCommandError{ShellCommandError::TimedOut{shell_process::timeout_whole_seconds(run.timeout)}});
  }
  co_await rt::sleep(clock, step.takes);
  if (step.error) co_return AttemptResult(std::unexpect, *step.error);
  BashRunOutput output;
  output.exit_code = step.exit_code;
  output.stdout_bytes = printed;
  output.stdout_total = printed.size();
  co_return output;
}

rt::Task<core::ToolOutput> run_scripted(ShellMonitorRequest request, std::shared_ptr<Script> script) {
  script->start = rt::current_clock().now();
  AttemptRunner runner = [script](AttemptRun attempt) { return scripted_attempt(script, std::move(attempt)); };
  co_return co_await run_shell_monitor_with(std::move(request), std::move(runner));
}

TEST(ShellMonitorLoop, AttemptScheduleAndAnswers) {
  const ShellCommandError spawn_failure{ShellCommandError::Spawn{"No such file or directory (os error 2)"}};
  struct Row {
    const char* label;
    std::uint64_t retry;
    std::uint64_t max_wait;
    std::optional<std::uint64_t> attempt_timeout;
    std::vector<Step> steps;
    std::vector<rt::Duration> starts;
    std::vector<rt::Duration> limits;
    std::string text;
    bool is_error;
  };
  const Row rows[] = {
      {"a probe that succeeds at once",
       3, 10, std::nullopt, {{0s, std::nullopt, 0, "ready\n__ENV_BOUNDARY__\ndeclare -x A=\"1\"\n"}},
       {0s}, {10s},
       "exit_code=0\nattempts=1\nelapsed_seconds=0\nmax_wait_seconds=10\nstdout:\nready\n\nstderr:\n", false},
      {"a probe that fails at once every time",
       3, 10, std::nullopt, {{0s, std::nullopt, 1, "not yet\n"}},
       {0s, 3s, 6s, 9s}, {10s, 7s, 4s, 1s},
       "shell_monitor failed\nattempts=4\nelapsed_seconds=9\nmax_wait_seconds=10\nlast_exit_code=1\nstdout:\nnot "
       "yet\n\nstderr:\n",
       true},
      {"a hanging probe is stopped by the attempt timeout and retried",
       1, 12, 5, {{1h}},
       {0s, 6s}, {5s, 5s},
       "shell_monitor failed\nattempts=2\nelapsed_seconds=11\nmax_wait_seconds=12\nlast_error=shell command timed "
       "out after 5s",
       true},
      {"less than a second left: the attempt gets the fraction",
       1, 2, std::nullopt, {{500ms, std::nullopt, 2, ""}},
       {0s, 1500ms}, {2s, 500ms},
       "shell_monitor failed\nattempts=2\nelapsed_seconds=2\nmax_wait_seconds=2\nlast_error=shell command timed "
       "out after 1s",
       true},
      {"a spawn failure ends the loop with budget left",
       1, 60, std::nullopt, {{0s, spawn_failure}},
       {0s}, {60s},
       "shell_monitor failed\nattempts=1\nelapsed_seconds=0\nmax_wait_seconds=60\nlast_error=failed to spawn bash: "
       "No such file or directory (os error 2)",
       true},
      {"success after failures counts every attempt",
       2, 30, std::nullopt, {{1s, std::nullopt, 1, "no\n"}, {1s, std::nullopt, 1, "no\n"}, {1s, std::nullopt, 0, "up\n"}},
       {0s, 3s, 6s}, {30s, 27s, 24s},
       "exit_code=0\nattempts=3\nelapsed_seconds=7\nmax_wait_seconds=30\nstdout:\nup\n\nstderr:\n"
       "\nnote: shell environment capture was unavailable; session environment left unchanged",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    base::TempDir dir;
    ShellMonitorRequest request;
    request.command = "probe";
    request.stem = "call";
    request.output_dir = dir.path() / "shell";
    request.retry_seconds = row.retry;
    request.max_wait_seconds = row.max_wait;
    request.attempt_timeout_seconds = row.attempt_timeout;
    auto script = std::make_shared<Script>();
    script->steps = row.steps;
    rt::TestRuntime runtime;
    const core::ToolOutput out = runtime.block_on(run_scripted(request, script));
    EXPECT_EQ(text_of(out), row.text);
    EXPECT_EQ(out.is_error, row.is_error);
    EXPECT_EQ(script->starts, row.starts);
    EXPECT_EQ(script->limits, row.limits);
    // Every attempt started on fresh, empty final files; no attempt file is left behind.
    EXPECT_EQ(script->fresh_final_files, std::vector<bool>(row.starts.size(), true));
    for (const auto& entry : std::filesystem::directory_iterator(request.output_dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".attempt-"), std::string::npos) << entry.path();
    }
  }
}

TEST(ShellMonitorLoop, FinalFilesAndFlowBack) {
  struct Row {
    const char* label;
    bool background;
    Step step;
    std::string final_stdout;
    std::size_t deltas;
  };
  const Row rows[] = {
      {"foreground success keeps the user's output and flows the capture back", false,
       {0s, std::nullopt, 0, "up\n__ENV_BOUNDARY__\ndeclare -x READY=\"1\"\n"}, "up\n", 1},
      {"background success flows nothing back", true, {0s, std::nullopt, 0, "up\n"}, "up\n", 0},
      {"a failed last attempt is persisted too", false, {0s, std::nullopt, 7, "down\n"}, "down\n", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    base::TempDir dir;
    ShellMonitorRequest request;
    request.stem = "s";
    request.output_dir = dir.path() / "shell";
    request.max_wait_seconds = 1;
    request.background = row.background;
    request.env.env_vars = {{"PATH", "/usr/bin:/bin"}};
    auto script = std::make_shared<Script>();
    script->steps = {row.step};
    rt::TestRuntime runtime;
    const core::ToolOutput out = runtime.block_on(run_scripted(request, script));
    EXPECT_EQ(slurp(request.output_dir / "s.stdout"), row.final_stdout);
    EXPECT_TRUE(std::filesystem::exists(request.output_dir / "s.stderr"));
    ASSERT_EQ(out.deltas.size(), row.deltas);
    if (row.deltas == 1) {
      const auto& update = std::get<core::StateDelta::EnvUpdate>(out.deltas[0].v);
      EXPECT_EQ(update.env_vars.at("READY"), "1");
    }
    EXPECT_EQ(text_of(out).find("note: shell environment capture"), std::string::npos) << text_of(out);
  }
}

TEST(ShellMonitorLoop, FailureTexts) {
  struct Row {
    const char* label;
    std::optional<AttemptResult> last;
    std::string detail;
  };
  BashRunOutput exited;
  exited.exit_code = 3;
  exited.stdout_bytes = std::string(5000, 'o') + "\n__ENV_BOUNDARY__\nsecret";
  exited.stderr_bytes = "bad";
  const Row rows[] = {
      {"no attempt could start", std::nullopt,
       "last_error=max_wait_seconds elapsed before another attempt could start"},
      {"a run error", AttemptResult(std::unexpect, ShellCommandError{ShellCommandError::TimedOut{4}}),
       "last_error=shell command timed out after 4s"},
      {"a completed run: the tails of its output, a boundary line it printed itself included", exited,
       "last_exit_code=3\nstdout:\n" + std::string(4072, 'o') + "\n__ENV_BOUNDARY__\nsecret\nstderr:\nbad"},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = monitor_failure_output(row.last, 2, 5, 10, false);
    EXPECT_EQ(text_of(out), "shell_monitor failed\nattempts=2\nelapsed_seconds=5\nmax_wait_seconds=10\n" + row.detail)
        << row.label;
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.deltas.empty());
  }
}

// ---- the tool ----

// A session under a temporary sessions root, with the tool and a context for its calls.
struct Session {
  rt::Runtime runtime;   // one for the whole test: background jobs outlive the call that starts them
  base::TempDir root;
  core::SessionId id = core::SessionId::random();
  ShellMonitorTool tool{root.path(), id, ShellBehavior::from_process_env()};
  shell_exec::ShellExecTool exec{root.path(), id, ShellBehavior::from_process_env()};
  core::ToolContext context{root.path(), {}, nullptr, "s", "a"};
  std::shared_ptr<jobs::JobRegistry> registry;

  Session() {
    context.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    context.working_dir = root.path();
  }
  void with_registry() {
    auto [events, receiver] = rt::mpsc::channel<core::DaemonEvent>(64);
    (void)receiver;
    registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
        {events, nullptr, root.path(), id, std::chrono::seconds(660), std::nullopt, std::nullopt});
    context.job_manager = registry;
    context.background_jobs = std::make_shared<jobs::JobRegistryRegistrar>(registry, std::nullopt, std::nullopt, nullptr);
  }
  template <class T>
  T run(rt::Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  core::ToolOutput call(boost::json::object input, std::optional<std::string> call_id = std::string("call")) {
    context.tool_use_id = std::move(call_id);
    return run(tool.execute(boost::json::value(std::move(input)), context));
  }
};

TEST(ShellMonitorTool, RefusedInput) {
  Session s;
  s.context.tool_name_prefix = "wrap_";
  struct Row {
    boost::json::value input;
    std::string message;
  };
  const std::string ampersand =
      "Shell backgrounding with '&' is not supported. Remove the '&' from the command and pass `background: true` "
      "instead.";
  const Row rows[] = {
      {boost::json::object{}, "missing required field: command"},
      {boost::json::array{}, "missing required field: command"},
      {boost::json::object{{"command", 7}}, "missing required field: command"},
      {boost::json::object{{"command", "sleep 5 &"}}, ampersand},
      {boost::json::object{{"command", "true"}, {"retry_seconds", 0}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", -2}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", 1.5}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", 2.0}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", "3"}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", nullptr}}, "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"retry_seconds", 0}, {"max_wait_seconds", 0}},
       "retry_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"max_wait_seconds", 0}}, "max_wait_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"attempt_timeout_seconds", 0}},
       "attempt_timeout_seconds must be a positive integer"},
      {boost::json::object{{"command", "true"}, {"max_wait_seconds", UINT64_MAX}}, "max_wait_seconds is too large"},
  };
  for (const Row& row : rows) {
    s.context.tool_use_id = "c";
    const core::ToolOutput out = s.run(s.tool.execute(row.input, s.context));
    EXPECT_EQ(text_of(out), "wrap_shell_monitor invalid input: " + row.message) << boost::json::serialize(row.input);
    EXPECT_TRUE(out.is_error);
  }
  EXPECT_TRUE(s.tool.requires_exclusive_batch());
  EXPECT_TRUE(s.tool.manages_own_deadline());
  EXPECT_TRUE(s.tool.supports_manual_backgrounding());
  EXPECT_EQ(s.tool.default_timeout_seconds(), std::nullopt);
}

// A registrar that answers from a fixed result.
class FakeRegistrar final : public core::BackgroundJobRegistrar {
 public:
  explicit FakeRegistrar(std::expected<std::string, core::ToolError> answer) : answer_(std::move(answer)) {}
  rt::Task<std::expected<std::string, core::ToolError>> register_background_job(core::BackgroundJobRequest request) override {
    requests.push_back(std::move(request));
    co_return answer_;
  }
  std::vector<core::BackgroundJobRequest> requests;

 private:
  std::expected<std::string, core::ToolError> answer_;
};

TEST(ShellMonitorTool, BackgroundRegistration) {
  Session s;
  const boost::json::object background{{"command", "curl -sf localhost:8080/health"}, {"background", true}};
  EXPECT_EQ(text_of(s.call(background)), "background mode is not available in this context");
  s.context.background_jobs =
      std::make_shared<FakeRegistrar>(std::unexpected(core::ToolError{core::ToolError::JobLimitReached{}}));
  const core::ToolOutput refused = s.call(background);
  EXPECT_EQ(text_of(refused), "background job limit reached; cannot background this command");
  EXPECT_TRUE(refused.is_error);

  auto accepting = std::make_shared<FakeRegistrar>(std::string("shell_monitor:health-ab12"));
  s.context.background_jobs = accepting;
  s.context.tool_name_prefix = "wrap_";
  s.context.subagent_handle = "sub-1";
  boost::json::object named = background;
  named["name"] = " health ";
  const core::ToolOutput accepted = s.call(named, std::string("toolu/01"));
  EXPECT_EQ(text_of(accepted),
            "wrap_shell_monitor backgrounded as job shell_monitor:health-ab12. Use wrap_job_status or wrap_job_result "
            "to check on it.");
  EXPECT_FALSE(accepted.is_error);
  ASSERT_EQ(accepting->requests.size(), 1u);
  EXPECT_EQ(accepting->requests[0].tool_name, "shell_monitor");
  EXPECT_EQ(accepting->requests[0].label, "health");
  EXPECT_EQ(accepting->requests[0].output_stem, "toolu_01");
  EXPECT_EQ(accepting->requests[0].owner, "sub-1");
  EXPECT_EQ(accepting->requests[0].command_line, "curl -sf localhost:8080/health");
  named["name"] = "Not A Label";
  s.call(named);
  EXPECT_EQ(accepting->requests.back().label, "curl-sf");
}

// Waits for the first terminal job of the registry and returns its retained output.
rt::Task<std::optional<core::ToolOutput>> terminal_output(std::shared_ptr<jobs::JobRegistry> registry,
                                                          std::string handle) {
  for (int i = 0; i < 3000; ++i) {
    auto entry = registry->entry(handle);
    if (entry && entry->status.is_terminal()) co_return entry->output;
    co_await rt::sleep(10ms);
  }
  co_return std::nullopt;
}

std::string handle_of(const core::ToolOutput& answer) {
  const std::string& text = text_of(answer);
  const std::string marker = " backgrounded as job ";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return text.substr(from, text.find(". Use ", from) - from);
}

TEST(ShellMonitorTool, RealProbesWaitForAFileABackgroundCommandCreates) {
  Session s;
  s.with_registry();
  struct Row {
    const char* label;
    bool background;
  };
  for (const Row row : {Row{"foreground", false}, Row{"background", true}}) {
    SCOPED_TRACE(row.label);
    const std::filesystem::path marker = s.root / (std::string("ready-") + row.label);
    s.context.tool_use_id = std::string("maker-") + row.label;
    const std::filesystem::path attempts = s.root / (std::string("attempts-") + row.label);
    // The file appears two seconds after the first attempt looked for it.
    const std::string make = "until [ -s '" + attempts.string() + "' ]; do sleep 0.1; done; sleep 2; touch '" +
                             marker.string() + "'";
    const core::ToolOutput maker =
        s.run(s.exec.execute(boost::json::object{{"command", make}, {"background", true}}, s.context));
    ASSERT_FALSE(handle_of(maker).empty()) << text_of(maker);

    const std::string call_id = std::string("probe-") + row.label;
    boost::json::object probe{{"command", "echo x >> '" + attempts.string() + "'; test -f '" + marker.string() +
                                              "' && echo found && export SEEN=yes"},
                              {"retry_seconds", 1},
                              {"max_wait_seconds", 30}};
    core::ToolOutput out;
    if (row.background) {
      probe["background"] = true;
      const core::ToolOutput answer = s.call(probe, call_id);
      const std::string handle = handle_of(answer);
      ASSERT_TRUE(handle.starts_with("shell_monitor:echo-x-")) << text_of(answer);
      auto ended = s.run(terminal_output(s.registry, handle));
      ASSERT_TRUE(ended);
      out = *ended;
      const auto snapshot = s.registry->snapshots();
      EXPECT_TRUE(std::any_of(snapshot.begin(), snapshot.end(), [&](const core::JobSnapshot& j) {
        return j.handle == handle && j.output_channels.size() == 2 &&
               j.output_channels[0].path == (s.tool.output_dir() / (call_id + ".stdout")).string();
      }));
    } else {
      out = s.call(probe, call_id);
    }
    const std::string& text = text_of(out);
    EXPECT_FALSE(out.is_error) << text;
    EXPECT_TRUE(text.starts_with("exit_code=0\nattempts=")) << text;
    EXPECT_EQ(text.find("attempts=1\n"), std::string::npos) << "the file appears only after the first attempt";
    EXPECT_NE(text.find("\nmax_wait_seconds=30\nstdout:\nfound\n"), std::string::npos) << text;
    EXPECT_EQ(out.deltas.size(), row.background ? 0u : 1u);
    EXPECT_EQ(slurp(s.tool.output_dir() / (call_id + ".stdout")), "found\n");
    for (const auto& entry : std::filesystem::directory_iterator(s.tool.output_dir())) {
      EXPECT_EQ(entry.path().filename().string().find(".attempt-"), std::string::npos) << entry.path();
    }
  }
}

TEST(ShellMonitorTool, EachHangingAttemptIsKilledWithItsGroup) {
  Session s;
  const std::filesystem::path pids = s.root / "pids";
  const core::ToolOutput out = s.call({{"command", "echo $$ >> '" + pids.string() + "'; sleep 30"},
                                       {"attempt_timeout_seconds", 1},
                                       {"retry_seconds", 1},
                                       {"max_wait_seconds", 4}});
  const std::string& text = text_of(out);
  ASSERT_TRUE(text.starts_with("shell_monitor failed\nattempts=")) << text;
  EXPECT_TRUE(text.ends_with("\nlast_error=shell command timed out after 1s")) << text;
  const std::size_t attempts = std::stoul(text.substr(text.find("attempts=") + 9));
  std::istringstream lines(slurp(pids));
  std::vector<long> groups;
  for (long pgid = 0; lines >> pgid;) groups.push_back(pgid);
  EXPECT_GE(groups.size(), 2u);
  EXPECT_EQ(groups.size(), attempts);
  for (long pgid : groups) EXPECT_TRUE(eventually([&] { return !group_has_live_member(pgid); })) << pgid;
}

TEST(ShellMonitorTool, ABackgroundCallWithAnImpossibleBudgetEndsItsJobWithTheRefusal) {
  Session s;
  s.with_registry();
  const core::ToolOutput answer =
      s.call({{"command", "true"}, {"background", true}, {"max_wait_seconds", UINT64_MAX}});
  const std::string handle = handle_of(answer);
  ASSERT_FALSE(handle.empty()) << text_of(answer);
  auto ended = s.run(terminal_output(s.registry, handle));
  ASSERT_TRUE(ended);
  EXPECT_EQ(text_of(*ended), "shell_monitor invalid input: max_wait_seconds is too large");
}

TEST(ShellMonitorTool, DefaultsWithoutNumbers) {
  Session s;
  const core::ToolOutput out = s.call({{"command", "printf ok"}});
  EXPECT_TRUE(text_of(out).starts_with("exit_code=0\nattempts=1\nelapsed_seconds=")) << text_of(out);
  EXPECT_NE(text_of(out).find("\nmax_wait_seconds=60\nstdout:\nok\nstderr:\n"), std::string::npos) << text_of(out);
}

}  // namespace
}  // namespace ow::daemon::shell_monitor
