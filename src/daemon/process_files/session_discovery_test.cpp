#include "daemon/process_files/session_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "proc/start_token.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::session_discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using session_history::testing::spit;
using session_history::testing::TempDir;

core::SessionId id_of(std::string_view text) { return *core::SessionId::parse(text); }

pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void set_mtime(const fs::path& path, Clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

base::Timestamp at_hour(int hour) { return base::parse_rfc3339("2026-03-01T0" + std::to_string(hour) + ":00:00Z").value(); }

class Discovery : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path sessions = tmp / "sessions";
  Clock::time_point now = Clock::now();

  fs::path session(std::string_view id) {
    const fs::path dir = sessions / std::string(id);
    fs::create_directories(dir);
    spit(dir / "log.jsonl", "");
    return dir;
  }
  session_metadata::SessionMetadata metadata(std::string_view id, base::Timestamp last) {
    session_metadata::SessionMetadata m;
    m.session_id = id_of(id);
    m.project_path = "/work/p";
    m.created_at = last;
    m.last_activity_at = last;
    return m;
  }
  void write_metadata(std::string_view dir_id, const session_metadata::SessionMetadata& m) {
    ASSERT_TRUE(session_metadata::write_session_metadata(sessions, id_of(dir_id), m));
  }
  void record(std::string_view id, pid_t pid, std::optional<std::uint64_t> token) {
    core::SessionRecord r;
    r.session_id = id_of(id);
    r.pid = static_cast<std::uint32_t>(pid);
    r.process_start_token = token;
    r.port = 1;
    ASSERT_TRUE(registry::write_atomic(sessions, r));
  }
  void startup(std::string_view id, const startup_status::StartupStatus& status, std::chrono::seconds age) {
    ASSERT_TRUE(startup_status::write_status(sessions, id_of(id), status));
    set_mtime(startup_status::path_for(sessions, id_of(id)), now - age);
  }
  std::optional<SessionSummary> find(std::string_view id) {
    for (auto& s : discover_resumable_sessions(sessions, now))
      if (s.session_id.as_str() == id) return s;
    return std::nullopt;
  }
};

TEST_F(Discovery, AFullEntryTakesTheOverriddenTitleAndIsLiveByItsRecord) {
  session("0k3a9a-full");
  auto m = metadata("0k3a9a-full", at_hour(1));
  m.inferred_title = "inferred";
  m.overridden_title = "override";
  m.starred = true;
  m.todo_dir = "/t";
  m.parent_session_id = core::SessionRef{core::SessionRef::Local{id_of("0k3a9b-parent")}};
  write_metadata("0k3a9a-full", m);
  record("0k3a9a-full", ::getpid(), *proc::process_start_token(::getpid()));

  const auto s = find("0k3a9a-full").value();
  EXPECT_TRUE(s.is_live);
  EXPECT_TRUE(s.has_metadata);
  EXPECT_TRUE(s.starred);
  EXPECT_EQ(s.effective_title, "override");
  EXPECT_EQ(s.parent_session_id, id_of("0k3a9b-parent"));
  EXPECT_EQ(s.project_path, fs::path("/work/p"));

  m.overridden_title.reset();
  write_metadata("0k3a9a-full", m);
  EXPECT_EQ(find("0k3a9a-full")->effective_title, "inferred");
}

TEST_F(Discovery, LegacyForeignAndMissingLogs) {
  base::log::Capture logs;
  const fs::path legacy = session("0k3a9a-legacy");
  set_mtime(legacy / "log.jsonl", Clock::time_point{} + 1000s);
  session("0k3a9b-foreign");
  write_metadata("0k3a9b-foreign", metadata("0k3a9c-other", at_hour(2)));
  session("0k3a9c-broken");
  spit(sessions / "0k3a9c-broken" / "session.json", "{not json");
  fs::create_directories(sessions / "0k3a9d-nolog");
  write_metadata("0k3a9d-nolog", metadata("0k3a9d-nolog", at_hour(3)));

  const auto all = discover_resumable_sessions(sessions, now);
  ASSERT_EQ(all.size(), 3u);
  for (const auto& s : all) {
    EXPECT_FALSE(s.has_metadata) << s.session_id.as_str();
    EXPECT_FALSE(s.starred);
    EXPECT_FALSE(s.effective_title);
    EXPECT_FALSE(s.project_path);
  }
  EXPECT_EQ(logs.lines_with_message("session.json session_id mismatch; treating as legacy").size(), 1u);
  EXPECT_EQ(logs.lines_with_message("failed to read session.json; treating as legacy").size(), 1u);
  EXPECT_EQ(find("0k3a9a-legacy")->last_activity_at, (base::Timestamp{1000, 0}));
  EXPECT_FALSE(find("0k3a9d-nolog"));
}

