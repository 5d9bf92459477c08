// Crash logs on real files: their exact text, the names of two logs in one second, and the
// failures that give no path; and the order of the run with crash reporting.
#include "cli/tui/attachment/crash_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"

namespace ow::cli::tui {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// 2026-03-04T05:06:07Z
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
const std::string kHead = "ostrawind TUI crash log\n=======================\nTimestamp: 2026-03-04T05:06:07Z\n";

TEST(CrashLog, TextsOfEachReason) {
  struct Row {
    std::optional<std::string> session;
    CrashLogContext context;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, {CrashLogContext::Panic{"boom", "src/a.cpp:3:4", "  #0 f\n  #1 g\n"}},
       kHead + "Session: (unknown — panic before session ID was set)\n\nReason: panic\nLocation: src/a.cpp:3:4\n"
               "Message: boom\n\nBacktrace:\n  #0 f\n  #1 g\n"},
      {"s-1", {CrashLogContext::Panic{"boom", "unknown", " \n\t "}},
       kHead + "Session: s-1\n\nReason: panic\nLocation: unknown\nMessage: boom\n\nBacktrace: (unavailable)\n"},
      {"s-2", {CrashLogContext::LeaseLost{"http://127.0.0.1:9", "Disconnected", LeaseLostCause::ReplacedByOtherOwner}},
       kHead + "Session: s-2\n\nReason: lease_lost\nDaemon: http://127.0.0.1:9\n"
               "Lease-lost cause: ReplacedByOtherOwner\nConnection status: Disconnected\n"},
  };
  for (const Row& row : rows) {
    if (row.session) set_session_id(*row.session);
    EXPECT_EQ(crash_log_text(row.context, kNow), row.expected);
  }
}

TEST(CrashLog, TwoInOneSecondGetThePlainAndTheSecondName) {
  base::TempDir tmp;
  const fs::path logs = tmp.path() / "state" / "logs";
  const CrashLogContext context{CrashLogContext::Panic{"m", "l", ""}};
  auto first = write_crash_log_in(logs, context, kNow);
  auto second = write_crash_log_in(logs, context, kNow);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "2026-03-04T05-06-07Z-tui.crash.log");
  EXPECT_EQ(second->filename(), "2026-03-04T05-06-07Z-tui-2.crash.log");
  EXPECT_EQ(slurp(*first), crash_log_text(context, kNow));
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(CrashLog, ALogsPathThatIsAFileGivesNone) {
  base::TempDir tmp;
  std::ofstream(tmp.path() / "logs") << "not a directory";
  EXPECT_FALSE(write_crash_log_in(tmp.path() / "logs", {CrashLogContext::Panic{"m", "l", ""}}, kNow));
  EXPECT_FALSE(write_crash_log_in(tmp.path() / "logs" / "below", {CrashLogContext::Panic{"m", "l", ""}}, kNow));
  EXPECT_EQ(slurp(tmp.path() / "logs"), "not a directory");
}

TEST(RunWithCrashReporting, RecordsExitFlushAndDropInOrder) {
  using Kind = TuiLifecycleRecorder::Event::Kind;
  for (bool ok : {true, false}) {
    auto recorder = std::make_shared<TuiLifecycleRecorder>();
    auto result = run_with_crash_reporting(OwnedCrashGuard(std::nullopt, recorder), [&]() -> std::expected<void, std::string> {
      if (ok) return {};
      return std::unexpected(std::string("failed"));
    });
    EXPECT_EQ(result.has_value(), ok);
    using E = TuiLifecycleRecorder::Event;
    const std::vector<std::pair<E, std::uint64_t>> expected = {
        {E{Kind::render_loop_exit, ok, 0}, 0}, {E{Kind::crash_reporting_flush, true, 5000}, 1},
        {E{Kind::guard_dropped, true, 0}, 2}};
    EXPECT_EQ(recorder->events(), expected);
  }
}

}  // namespace
}  // namespace ow::cli::tui
