#include "cli/continue_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "daemon/process_files/startup_status.hpp"

namespace ow::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ResumeRecency, ARecentLogOfTheRecordedProcessRefuses) {
  const fs::file_time_type now = fs::file_time_type::clock::now();
  struct Row {
    const char* name;
    std::vector<DaemonLogEntry> logs;
    bool recent;
  };
  const auto at = [&](std::string name, auto age) { return DaemonLogEntry{std::move(name), now - age}; };
  const Row rows[] = {
      {"4.5 s old", {at("2026-12-20T01-00-00Z-4242.log", 4500ms)}, true},
      {"5 s old", {at("2026-12-20T01-00-00Z-4242.log", 5s)}, false},
      {"the whole name is the suffix", {at("-4242.log", 1s)}, false},
      {"another process", {at("2026-12-20T01-00-00Z-14242.log", 1s), at("x-42420.log", 1s)}, false},
      {"one in the future lets it go on", {at("a-4242.log", 1s), at("b-4242.log", -10s)}, false},
      {"newest of several", {at("a-4242.log", 60s), at("b-4242.log", 2s)}, true},
      {"no logs", {}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(recent_daemon_exit(row.logs, 4242, now), row.recent) << row.name;
}

class ResumeStartupState : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions_ = fs::temp_directory_path() / ("ow-continue-" + std::to_string(::getpid()));
    fs::remove_all(sessions_);
    file_ = daemon::startup_status::path_for(sessions_, id_);
    fs::create_directories(file_.parent_path());
  }
  void TearDown() override { fs::remove_all(sessions_); }
  void age(fs::file_time_type::duration by) { fs::last_write_time(file_, fs::file_time_type::clock::now() - by); }

  const core::SessionId id_ = core::SessionId::parse("0k19pp-crepe").value();
  fs::path sessions_, file_;
};

TEST_F(ResumeStartupState, AFreshStartingStatusRefusesAndAStaleOneIsDeleted) {
  ASSERT_TRUE(check_resume_startup_state(file_.parent_path(), id_).has_value()) << "no file passes";
  ASSERT_TRUE(daemon::startup_status::write_starting(sessions_, id_).has_value());
  age(29s);
  auto refused = check_resume_startup_state(file_.parent_path(), id_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "session 0k19pp-crepe appears to be starting up. Try again shortly.");
  EXPECT_TRUE(fs::exists(file_));
  age(31s);
  EXPECT_TRUE(check_resume_startup_state(file_.parent_path(), id_).has_value());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ResumeStartupState, ReadyAndUnreadableStatusesStayAndPass) {
  ASSERT_TRUE(daemon::startup_status::write_ready(sessions_, id_, 1, 2, "/tmp/c.json").has_value());
  age(1s);
  EXPECT_TRUE(check_resume_startup_state(file_.parent_path(), id_).has_value());
  EXPECT_TRUE(fs::exists(file_));
  std::ofstream(file_, std::ios::trunc) << "not json";
  EXPECT_TRUE(check_resume_startup_state(file_.parent_path(), id_).has_value());
  EXPECT_TRUE(fs::exists(file_));
}

TEST(DaemonLogs, ListsRegularFilesOnly) {
  const fs::path dir = fs::temp_directory_path() / ("ow-continue-logs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a-1.log") << "x";
  auto listed = list_daemon_logs(dir);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).name, "a-1.log");
  EXPECT_FALSE(list_daemon_logs(dir / "missing").has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ow::cli