TEST_F(Discovery, LegacyActivityOfALogBeforeTheEpochIsTheEpoch) {
  const fs::path dir = session("0k3a9a-old");
  set_mtime(dir / "log.jsonl", Clock::time_point{} - 3600s);
  EXPECT_EQ(find("0k3a9a-old")->last_activity_at, base::Timestamp{});
}

TEST_F(Discovery, LivenessFromADeadRecordAndTheStartupFile) {
  using S = startup_status::StartupStatus;
  const S starting{S::Starting{"x", startup_status::StartupStatusCreator::parent_cli}};
  const S migrating{S::Migrating{"x", startup_status::MigrationProgressPhase::staging, 0, {}, 0, {}, 0}};
  const S ready{S::Ready{"x", 1, 1, "/c"}};
  const S unknown{S::Unknown{}};
  const struct {
    const char* id;
    S status;
    std::chrono::seconds age;
    bool live;
  } rows[] = {
      {"0k3a9a-starting_ten", starting, 10s, true},     {"0k3a9b-starting_thirty_one", starting, 31s, false},
      {"0k3a9c-migrating_fifty_nine", migrating, 59s, true}, {"0k3a9d-unknown_sixty_one", unknown, 61s, false},
      {"0k3a9e-ready_one", ready, 1s, false},            {"0k3a9f-future", starting, -5s, false},
  };
  const pid_t gone = dead_pid();
  for (const auto& row : rows) {
    session(row.id);
    record(row.id, gone, std::nullopt);
    startup(row.id, row.status, row.age);
  }
  for (const auto& row : rows) EXPECT_EQ(find(row.id)->is_live, row.live) << row.id;
}

TEST_F(Discovery, AnUnreadableRecordIsNotLiveAndStillListed) {
  base::log::Capture logs;
  const fs::path dir = session("0k3a9a-badrecord");
  spit(dir / "record.json", "{");
  const auto s = find("0k3a9a-badrecord");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->is_live);
  EXPECT_EQ(logs.lines_with_message("failed to read record.json; assuming not live").size(), 1u);
}

TEST_F(Discovery, NewestFirstAndEqualTimesKeepTheirIdentifierOrder) {
  const struct {
    const char* id;
    int hour;
  } rows[] = {{"0k3a9a-ten", 0}, {"0k3a9b-twelve", 2}, {"0k3a9c-eleven", 1}, {"0k3a9d-eleven_too", 1}};
  const std::vector<std::string> want = {"0k3a9b-twelve", "0k3a9c-eleven", "0k3a9d-eleven_too", "0k3a9a-ten"};
  for (const auto& row : rows) {
    session(row.id);
    write_metadata(row.id, metadata(row.id, at_hour(row.hour)));
  }
  std::vector<std::string> order;
  for (const auto& s : discover_resumable_sessions(sessions, now)) order.push_back(s.session_id.as_str());
  EXPECT_EQ(order, want);
  EXPECT_TRUE(discover_resumable_sessions(tmp / "missing", now).empty());
}

TEST(SessionSummary, EveryKeyInOrderWithNullsInJsonAndYaml) {
  SessionSummary s{.session_id = id_of("0k3a9a-bare")};
  s.last_activity_at = base::Timestamp{0, 0};
  EXPECT_EQ(rl::to_json(s),
            R"({"session_id":"0k3a9a-bare","project_path":null,"created_at":null,"last_activity_at":"1970-01-01T00:00:00Z",)"
            R"("last_user_message_preview":null,"initial_model_name":null,"todo_dir":null,"effective_title":null,)"
            R"("parent_session_id":null,"is_live":false,"has_metadata":false,"starred":false})");
  EXPECT_EQ(rl::to_yaml(s),
            "session_id: \"0k3a9a-bare\"\nproject_path: null\ncreated_at: null\nlast_activity_at: \"1970-01-01T00:00:00Z\"\n"
            "last_user_message_preview: null\ninitial_model_name: null\ntodo_dir: null\neffective_title: null\n"
            "parent_session_id: null\nis_live: false\nhas_metadata: false\nstarred: false\n");
}

}  // namespace
}  // namespace ow::daemon::session_discovery
