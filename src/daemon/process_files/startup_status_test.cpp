#include "daemon/process_files/startup_status.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::startup_status {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_history::testing::mode_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;
using E = MigrationProgressEvent;

const core::SessionId kId = *core::SessionId::parse("0k3a9z-amber");

TEST(StartupStatus, FileFormsOfEveryState) {
  const struct {
    StartupStatus status;
    std::string json;
  } rows[] = {
      {{StartupStatus::Starting{"0k3a9z-amber", StartupStatusCreator::parent_cli}},
       "{\n  \"state\": \"starting\",\n  \"session_id\": \"0k3a9z-amber\",\n  \"created_by\": \"parent_cli\"\n}"},
      {{StartupStatus::Migrating{"0k3a9z-amber", MigrationProgressPhase::subagents, 3, std::nullopt, 1, 4, 900}},
       "{\n  \"state\": \"migrating\",\n  \"session_id\": \"0k3a9z-amber\",\n  \"phase\": \"subagents\",\n"
       "  \"records_done\": 3,\n  \"records_total\": null,\n  \"sublogs_done\": 1,\n  \"sublogs_total\": 4,\n"
       "  \"bytes_staged\": 900\n}"},
      {{StartupStatus::Ready{"0k3a9z-amber", 4711, 8080, "/s/credential.json"}},
       "{\n  \"state\": \"ready\",\n  \"session_id\": \"0k3a9z-amber\",\n  \"pid\": 4711,\n  \"port\": 8080,\n"
       "  \"credential_file_path\": \"/s/credential.json\"\n}"},
      {{StartupStatus::Failed{"0k3a9z-amber", std::nullopt, "boom", std::nullopt}},
       "{\n  \"state\": \"failed\",\n  \"session_id\": \"0k3a9z-amber\",\n  \"pid\": null,\n  \"message\": \"boom\"\n}"},
      {{StartupStatus::Failed{"0k3a9z-amber", 7, "boom", "/l/d.log"}},
       "{\n  \"state\": \"failed\",\n  \"session_id\": \"0k3a9z-amber\",\n  \"pid\": 7,\n  \"message\": \"boom\",\n"
       "  \"log_path\": \"/l/d.log\"\n}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rl::to_json_pretty(row.status), row.json);
    EXPECT_EQ(rl::try_from_json<StartupStatus>(row.json).value(), row.status);
  }
  EXPECT_EQ(rl::try_from_json<StartupStatus>(R"({"state":"stopping","x":1})").value(), StartupStatus{StartupStatus::Unknown{}});
  EXPECT_EQ(rl::try_from_json<StartupStatus>(R"({"state":"failed","session_id":"a","message":"m"})").value(),
            (StartupStatus{StartupStatus::Failed{"a", std::nullopt, "m", std::nullopt}}));
  EXPECT_FALSE(rl::try_from_json<StartupStatus>(R"({"state":"ready","session_id":"a","pid":1})"));
}

TEST(StartupStatus, WritesIntoExistingSessionDirectoriesOnly) {
  TempDir dir;
  base::log::Capture logs;
  const fs::path sessions = dir / "sessions";
  ASSERT_TRUE(write_starting(sessions, kId));  // no session directory: nothing written
  EXPECT_FALSE(fs::exists(sessions));
  EXPECT_EQ(logs.lines_with_message("skipping startup status write because its parent directory is absent").size(), 1u);

  fs::create_directories(sessions / kId.as_str());
  ASSERT_TRUE(write_ready(sessions, kId, 4711, 8080, "/s/credential.json"));
  const fs::path file = path_for(sessions, kId);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read(file).value(), (StartupStatus{StartupStatus::Ready{kId.as_str(), 4711, 8080, "/s/credential.json"}}));
  ASSERT_TRUE(write_failed(sessions, kId, 9, "failed: x", std::nullopt));
  EXPECT_EQ(slurp(file).find("log_path"), std::string::npos);

  spit(file, "{");
  EXPECT_EQ(read(file).error().display(),
            "failed to encode or decode startup status: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(read(dir / "none.json").error().display(),
            "failed to read startup status file " + (dir / "none.json").string() +
                ": No such file or directory (os error 2)");
  auto missing = write_migrating(dir / "gone" / "startup.json", {StartupStatus::Unknown{}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(missing.error().os_message(), "atomic status parent directory is absent");
}

TEST(StartupStatus, FreshnessLimitsIncludeTheirEnd) {
  const struct {
    StartupStatus status;
    std::chrono::nanoseconds age;
    bool fresh;
  } rows[] = {
      {{StartupStatus::Starting{}}, 30s, true},
      {{StartupStatus::Starting{}}, 30s + 1ns, false},
      {{StartupStatus::Ready{}}, 30s + 1ns, false},
      {{StartupStatus::Failed{}}, 30s, true},
      {{StartupStatus::Migrating{}}, 60s, true},
      {{StartupStatus::Migrating{}}, 60s + 1ns, false},
      {{StartupStatus::Unknown{}}, 60s, true},
      {{StartupStatus::Unknown{}}, 60s + 1ns, false},
  };
  for (const auto& row : rows) EXPECT_EQ(status_is_fresh(row.status, row.age), row.fresh) << rl::to_json(row.status);
}

// Removes the file before each event, so that a file afterwards means the event wrote it.
class ProgressWriterTest : public ::testing::Test {
 protected:
  ProgressWriterTest() { fs::create_directories(dir_.path() / "session"); }
  fs::path path() const { return dir_.path() / "session" / "startup.json"; }
  std::uint64_t writes() const { return writes_; }
  // The last status written.
  const std::optional<StartupStatus::Migrating>& on_disk() const { return last_; }
  void send(const E& event) {
    std::error_code ignored;
    fs::remove(path(), ignored);
    writer_.on_event(event);
    if (!fs::exists(path())) return;
    ++writes_;
    last_ = std::get<StartupStatus::Migrating>(read(path()).value().v);
  }

  TempDir dir_;
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  ThrottledProgressWriter writer_{path(), "0k3a9z-amber", clock_};
  std::uint64_t writes_ = 0;
  std::optional<StartupStatus::Migrating> last_;
};

TEST_F(ProgressWriterTest, ThrottlesToOneWriteIn250MillisecondsExceptPhaseChanges) {
  send({E::StagedBytesProgress{10}});
  EXPECT_EQ(writes(), 1u);  // the first event always writes
  EXPECT_EQ(on_disk()->records_total, std::nullopt);
  clock_->advance(100ms);
  send({E::StagedBytesProgress{20}});
  EXPECT_EQ(writes(), 1u);
  send({E::PhaseStarted{MigrationProgressPhase::staging}});  // the same phase: throttled
  EXPECT_EQ(writes(), 1u);
  send({E::PhaseStarted{MigrationProgressPhase::main_log}});
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(on_disk()->bytes_staged, 20u);  // what was folded in meanwhile
  clock_->advance(249ms);
  send({E::RecordsProgress{5, 30}});
  EXPECT_EQ(writes(), 2u);
  send({E::PhaseFinished{MigrationProgressPhase::main_log}});
  EXPECT_EQ(writes(), 3u);
  clock_->advance(250ms);
  send({E::SublogProgress{1, 4}});
  EXPECT_EQ(writes(), 4u);
  EXPECT_EQ(on_disk()->sublogs_total, 4u);
  EXPECT_EQ(on_disk()->records_done, 5u);
  send({E::LegacyMovedAside{}});
  clock_->advance(1s);
  send({E::PhaseFinished{MigrationProgressPhase::publish}});
  send({E::ConvertedPublished{}});
  EXPECT_EQ(writes(), 4u);  // silent after the first end marker
}

TEST_F(ProgressWriterTest, StagedBytesBankRestartingCounters) {
  std::vector<std::uint64_t> seen;
  for (std::uint64_t v : {500u, 900u, 200u, 700u}) {
    send({E::StagedBytesProgress{v}});
    seen.push_back(writer_.bytes_staged());
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{500, 900, 1100, 1600}));
}

TEST_F(ProgressWriterTest, AFailedWriteStillStartsAWindow) {
  base::log::Capture logs;
  const fs::path session = dir_.path() / "session";
  fs::remove_all(session);
  send({E::StagedBytesProgress{1}});
  EXPECT_EQ(logs.lines_with_message("skipping migration progress write because its parent directory is absent").size(), 1u);
  fs::create_directories(session);
  clock_->advance(100ms);
  send({E::StagedBytesProgress{2}});
  EXPECT_EQ(writes(), 0u);
  clock_->advance(150ms);
  send({E::StagedBytesProgress{3}});
  EXPECT_EQ(writes(), 1u);
}

}  // namespace
}  // namespace ow::daemon::startup_status
