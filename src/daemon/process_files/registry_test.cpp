#include "daemon/process_files/registry.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "proc/start_token.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::registry {
namespace {

namespace fs = std::filesystem;
using session_history::testing::mode_of;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;

core::SessionId sid(std::string_view text) { return *core::SessionId::parse(text); }

core::SessionRecord record_for(std::string_view id, std::uint32_t pid, std::optional<std::uint64_t> token) {
  core::SessionRecord r;
  r.session_id = sid(id);
  r.pid = pid;
  r.process_start_token = token;
  r.port = 4242;
  r.project_path = "/project";
  r.started_at = {1700000000, 0};
  return r;
}

std::uint64_t own_token() { return *proc::process_start_token(::getpid()); }

TEST(Registry, WritesRecordsPrivatelyAndReadsThemBack) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  const auto record = record_for("0k3a9z-amber", 77, 12345);
  auto path = write_atomic(sessions, record);
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, sessions / "0k3a9z-amber" / "record.json");
  EXPECT_EQ(mode_of(sessions), 0700u);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_TRUE(slurp(*path).starts_with("{\n  \"session_id\": \"0k3a9z-amber\""));
  EXPECT_EQ(read_for_session(sessions, sid("0k3a9z-amber")).value(), record);

  ::chmod(sessions.c_str(), 0755);
  ASSERT_TRUE(write_atomic(sessions, record));
  EXPECT_EQ(mode_of(sessions), 0700u);
}

TEST(Registry, ErrorsNameTheFileAndTheSessions) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  ASSERT_TRUE(write_atomic(sessions, record_for("0k3a9z-amber", 77, std::nullopt)));
  const fs::path moved = sessions / "0k3a9z-birch" / "record.json";
  fs::create_directories(moved.parent_path());
  fs::copy_file(sessions / "0k3a9z-amber" / "record.json", moved);
  auto mismatch = read_for_session(sessions, sid("0k3a9z-birch"));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "registry record at " + moved.string() +
                                            " belongs to session '0k3a9z-amber', not '0k3a9z-birch' (moved or "
                                            "hand-edited record)");

  EXPECT_TRUE(remove(sessions, sid("0k3a9z-birch")));
  EXPECT_TRUE(remove(sessions, sid("0k3a9z-birch")));  // already gone
  auto missing = read(moved);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to read registry file " + moved.string() + ": No such file or directory (os error 2)");

  spit(moved, "{not json");
  EXPECT_EQ(read(moved).error().display(),
            "failed to parse registry file " + moved.string() + ": key must be a string at line 1 column 2");
}

TEST(Registry, ExistsInEitherLayout) {
  TempDir dir;
  const fs::path sessions = dir / "sessions";
  fs::create_directories(sessions / "0k3a9z-amber");
  fs::create_directories(dir / "sessions-v1" / "0k3a9z-birch");
  EXPECT_TRUE(exists(sessions, sid("0k3a9z-amber")));
  EXPECT_TRUE(exists(sessions, sid("0k3a9z-birch")));
  EXPECT_FALSE(exists(sessions, sid("0k3a9z-cedar")));
}

// A pid that existed and is now gone.
pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(Registry, TheSweepKeepsLiveAndUndecidedRecordsAndDeletesDeadOnes) {
  TempDir dir;
  base::log::Capture logs;
  const fs::path sessions = dir / "sessions";
  const auto self = static_cast<std::uint32_t>(::getpid());
  struct Row {
    const char* id;
    std::optional<core::SessionRecord> record;  // none: a directory without record.json
    bool kept;
  };
  const Row rows[] = {
      {"0k3a9z-alive", record_for("0k3a9z-alive", self, own_token()), true},
      {"0k3a9z-nulltoken", record_for("0k3a9z-nulltoken", self, std::nullopt), true},
      {"0k3a9z-reused", record_for("0k3a9z-reused", self, own_token() + 1), false},
      {"0k3a9z-pidzero", record_for("0k3a9z-pidzero", 0, std::nullopt), false},
      {"0k3a9z-dead", record_for("0k3a9z-dead", static_cast<std::uint32_t>(dead_pid()), std::nullopt), false},
      {"0k3a9z-norecord", std::nullopt, false},
  };
  for (const Row& row : rows) {
    if (row.record) {
      ASSERT_TRUE(write_atomic(sessions, *row.record));
    } else {
      fs::create_directories(sessions / row.id);
    }
  }
  const fs::path garbled = sessions / "0k3a9z-garbled" / "record.json";
  fs::create_directories(garbled.parent_path());
  spit(garbled, "[");

  std::vector<std::string> kept;
  for (const auto& r : list_and_cleanup(sessions)) kept.push_back(r.session_id.as_str());
  EXPECT_EQ(kept, (std::vector<std::string>{"0k3a9z-alive", "0k3a9z-nulltoken"}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(fs::exists(sessions / row.id / "record.json"), row.kept);
  }
  EXPECT_EQ(logs.lines_with_message("swept stale registry file").size(), 3u);
  const auto skipped = logs.lines_with_message("failed to parse registry file; skipping");
  ASSERT_EQ(skipped.size(), 1u);  // a directory without record.json logs nothing
  EXPECT_NE(skipped[0].find("\"path\":\"" + garbled.parent_path().string() + "\""), std::string::npos) << skipped[0];
  EXPECT_TRUE(fs::exists(garbled));
  EXPECT_TRUE(list_and_cleanup(dir / "absent").empty());
}

}  // namespace
}  // namespace ow::daemon::registry
