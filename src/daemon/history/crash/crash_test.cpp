// kill -9: a real writer process, real files, real SIGKILL. Whatever moment it dies at, a
// reload must hold every acknowledged message, in order, and nothing torn.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "daemon/history/crash/scenario.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "proc/child.hpp"
#include "rt/runtime.hpp"
#include "session_history/store.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::history::crash {
namespace {

namespace fs = std::filesystem;
using session_history::testing::TempDir;

struct Outcome {
  std::vector<std::string> lines;
  std::uint64_t last_ack = 0;
  std::uint64_t faults = 0;
  bool latched = false;
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Collects the writer's output as it comes, so the test can act on an acknowledgement.
struct Output {
  std::mutex mutex;
  std::string text;
  std::uint64_t last_ack() {
    std::lock_guard lock(mutex);
    const std::size_t end = text.rfind('\n');
    std::uint64_t ack = 0;
    if (end == std::string::npos) return ack;
    for (const auto& line : session_history::testing::lines_of(std::string_view(text).substr(0, end + 1)))
      if (line.starts_with("ack ")) ack = std::stoull(line.substr(4));
    return ack;
  }
};

rt::Task<void> read_all(proc::PipeReader out, std::shared_ptr<Output> sink) {
  char buffer[4096];
  for (;;) {
    auto n = co_await out.read_some(buffer);
    if (!n || *n == 0) co_return;
    std::lock_guard lock(sink->mutex);
    sink->text.append(buffer, *n);
  }
}

class WriterProcess {
 public:
  WriterProcess(std::string mode, const fs::path& sessions, std::uint64_t arg) {
    auto child = proc::spawn({.program = OW_CRASH_WRITER,
                              .args = {std::move(mode), sessions.string(), std::to_string(arg)},
                              .stderr_mode = proc::Stdio::inherit});
    if (!child) throw std::runtime_error(child.error().display());
    child_.emplace(std::move(*child));
    reader_ = runtime_.spawn(read_all(std::move(*child_->take_stdout()), output_));
  }
  void kill() { (void)child_->signal(SIGKILL); }
  // Waits (without a time limit of its own) until `n` messages were acknowledged or the
  // writer's output ended.
  void wait_for_ack(std::uint64_t n) {
    while (output_->last_ack() < n && !reader_.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Waits for the end of its output and its exit.
  Outcome finish() {
    Outcome o;
    (void)runtime_.block_on(reader_.join());
    for (const auto& line : session_history::testing::lines_of(output_->text)) {
      o.lines.push_back(line);
      if (line.starts_with("ack ")) o.last_ack = std::stoull(line.substr(4));
      if (line == "fault") ++o.faults;
      if (line == "latched") o.latched = true;
    }
    auto status = runtime_.block_on(child_->wait());
    if (status) {
      o.exit_code = status->code;
      o.signal = status->signal;
    }
    return o;
  }

 private:
  rt::Runtime runtime_{{.worker_threads = 1}};
  std::optional<proc::Child> child_;
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  rt::JoinHandle<void> reader_;
};

void expect_survived(const Verdict& v, std::uint64_t acked, const std::string& context) {
  EXPECT_TRUE(v.reopened) << context << ": " << v.error;
  EXPECT_TRUE(v.error.empty()) << context << ": " << v.error;
  EXPECT_GE(v.messages, acked) << context << ": acknowledged messages lost";
  EXPECT_EQ(v.missing_attachments, 0u) << context;
}

TEST(KillNine, AtRandomMomentsEveryAcknowledgedMessageSurvives) {
  TempDir tmp;
  const fs::path sessions = tmp / "sessions";
  ASSERT_TRUE(session_history::SessionStoreRoots::from_legacy_dir(sessions).create_v1_session(crash_session_id(),
                                                                                             {1700000000, 0}));
  std::mt19937 rng(20240518);
  std::uint64_t kills = 0, torn = 0, rollbacks = 0, latches = 0, lost = 0, reopen_failures = 0, acked = 0;
  for (int run = 0; run < 80; ++run) {
    WriterProcess writer("random", sessions, 1000 + run);
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 40000));
    writer.kill();
    const Outcome o = writer.finish();
    if (o.signal == SIGKILL) ++kills;
    if (o.latched) ++latches;
    rollbacks += o.faults;
    acked = std::max(acked, o.last_ack);
    const Verdict v = verify_session(sessions);
    torn += v.torn_tail_seen;
    if (!v.reopened) ++reopen_failures;
    if (v.messages < acked) ++lost;
    expect_survived(v, acked, fmt::format("run {} ({} lines of output)", run, o.lines.size()));
    if (HasFailure()) break;
  }
  std::cout << fmt::format("kill -9 at random moments: kills {}, torn tails seen {}, rollbacks {}, latches {}, "
                           "acknowledged messages {}, acknowledged records lost {}, stores failing to reopen {}\n",
                           kills, torn, rollbacks, latches, acked, lost, reopen_failures);
  EXPECT_GT(kills, 30u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(reopen_failures, 0u);
}

TEST(KillNine, AtEveryOperationOfTheScenario) {
  std::uint64_t total = 0;
  {
    TempDir tmp;
    WriterProcess dry("scenario", tmp / "sessions", 0);
    const Outcome o = dry.finish();
    ASSERT_EQ(o.exit_code, 0) << (o.lines.empty() ? "" : o.lines.back());
    for (const auto& line : o.lines)
      if (line.starts_with("ops ")) total = std::stoull(line.substr(4));
    ASSERT_GT(total, 20u);
    expect_survived(verify_session(tmp / "sessions"), o.last_ack, "uninterrupted");
  }
  std::uint64_t kills = 0, torn = 0, rollbacks = 0, lost = 0, reopen_failures = 0;
  for (std::uint64_t n = 1; n <= total; ++n) {
    TempDir tmp;
    WriterProcess writer("scenario", tmp / "sessions", n);
    const Outcome o = writer.finish();
    ASSERT_EQ(o.signal, SIGKILL) << "operation " << n;
    ++kills;
    rollbacks += o.faults;
    const Verdict v = verify_session(tmp / "sessions");
    torn += v.torn_tail_seen;
    if (!v.reopened) ++reopen_failures;
    if (v.messages < o.last_ack) ++lost;
    expect_survived(v, o.last_ack, fmt::format("killed at operation {}", n));
  }
  std::cout << fmt::format("kill -9 at every operation: operations {}, kills {}, torn tails seen {}, rollbacks {}, "
                           "acknowledged records lost {}, stores failing to reopen {}\n",
                           total, kills, torn, rollbacks, lost, reopen_failures);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(reopen_failures, 0u);
}

TEST(KillNine, ThousandEntriesKilledMidRunThenADuplicatedLine) {
  TempDir tmp;
  const fs::path sessions = tmp / "sessions";
  ASSERT_TRUE(session_history::SessionStoreRoots::from_legacy_dir(sessions).create_v1_session(crash_session_id(),
                                                                                             {1700000000, 0}));
  WriterProcess writer("count", sessions, 1000);
  writer.wait_for_ack(500);
  writer.kill();
  const Outcome o = writer.finish();
  const Verdict v = verify_session(sessions);
  expect_survived(v, o.last_ack, "after the kill");
  std::cout << fmt::format("1000 entries: killed after {} acknowledged, {} reloaded\n", o.last_ack, v.messages);

  const fs::path log = log_path(session_dir(sessions, crash_session_id()));
  auto lines = session_history::testing::lines_of(session_history::testing::slurp(log));
  ASSERT_GE(lines.size(), 3u) << "the writer had no time to write";
  std::string doubled;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    doubled += lines[i] + "\n";
    if (i == 1) doubled += lines[i] + "\n";
  }
  session_history::testing::spit(log, doubled);
  auto refused = load_history(session_dir(sessions, crash_session_id()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "blocking task failure: v1 history is corrupt at " + log.string() +
                ": history corrupt at line 3; duplicate index at line 3");
}

}  // namespace
}  // namespace ow::daemon::history::crash
