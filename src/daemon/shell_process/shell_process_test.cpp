#include "daemon/shell_process/shell_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/log/log.hpp"
#include "base/test_temp_dir.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "daemon/shell_process/process_group_testing.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::shell_process {
namespace {

using namespace std::chrono_literals;
using RunResult = std::expected<BashRunOutput, ShellCommandError>;

// Real processes need real time: a multi-thread runtime on the system clock.
template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime;
  return runtime.block_on(std::move(task));
}

EnvMap base_env() { return EnvMap{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}; }

ScriptDispatch argv(std::string script) {
  ScriptDispatch d;
  d.script = std::move(script);
  return d;
}

RunResult bash(std::string script, std::chrono::nanoseconds timeout = 10s, std::optional<OutputTee> tee = std::nullopt,
               EnvMap env = base_env(), std::filesystem::path cwd = "/") {
  return run(run_bash(argv(std::move(script)), std::move(tee), timeout, std::move(env), std::move(cwd),
                      resolve_bash_path_from_process_env()));
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// No member of the group is alive, within five seconds.
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 100; ++i) {
    if (!testing::group_has_live_member(pgid)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Waits for a process to vanish entirely (killed and reaped), up to a few seconds.
bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 100 && !process_gone(pid); ++i) std::this_thread::sleep_for(50ms);
  return process_gone(pid);
}

pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 100; ++i) {
    const std::string text = slurp(p);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(Runner, TimeoutSeconds) {
  const std::pair<std::chrono::nanoseconds, std::uint64_t> rows[] = {
      {0ns, 0}, {500ms, 1}, {2500ms, 2}, {90500ms, 90}, {1s, 1}};
  for (const auto& [timeout, seconds] : rows) EXPECT_EQ(timeout_whole_seconds(timeout), seconds);
}

TEST(Runner, ExitStatusesAgainstBash) {
  struct Row {
    const char* script;
    int exit_code;
    std::optional<int> signal;
    const char* out;
    const char* err;
  };
  const Row rows[] = {
      {"printf hi; printf oops >&2; exit 3", 3, std::nullopt, "hi", "oops"},
      {"kill -TERM $$", -1, 15, "", ""},
      {"read x; echo \"rc=$?\"", 0, std::nullopt, "rc=1\n", ""},
      {"ls /proc/self/fd", 0, std::nullopt, "0\n1\n2\n3\n", ""},
  };
  for (const Row& row : rows) {
    const RunResult r = bash(row.script);
    ASSERT_TRUE(r) << row.script << ": " << r.error().display();
    EXPECT_EQ(r->exit_code, row.exit_code) << row.script;
    EXPECT_EQ(r->signal, row.signal) << row.script;
    EXPECT_EQ(r->stdout_bytes, row.out) << row.script;
    EXPECT_EQ(r->stderr_bytes, row.err) << row.script;
    EXPECT_FALSE(r->via_tempfile);
  }
}

TEST(Runner, EnvironmentIsExactlyTheMapWithoutStartupNames) {
  ::setenv("OW_SHELL_TEST_LEAK", "1", 1);
  EnvMap env = base_env();
  env["A"] = "one two";
  env["BASH_ENV"] = "/nonexistent";
  env["ENV"] = "/nonexistent";
  env["BASH_FUNC_f%%"] = "() { echo hijacked; }";
  const RunResult r = bash("env -0", 10s, std::nullopt, env);
  ::unsetenv("OW_SHELL_TEST_LEAK");
  ASSERT_TRUE(r);
  EnvMap seen;
  std::string_view rest = r->stdout_bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    const std::size_t eq = entry.find('=');
    seen[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  // bash adds its own PWD, SHLVL and "_"; nothing else may appear but the bare-repository guard.
  for (const char* own : {"PWD", "SHLVL", "_", "OLDPWD"}) seen.erase(own);
  EXPECT_EQ(seen, (EnvMap{{"A", "one two"},
                          {"GIT_CONFIG_COUNT", "1"},
                          {"GIT_CONFIG_KEY_0", "safe.bareRepository"},
                          {"GIT_CONFIG_VALUE_0", "explicit"},
                          {"PATH", base_env()["PATH"]}}));
}

TEST(Runner, BareRepositoryGuardGoesLastAndOnce) {
  struct Row {
    const char* name;
    EnvMap given;
    EnvMap expected;
  };
  const Row rows[] = {
      {"nothing set", {}, {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"}}},
      {"after the developer's entries",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "all"}},
       {{"GIT_CONFIG_COUNT", "2"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "all"},
        {"GIT_CONFIG_KEY_1", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_1", "explicit"}}},
      {"already last: a captured environment does not grow",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"}},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"}}},
      {"a count git refuses stays: git then runs nothing", {{"GIT_CONFIG_COUNT", "x"}}, {{"GIT_CONFIG_COUNT", "x"}}},
      {"after the -c parameters too",
       {{"GIT_CONFIG_PARAMETERS", "'safe.bareRepository'='all'"}},
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "explicit"},
        {"GIT_CONFIG_PARAMETERS", "'safe.bareRepository'='all' 'safe.bareRepository'='explicit'"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvMap env = row.given;
    add_safe_bare_repository_config(env);
    EXPECT_EQ(env, row.expected);
    add_safe_bare_repository_config(env);
    EXPECT_EQ(env, row.expected);
  }
}

// A repository the agent planted by writing plain files (HEAD, config, objects/, refs/) is
// bare to git, which would otherwise adopt it on discovery and run its core.fsmonitor.
TEST(Runner, GitRefusesAPlantedBareRepository) {
  base::TempDir tmp;
  const std::filesystem::path root = std::filesystem::canonical(tmp.path());
  const std::filesystem::path project = root / "project";
  const std::filesystem::path marker = root / "pwned";
  std::filesystem::create_directories(project);
  EnvMap env = base_env();
  env["HOME"] = root.string();
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  ASSERT_EQ(bash("git init -q . && git status >/dev/null", 20s, std::nullopt, env, project)->exit_code, 0);
  auto plant = [&](const std::filesystem::path& dir, const std::string& extra) {
    std::filesystem::create_directories(dir / "objects");
    std::filesystem::create_directories(dir / "refs");
    std::ofstream(dir / "HEAD") << "ref: refs/heads/main\n";
    std::ofstream(dir / "config") << "[core]\n\trepositoryformatversion = 0\n" << extra << "\tfsmonitor = touch '"
                                  << marker.string() << "'; false\n";
  };
  plant(project / "sub", "\tbare = false\n\tworktree = .\n");
  plant(project / "deep/er", "\tbare = true\n");
  struct Row {
    const char* name;
    std::string script;
    EnvMap extra;
  };
  const Row rows[] = {
      {"status inside the planted directory", "cd sub && git status", {}},
      {"a deeper one, named by -C", "git -C deep/er status", {}},
      {"diff and log look for a repository the same way", "cd sub && git diff; git log", {}},
      {"the developer's own entry cannot re-open it",
       "cd sub && git status",
       {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "safe.bareRepository"}, {"GIT_CONFIG_VALUE_0", "all"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvMap run_env = env;
    for (const auto& [k, v] : row.extra) run_env[k] = v;
    const RunResult r = bash(row.script, 20s, std::nullopt, run_env, project);
    ASSERT_TRUE(r);
    EXPECT_NE(r->exit_code, 0);
    EXPECT_NE(r->stderr_bytes.find("cannot use bare repository"), std::string::npos) << r->stderr_bytes;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The project's own repository and an explicitly named bare one keep working.
  EXPECT_EQ(bash("git status --short >/dev/null", 20s, std::nullopt, env, project)->exit_code, 0);
  EXPECT_EQ(bash("git --git-dir=deep/er rev-parse --is-bare-repository", 20s, std::nullopt, env, project)->stdout_bytes,
            "true\n");
}

TEST(Runner, MissingWorkingDirectoryIsSpawnError) {
  const RunResult r = bash("true", 10s, std::nullopt, base_env(), "/nonexistent/dir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "failed to spawn bash: No such file or directory (os error 2)");
}

TEST(Runner, TimeOutsKillTheGroup) {
  base::TempDir tmp;
  struct Row {
    std::string script;
    std::chrono::nanoseconds timeout;
    std::string expected;
  };
  const std::string pidfile = (tmp / "pid").string();
  const Row rows[] = {
      {"echo $$ > " + pidfile + "; sleep 10", 500ms, "shell command timed out after 1s"},
      // A background sleep of the group holds the pipes after bash exits.
      {"echo $$ > " + pidfile + "; sleep 100 & exit 0", 500ms, "shell command timed out after 1s"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(pidfile);
    const RunResult r = bash(row.script, row.timeout);
    ASSERT_FALSE(r) << row.script;
    EXPECT_EQ(r.error().display(), row.expected);
    const pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(group_gone(pid)) << row.script;
    EXPECT_TRUE(eventually_gone(pid)) << "bash left a zombie: " << row.script;
  }
}

// A grandchild that left the group and keeps our pipes open: the clean-up gives up on the pump
// that was not yet taken by the completion wait.
TEST(Runner, EscapedGrandchildNamesTheStuckPump) {
  base::TempDir tmp;
  struct Row {
    const char* script;
    const char* channel;
  };
  const Row rows[] = {
      // bash exits at once; the completion wait took the stdout pump, so stderr is the one waited on.
      {"setsid bash -c 'echo $$ > {pid}; exec sleep 30' & exit 0", "stderr"},
      // bash still runs at the time-out; the grandchild holds only stdout.
      {"setsid bash -c 'echo $$ > {pid}; exec sleep 30' 2>/dev/null & sleep 10", "stdout"},
  };
  for (const Row& row : rows) {
    const std::filesystem::path pidfile = tmp / "grandchild";
    std::filesystem::remove(pidfile);
    std::string script = row.script;
    script.replace(script.find("{pid}"), 5, pidfile.string());
    const RunResult r = bash(script, 500ms);
    const pid_t grandchild = read_pid(pidfile);
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              std::string("shell cancellation cleanup could not join the ") + row.channel + " output pump")
        << row.script;
  }
}

TEST(Runner, CancellationEndsTheRun) {
  auto cancel = std::make_shared<ShellCancellation>();
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->cancel();
  });
  const RunResult r = run(run_bash_inner(argv("sleep 10"), std::nullopt, 10s, base_env(), "/",
                                         resolve_bash_path_from_process_env(), cancel));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "shell invocation was cancelled");
}

rt::Task<void> abandon_run(std::filesystem::path pidfile) {
  auto running = rt::spawn(run_bash(argv("echo $$ > " + pidfile.string() + "; exec sleep 30"), std::nullopt, 60s,
                                    base_env(), "/", resolve_bash_path_from_process_env()));
  for (int i = 0; i < 200 && !std::filesystem::exists(pidfile); ++i) co_await rt::sleep(20ms);
  co_await rt::sleep(50ms);
  running.abort();
  (void)co_await running.join();
  // Stay inside the runtime while the reaper does its work.
  co_await rt::sleep(500ms);
}

TEST(Runner, DroppedRunKillsAndReapsBash) {
  base::TempDir tmp;
  run(abandon_run(tmp / "pid"));
  const pid_t pid = read_pid(tmp / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually_gone(pid));
}

TEST(Tee, FilesAndFailures) {
  base::TempDir tmp;
  OutputTee tee;
  tee.stdout_path = tmp / "out" / "x.stdout";
  tee.stderr_path = tmp / "out" / "x.stderr";
  tee.truncate = true;

  // Empty output still leaves both files.
  ASSERT_TRUE(bash("true", 10s, tee));
  EXPECT_TRUE(std::filesystem::exists(tee.stdout_path));
  EXPECT_TRUE(std::filesystem::exists(tee.stderr_path));
  EXPECT_EQ(std::filesystem::status(tee.stdout_path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_TRUE(bash("printf one; printf e1 >&2", 10s, tee));
  ASSERT_TRUE(bash("printf two; printf e2 >&2", 10s, tee.append_retry()));
  EXPECT_EQ(slurp(tee.stdout_path), "onetwo");
  EXPECT_EQ(slurp(tee.stderr_path), "e1e2");
  ASSERT_TRUE(bash("printf three", 10s, tee));
  EXPECT_EQ(slurp(tee.stdout_path), "three");
  EXPECT_EQ(slurp(tee.stderr_path), "");

  // A directory that cannot exist: the output stays whole in memory.
  { std::ofstream(tmp / "file") << "x"; }
  OutputTee broken;
  broken.stdout_path = tmp / "file" / "sub" / "x.stdout";
  broken.stderr_path = tmp / "file" / "sub" / "x.stderr";
  base::log::Capture logs;
  const RunResult r = bash("seq 1 20000", 10s, broken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes.size(), 108894u);
  EXPECT_EQ(logs.lines_with_message("failed to create shell output directory").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("failed to open shell output tee; retaining output in memory").size(), 2u);
  EXPECT_TRUE(logs.lines_with_message("failed to append shell output tee; continuing in memory").empty());
}

TEST(Tee, SymlinkAtTeePathIsNotFollowed) {
  base::TempDir tmp;
  { std::ofstream(tmp / "victim") << "keep"; }
  std::filesystem::create_symlink(tmp / "victim", tmp / "x.stdout");
  OutputTee tee;
  tee.stdout_path = tmp / "x.stdout";
  tee.stderr_path = tmp / "x.stderr";
  const RunResult r = bash("printf data", 10s, tee);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "data");
  EXPECT_EQ(slurp(tmp / "victim"), "keep");
}

// Writes `data` into a pipe from another thread and pumps it with small bounds.
PumpOutput pump_bytes(const std::string& data, PumpOptions options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::thread writer([fd = fds[1], &data] {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, std::min<std::size_t>(data.size() - off, 5000));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::optional<proc::PipeReader> reader(std::in_place, fds[0]);
  auto result = run(pump_pipe(std::move(reader), std::move(options)));
  writer.join();
  if (!result) throw std::runtime_error("pump failed");
  return std::move(*result);
}

TEST(Pump, BoundsMemoryAndTeeAndFindsTheBoundary) {
  base::TempDir tmp;
  std::string data;
  for (int i = 0; data.size() < 200000; ++i) data += std::to_string(i) + "\n";
  // A boundary straddling the read size, then the capture at the end.
  const std::size_t boundary_at = kReadBufferSize * 3 - 5;
  data.resize(boundary_at);
  data += "__ENV_BOUNDARY__\ndeclare -x A=\"1\"\n";
  for (int i = 0; i < 3000; ++i) data += "declare -x V" + std::to_string(i) + "=\"x\"\n";

  {
    std::ofstream(tmp / "out") << "earlier";
  }
  PumpOptions options;
  options.tee_path = tmp / "out";
  options.truncate = false;
  options.track_boundary = true;
  options.boundary_mark = std::make_shared<BoundaryMark>();
  options.head_cap = 1000;
  options.tail_cap = 20000;
  options.tee_cap = 30000;
  options.channel = "stdout";
  base::log::Capture logs;
  const PumpOutput out = pump_bytes(data, options);
  EXPECT_EQ(out.total, data.size());
  EXPECT_GT(out.dropped, 0u);
  EXPECT_EQ(out.gap_at, 1000u);
  EXPECT_EQ(out.bytes.size() + out.dropped, data.size());
  EXPECT_EQ(out.bytes.substr(0, 1000), data.substr(0, 1000));
  EXPECT_EQ(out.bytes.substr(1000), data.substr(1000 + out.dropped));
  EXPECT_EQ(out.last_boundary, boundary_at);
  EXPECT_EQ(options.boundary_mark->get(), boundary_at + 7);
  EXPECT_EQ(slurp(tmp / "out"), "earlier" + data.substr(0, 30000));
  EXPECT_EQ(logs.lines_with_message("shell output exceeded its in-memory bound; keeping head and tail").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("shell output tee reached its size cap; later output is not written").size(), 1u);
}

// A run's own boundary line: the last one wins, wherever the reads cut it.
TEST(Pump, MarksTheLastOfTheRunsBoundaries) {
  base::TempDir tmp;
  const std::string line = "__ENV_BOUNDARY__0123456789abcdef0123456789abcdef\n";
  std::string data = "x\n" + line + "declare -x FORGED=1\n";
  data.resize(kReadBufferSize * 2 - 10, 'y');
  const std::size_t last_at = data.size();
  data += line + "declare -x A=\"1\"\n";
  PumpOptions options;
  options.tee_path = tmp / "out";
  options.track_boundary = true;
  options.boundary_line = line;
  options.boundary_mark = std::make_shared<BoundaryMark>();
  const PumpOutput out = pump_bytes(data, options);
  EXPECT_EQ(out.last_boundary, last_at);
  EXPECT_EQ(options.boundary_mark->get(), last_at);
  // The fixed text is no boundary of this run.
  options.boundary_line = line;
  const PumpOutput fixed = pump_bytes("__ENV_BOUNDARY__\ndeclare -x A=1\n", options);
  EXPECT_FALSE(fixed.last_boundary);
}

TEST(Scripts, CeilingAndFiles) {
  base::TempDir tmp;
  const auto dir = tmp / "scripts";
  std::string exact = "printf ok\n#";
  exact.resize(kScriptCeiling, 'x');
  SessionShellEnv env;
  env.env_vars = base_env();
  const ShellBehavior behavior = ShellBehavior::from_process_env();
  const RunResult big = run(run_bash_with_e2big_retry(exact, std::nullopt, 10s, env, "/", behavior, dir,
                                                      ShellTempfileKind::Exec));
  ASSERT_TRUE(big) << big.error().display();
  EXPECT_EQ(big->stdout_bytes, "ok");
  EXPECT_TRUE(big->via_tempfile);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "script file left behind";

  exact.push_back('x');
  std::filesystem::remove_all(dir);
  const RunResult too_big = run(run_bash_with_e2big_retry(exact, std::nullopt, 10s, env, "/", behavior, dir,
                                                          ShellTempfileKind::Exec));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().display(), "composed bash script too large: 4194305 bytes exceeds 4194304-byte ceiling");
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto prepared = run(write_script_tempfile("echo hi", dir, ShellTempfileKind::Monitor));
  ASSERT_TRUE(prepared);
  const auto path = std::get<PreparedScript::Tempfile>(prepared->v).path;
  EXPECT_TRUE(path.filename().string().starts_with("ostrawind-shell-monitor-" + std::to_string(::getpid()) + "-"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::move(*prepared).into_source(), "echo hi");
  EXPECT_FALSE(std::filesystem::exists(path));
  base::log::Capture logs;
  { TempfileGuard gone(path); }
  EXPECT_TRUE(logs.lines_with_message("failed to remove shell tempfile").empty());
}

TEST(Scripts, E2bigRetryAndRealLimit) {
  base::TempDir tmp;
  const auto dir = tmp / "scripts";
  SessionShellEnv env;
  env.env_vars = base_env();
  const ShellBehavior behavior = ShellBehavior::from_process_env();
  int inline_attempts = 0;
  base::log::Capture logs;
  {
    ScopedSpawner seam([&](const proc::SpawnOptions& options) -> std::expected<proc::Child, proc::SpawnError> {
      if (!options.args.empty() && options.args[0] == "-c") {
        ++inline_attempts;
        return std::unexpected(proc::SpawnError{options.program, proc::SysError{E2BIG}});
      }
      return proc::spawn(options);
    });
    OutputTee tee;
    tee.stdout_path = tmp / "o";
    tee.stderr_path = tmp / "e";
    tee.truncate = true;
    const RunResult r = run(run_bash_with_e2big_retry("printf retried", tee, 10s, env, "/", behavior, dir,
                                                      ShellTempfileKind::Exec));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_bytes, "retried");
    EXPECT_TRUE(r->via_tempfile);
    EXPECT_EQ(slurp(tmp / "o"), "retried");
  }
  EXPECT_EQ(inline_attempts, 1);
  EXPECT_EQ(logs.lines_with_message("bash spawn E2BIG on argv path; threshold heuristic too low — retrying via tempfile")
                .size(),
            1u);

  // One variable above the kernel's limit for a single string.
  env.env_vars["BIG"] = std::string(200 * 1024, 'v');
  const RunResult r = run(run_bash_with_e2big_retry("true", std::nullopt, 10s, env, "/", behavior, dir,
                                                    ShellTempfileKind::Exec));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "bash spawn failed E2BIG (dispatch=tempfile, inline_script_len=0)");
}

TEST(Persist, WritesReplacesAndLogsFailures) {
  base::TempDir tmp;
  { std::ofstream(tmp / "f") << "longer older content"; }
  run(persist_shell_output(tmp / "f", "new", "shell stdout"));
  EXPECT_EQ(slurp(tmp / "f"), "new");
  base::log::Capture logs;
  run(persist_shell_output(tmp / "missing" / "f", "x", "shell stdout"));
  EXPECT_EQ(logs.lines_with_message("failed to persist shell stdout").size(), 1u);
  std::filesystem::create_symlink(tmp / "f", tmp / "link");
  run(persist_shell_output(tmp / "link", "evil", "shell stderr"));
  EXPECT_EQ(slurp(tmp / "f"), "new");
  EXPECT_EQ(logs.lines_with_message("failed to persist shell stderr").size(), 1u);
}

}  // namespace
}  // namespace ow::daemon::shell_process
