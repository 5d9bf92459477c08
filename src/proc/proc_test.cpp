#include "proc/child.hpp"
#include "proc/detach.hpp"
#include "proc/start_token.hpp"

#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// ThreadSanitizer does not model the acquire fence in Asio's reference counts
// (asio/detail/atomic_count.hpp): an executor copy released on the clock's timer thread and the
// last one released on a worker look like a race on the executor's heap block.
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::proc {
namespace {

using namespace std::chrono_literals;

// Each run gets a fresh test runtime: virtual time that jumps to the next timer when idle.
template <class T>
T run(Task<T> task) {
  rt::TestRuntime runtime;
  return runtime.block_on(std::move(task));
}

Child spawn_ok(SpawnOptions options) {
  auto child = spawn(options);
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

struct Output {
  std::string out;
  ExitStatus status;
};

Task<Output> collect(Child child) {
  auto out = child.take_stdout();
  Output result;
  if (out) result.out = (co_await out->read_to_end()).value();
  result.status = (co_await child.wait()).value();
  co_return result;
}

Output run_child(SpawnOptions options) { return run(collect(spawn_ok(std::move(options)))); }

std::string stat_field(std::string_view stat, int field) {
  std::istringstream rest(std::string(stat.substr(stat.rfind(')') + 2)));
  std::string value;
  for (int i = 3; i <= field; ++i) rest >> value;
  return value;
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  return stat_field(stat, 3) == "Z";
}

class ProcTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

TEST_F(ProcTest, EnvironmentIsClearedOrExplicit) {
  struct Row {
    std::optional<std::vector<std::string>> env;
    std::string expected;
  };
  for (const auto& row : std::vector<Row>{{std::vector<std::string>{}, ""},
                                          {std::vector<std::string>{"A=1", "B=two words"}, "A=1\nB=two words\n"}}) {
    auto result = run_child({.program = "/usr/bin/env", .environment = row.env});
    EXPECT_EQ(result.out, row.expected);
    EXPECT_TRUE(result.status.success());
  }
}

TEST_F(ProcTest, ExitCodesAndSignalsAreReported) {
  auto exited = run_child({.program = "sh", .args = {"-c", "exit 7"}});
  EXPECT_EQ(exited.status, (ExitStatus{.code = 7}));
  EXPECT_EQ(exited.status.display(), "exit status: 7");
  auto killed = run_child({.program = "sh", .args = {"-c", "kill -9 $$"}});
  EXPECT_EQ(killed.status, (ExitStatus{.signal = SIGKILL}));
  EXPECT_EQ(killed.status.display(), "signal: 9 (SIGKILL)");
}

TEST_F(ProcTest, ChildLeadsItsOwnGroupWithDefaultSignalsAndEmptyMask) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  auto child = spawn_ok({.program = "cat", .args = {"/proc/self/status", "/proc/self/stat"}});
  pid_t pid = child.id();
  EXPECT_EQ(child.process_group(), pid);
  auto result = run(collect(std::move(child)));
  pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
  EXPECT_THAT(result.out, ::testing::HasSubstr("SigBlk:\t0000000000000000\n"));
  auto ign = result.out.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  auto mask = std::stoull(result.out.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored in the child";
  auto stat = result.out.substr(result.out.rfind('\n', result.out.size() - 2) + 1);
  EXPECT_EQ(stat_field(stat, 5), std::to_string(pid));  // pgrp
}

TEST_F(ProcTest, StdinPipeRoundTripsThroughCat) {
  auto child = spawn_ok({.program = "cat", .stdin_mode = Stdio::pipe});
  auto task = [](Child child) -> Task<Output> {
    auto in = child.take_stdin();
    (co_await in->write_all("hello\nworld")).value();
    in->close();
    co_return co_await collect(std::move(child));
  };
  auto result = run(task(std::move(child)));
  EXPECT_EQ(result.out, "hello\nworld");
}

TEST_F(ProcTest, FloodedStdoutIsReadWhole) {
  auto result = run_child({.program = "head", .args = {"-c", "20000000", "/dev/zero"}});
  EXPECT_EQ(result.out.size(), 20000000u);
  EXPECT_TRUE(result.status.success());
}

TEST_F(ProcTest, WorkingDirectoryIsApplied) {
  auto result = run_child({.program = "pwd", .working_directory = "/usr/share"});
  EXPECT_EQ(result.out, "/usr/share\n");
}

TEST_F(ProcTest, AStreamGoesToTheGivenDescriptor) {
  char path[] = "/tmp/ow-proc-stderr-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  auto result = run_child({.program = "sh",
                           .args = {"-c", "echo out; echo err >&2"},
                           .stderr_mode = Stdio::descriptor,
                           .stderr_descriptor = fd});
  ::close(fd);
  std::ifstream in(path);
  std::stringstream err;
  err << in.rdbuf();
  ::unlink(path);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(err.str(), "err\n");
  auto missing = spawn({.program = "true", .stdout_mode = Stdio::descriptor});
  ASSERT_FALSE(missing) << "descriptor mode without a descriptor";
  EXPECT_EQ(missing.error().error.code, EBADF);
}

TEST_F(ProcTest, MissingProgramIsASpawnError) {
  auto child = spawn({.program = "/nonexistent/program"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().display(), "failed to spawn /nonexistent/program: ENOENT: No such file or directory");
  auto bare = spawn({.program = "no-such-program-anywhere"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().error.code, ENOENT);
}

TEST_F(ProcTest, TryWaitSeesRunningThenExited) {
  auto child = spawn_ok({.program = "sh", .args = {"-c", "read x"}, .stdin_mode = Stdio::pipe});
  auto first = child.try_wait();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  child.take_stdin()->close();
  auto status = run(child.wait()).value();
  EXPECT_EQ(status.code, 1);  // read fails at end of input
  EXPECT_EQ(child.try_wait().value(), status);
}

Task<std::string> read_line(PipeReader& out) {
  std::string line;
  char buf[64];
  while (line.find('\n') == std::string::npos) {
    auto n = (co_await out.read_some(buf)).value();
    if (n == 0) break;
    line.append(buf, n);
  }
  co_return line;
}

struct Terminated {
  pid_t grandchild = 0;
  ExitStatus status;
  rt::Duration waited{};
};

// Waits for the child's first line (its traps are set by then), then terminates its group with
// a grace period on the runtime's virtual clock.
Task<Terminated> terminate_after_first_line(Child child, std::chrono::milliseconds grace) {
  auto out = child.take_stdout();
  auto line = co_await read_line(*out);
  auto& clock = rt::current_clock();
  auto start = clock.now();
  auto status = (co_await child.terminate_group(grace)).value();
  co_return Terminated{static_cast<pid_t>(std::stoi(line)), status, clock.now() - start};
}

// A group leader that ignores SIGTERM with a grandchild that ignores it too: both end by SIGKILL
// once the grace period has passed (virtual time, so the 30 s cost nothing).
TEST_F(ProcTest, TerminateGroupKillsStubbornLeaderAndGrandchildren) {
  auto child = spawn_ok({.program = "sh", .args = {"-c", "trap '' TERM; sleep 1000 & echo $!; sleep 1000"}});
  auto result = run(terminate_after_first_line(std::move(child), 30s));
  EXPECT_EQ(result.status.signal, SIGKILL);
  EXPECT_GE(result.waited, 30s);
  for (int i = 0; i < 500 && !gone_or_zombie(result.grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone_or_zombie(result.grandchild));
}

// The kernel fixes the exit signal when SIGTERM is sent to a child with default handlers, so the
// later SIGKILL cannot change it.
TEST_F(ProcTest, TerminateGroupEndsCooperativeChildWithSigterm) {
  auto child = spawn_ok({.program = "sh", .args = {"-c", "echo $$; exec sleep 1000"}});
  auto result = run(terminate_after_first_line(std::move(child), 10s));
  EXPECT_EQ(result.status.signal, SIGTERM);
}

// A task aborted during the grace period stops waiting; the stubborn child is still there to kill.
Task<void> terminate_forever(Child* child) { (void)co_await child->terminate_group(std::chrono::hours(1)); }

TEST_F(ProcTest, AbortedTerminateLeavesTheChildToItsOwner) {
  auto child = spawn_ok({.program = "sh", .args = {"-c", "trap '' TERM; echo ready; read x"}, .stdin_mode = Stdio::pipe});
  rt::Runtime runtime({.worker_threads = 1});
  auto out = child.take_stdout();
  EXPECT_EQ(runtime.block_on(read_line(*out)), "ready\n");
  auto handle = runtime.spawn(terminate_forever(&child));
  std::this_thread::sleep_for(20ms);
  handle.abort();
  auto joined = runtime.block_on(handle.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_cancelled());
  EXPECT_FALSE(child.try_wait().value().has_value());
  child.take_stdin()->close();
  EXPECT_EQ(runtime.block_on(child.wait()).value().code, 1);
}

TEST(StartToken, ParsesStatFieldAfterLastParenthesis) {
  struct Row {
    std::string stat;
    std::optional<std::uint64_t> ticks;
    std::optional<char> state;
  };
  std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
  for (const auto& row : std::vector<Row>{
           {"42 (bash) S" + tail, 987654, 'S'},
           {"42 (we) ird (name) Z" + tail, 987654, 'Z'},
           {"42 (a Z b) R" + tail, 987654, 'R'},
           {"42 (x) S 1 2", std::nullopt, 'S'},
           {"42 (x) ", std::nullopt, std::nullopt},
           {"42 (x) Zz 1", std::nullopt, std::nullopt},
           {"no parenthesis", std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(parse_stat_start_ticks(row.stat), row.ticks) << row.stat;
    EXPECT_EQ(parse_stat_state(row.stat), row.state) << row.stat;
  }
}

TEST(StartToken, IdentifiesProcessIncarnations) {
  auto own = process_start_token(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(process_start_token(::getpid()).value(), *own);
  auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  EXPECT_LE(*own, now_us + 1'000'000);
  EXPECT_GT(*own, now_us - 86'400'000'000ull * 365);
  EXPECT_TRUE(is_alive_and_matches(::getpid(), *own).value());
  EXPECT_FALSE(is_alive_and_matches(::getpid(), *own + 1).value());
  EXPECT_TRUE(is_alive_and_matches(::getpid(), std::nullopt).value());

  for (pid_t pid : {0, -5, 0x3fffffff}) {
    auto missing = process_start_token(pid);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "process " + std::to_string(pid) + " does not exist or is not ours");
    EXPECT_FALSE(is_alive_and_matches(pid, std::nullopt).value());
  }
  EXPECT_EQ((LivenessError{LivenessError::Kind::probe, 12, SysError{EACCES}}).display(),
            "failed to probe process 12: EACCES: Permission denied");
}

// The token rests on the boot time each process reads once; were it to shift between
// processes, a live daemon would read as dead to another front end. Every separate process
// must compute the same token for one live process (here a zombie, which keeps its token).
TEST(StartToken, SeparateProcessesAgreeOnTheTokenOfOneProcess) {
  pid_t target = ::fork();
  ASSERT_GE(target, 0);
  if (target == 0) ::_exit(0);
  // Not reaped until the end: a zombie keeps its pid and its start time.
  const auto own = process_start_token(target);
  ASSERT_TRUE(own);
  constexpr int kProcesses = 200;
  int agreeing = 0;
  std::vector<std::string> disagreeing;
  for (int i = 0; i < kProcesses; ++i) {
    std::string command = std::string(OW_START_TOKEN_PROBE) + " " + std::to_string(target);
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    std::string text = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    if (text == std::to_string(*own) + "\n") {
      ++agreeing;
    } else {
      disagreeing.push_back(text);
    }
  }
  int status = 0;
  ::waitpid(target, &status, 0);
  EXPECT_EQ(agreeing, kProcesses) << "first disagreement: " << (disagreeing.empty() ? "" : disagreeing.front());
  EXPECT_FALSE(is_alive_and_matches(target, *own).value());  // reaped now
}

TEST(StartToken, SignalFallbackTellsLiveFromGone) {
  EXPECT_TRUE(probe_process_exists(::getpid()).value());
  EXPECT_FALSE(probe_process_exists(0x3fffffff).value());
  for (pid_t pid : {0, -1}) {
    auto refused = probe_process_exists(pid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LivenessError::Kind::not_found);
    EXPECT_EQ(refused.error().pid, pid);
  }
}

// A killed process whose parent has not reaped it yet keeps its pid and its start token; the
// liveness checks must still call it gone, or a front end waits on (or tries to reach) a
// daemon that died.
TEST(StartToken, AZombieIsNotAlive) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto token = process_start_token(child);
  ASSERT_TRUE(token);
  EXPECT_TRUE(is_alive_and_matches(child, *token).value());
  EXPECT_TRUE(probe_process_exists(child).value());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Not reaped: wait until the kernel shows the zombie.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_start_token(child).value(), *token) << "a zombie keeps its start token";
  EXPECT_FALSE(is_alive_and_matches(child, *token).value());
  EXPECT_FALSE(is_alive_and_matches(child, std::nullopt).value());
  EXPECT_FALSE(probe_process_exists(child).value());
  EXPECT_EQ(::kill(child, 0), 0) << "signal 0 alone still reaches the zombie";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(probe_process_exists(child).value());
}

TEST(Detach, GrandchildRunsInNewSessionWithKeptDescriptor) {
  auto dir = std::filesystem::temp_directory_path() / ("ow-detach-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = (dir / "out").string();
  int keep = ::open((dir / "kept").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(keep, 0);
  auto argv = CStringArray::make({"sh", "-c",
                                  "{ cat /proc/$$/stat; readlink /proc/$$/fd/0; readlink /proc/$$/fd/3; } > \"$1.tmp\";"
                                  " mv \"$1.tmp\" \"$1\"",
                                  "sh", out})
                  .value();
  auto env = CStringArray::current_environment();
  DetachedExec exec{.path = "/bin/sh", .argv = argv.data(), .envp = env.data(), .keep_fd = keep};
  auto intermediate = fork_detached(exec);
  ASSERT_TRUE(intermediate);
  ::close(keep);
  auto status = wait_intermediate(*intermediate, 2s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream f(out);
  std::string stat, fd0, fd3;
  std::getline(f, stat);
  std::getline(f, fd0);
  std::getline(f, fd3);
  EXPECT_EQ(stat_field(stat, 6), std::to_string(*intermediate));  // session led by the intermediate child
  EXPECT_NE(stat_field(stat, 4), std::to_string(::getpid()));     // not our child
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_EQ(fd3, (dir / "kept").string());
  std::filesystem::remove_all(dir);
}

// A descriptor the caller left inheritable and a signal the calling thread blocks must both stay
// behind: the program starts with 0 to 3 only and an empty signal mask.
TEST(Detach, ProgramGetsOnlyLowDescriptorsAndNoBlockedSignals) {
  auto dir = std::filesystem::temp_directory_path() / ("ow-detach-fds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = (dir / "out").string();
  int keep = ::open((dir / "kept").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // No close-on-exec, and far from where the shell saves its own descriptors.
  int opened = ::open((dir / "leaky").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(keep, 0);
  ASSERT_GE(opened, 0);
  int leaky = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaky, 200);
  sigset_t blocked, previous;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // ls itself opens the directory; /proc/self/fd of the shell is listed through its pid.
  auto argv = CStringArray::make({"sh", "-c",
                                  "{ ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo;"
                                  // Read by the shell itself: while it waits for a child its mask differs.
                                  " while read -r k v; do [ \"$k\" = SigBlk: ] && echo \"$k $v\"; done < /proc/$$/status; }"
                                  " > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
                                  "sh", out})
                  .value();
  auto env = CStringArray::current_environment();
  DetachedExec exec{.path = "/bin/sh", .argv = argv.data(), .envp = env.data(), .keep_fd = keep};
  auto intermediate = fork_detached(exec);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  ASSERT_TRUE(intermediate);
  ::close(keep);
  ::close(leaky);
  ASSERT_TRUE(wait_intermediate(*intermediate, 2s).value().success());
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream f(out);
  std::string fds, mask;
  std::getline(f, fds);
  std::getline(f, mask);
  // 0 to 3, plus at most the descriptor the shell opened for its own redirection.
  EXPECT_TRUE(fds.starts_with("0 1 2 3 ")) << fds;
  EXPECT_EQ(fds.find(" " + std::to_string(leaky) + " "), std::string::npos) << fds;
  EXPECT_EQ(mask, "SigBlk: 0000000000000000") << mask;
  std::filesystem::remove_all(dir);
}

TEST(Detach, ArgumentsWithNulBytesAreRefused) {
  auto r = CStringArray::make({"ok", std::string("bad\0arg", 7)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("bad\0arg", 7));
}

TEST(Detach, StillRunningIntermediateTimesOut) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  auto r = wait_intermediate(pid, 20ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ETIMEDOUT: Connection timed out");
  ::kill(pid, SIGKILL);
  auto killed = wait_intermediate(pid, 2s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, (WaitStatus{WaitStatus::Kind::signaled, pid, SIGKILL}));
  EXPECT_EQ(killed->display(), "Signaled(Pid(" + std::to_string(pid) + "), SIGKILL)");
}

}  // namespace
}  // namespace ow::proc
