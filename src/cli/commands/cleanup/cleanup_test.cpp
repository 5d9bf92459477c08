#include "cli/commands/cleanup/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "cli/commands/cleanup/duration.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "proc/start_token.hpp"
#include "session_history/lock.hpp"
#include "session_history/store.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "session_history/testing.hpp"

namespace ow::cli::commands::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using session_history::testing::spit;
using session_history::testing::TempDir;

TEST(Cleanup, SummaryLines) {
  const struct {
    bool would;
    std::uint64_t count, bytes;
    std::string line;
  } rows[] = {
      {true, 0, 0, "would delete 0 sessions, reclaiming 0 B (0 bytes)"},
      {true, 1, 1, "would delete 1 session, reclaiming 1 B (1 byte)"},
      {true, 1, 512, "would delete 1 session, reclaiming 512 B (512 bytes)"},
      {false, 2, 1024, "deleted 2 sessions, reclaimed 1.0 KB (1024 bytes)"},
      {false, 2, 3481, "deleted 2 sessions, reclaimed 3.4 KB (3481 bytes)"},
      {false, 3, 1048575, "deleted 3 sessions, reclaimed 1024.0 KB (1048575 bytes)"},
      {false, 3, 1048576, "deleted 3 sessions, reclaimed 1.0 MB (1048576 bytes)"},
      {false, 3, 1572864, "deleted 3 sessions, reclaimed 1.5 MB (1572864 bytes)"},
      {false, 1, 5ull << 50, "deleted 1 session, reclaimed 5.0 PB (5629499534213120 bytes)"},
      {false, 1, 4096ull << 50, "deleted 1 session, reclaimed 4096.0 PB (4611686018427387904 bytes)"},
  };
  for (const auto& row : rows) EXPECT_EQ(summary_line(row.would, row.count, row.bytes, "session", "sessions"), row.line);
  EXPECT_EQ(summary_line(false, 1, 0, "log file", "log files"), "deleted 1 log file, reclaimed 0 B (0 bytes)");
}

TEST(Cleanup, DurationGrammar) {
  const struct {
    const char* text;
    std::chrono::nanoseconds want;
  } accepted[] = {
      {"14d", 14 * 24h}, {"14 days", 14 * 24h}, {"1w", 168h},     {"1 week", 168h},   {"2weeks", 336h},
      {"1day", 24h},     {"36h", 36h},          {"1 hour", 1h},   {"3 hours", 3h},    {"90m", 90min},
      {"1 min", 1min},   {"5 minutes", 5min},   {"1 minute", 1min}, {"30s", 30s},     {"1 sec", 1s},
      {"1 second", 1s},  {"10 seconds", 10s},   {"0s", 0s},       {" 7d ", 7 * 24h},
  };
  for (const auto& row : accepted) EXPECT_EQ(parse_duration(row.text), row.want) << row.text;
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"", "invalid duration"},        {"days", "invalid duration"},     {"-1d", "invalid duration"},
      {"1.5d", "unknown duration unit"}, {"14", "has no unit"},          {"14 fortnights", "unknown duration unit"},
      {"1d 2h", "unknown duration unit"}, {"14D", "unknown duration unit"},
      {"99999999999999999999999s", "duration is too large"}, {"300000000 weeks", "duration is too large"},
      {"4611686019s", "duration is too large"},
  };
  for (const auto& row : refused) {
    auto parsed = parse_duration(row.text);
    ASSERT_FALSE(parsed) << row.text;
    EXPECT_NE(parsed.error().find(row.error), std::string::npos) << row.text << ": " << parsed.error();
  }
  EXPECT_TRUE(parse_duration("4611686018s"));
}

TEST(Cleanup, DirectorySizeCountsOwnRegularFilesOnly) {
  TempDir tmp;
  const fs::path dir = tmp / "s";
  fs::create_directories(dir / "sub");
  spit(dir / "a", std::string(100, 'a'));
  spit(dir / "sub" / "b", std::string(20, 'b'));
  spit(tmp / "outside", std::string(5000, 'o'));
  fs::create_symlink(tmp / "outside", dir / "link");
  fs::create_directory_symlink(tmp.path(), dir / "dirlink");
  EXPECT_EQ(directory_size(dir), 120u);
  EXPECT_EQ(directory_size(tmp / "missing"), 0u);
}

TEST(Cleanup, ConfirmationAnswers) {
  const struct {
    const char* input;
    bool cancelled;
  } rows[] = {{"y\n", false}, {"Y\n", false}, {" yes \n", false}, {"YES", false}, {"\n", true},
              {"n\n", true},  {"yep\n", true}, {"", true}};
  for (const auto& row : rows) {
    std::FILE* in = std::strlen(row.input) == 0 ? std::fopen("/dev/null", "r")
                                                : ::fmemopen(const_cast<char*>(row.input), std::strlen(row.input), "r");
    char* prompt = nullptr;
    std::size_t size = 0;
    std::FILE* err = ::open_memstream(&prompt, &size);
    EXPECT_EQ(confirm_deletion("would delete 1 session, reclaiming 1 B (1 byte)", "sessions", false, true, in, err),
              row.cancelled)
        << row.input;
    std::fclose(err);
    EXPECT_STREQ(prompt, "would delete 1 session, reclaiming 1 B (1 byte). Proceed? [y/N]: ");
    std::free(prompt);
    std::fclose(in);
  }
  EXPECT_EQ(confirm_deletion("s", "log files", true, false, stdin, stderr), false);
  EXPECT_EQ(confirm_deletion("s", "log files", false, false, stdin, stderr).error(),
            "refusing to delete log files non-interactively. Re-run with --yes to confirm, or run from an interactive "
            "terminal.");
}

void set_mtime(const fs::path& path, base::Timestamp at) {
  const timespec times[2] = {{at.seconds, at.nanos}, {at.seconds, at.nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The age rule at its boundary, for the time in session.json and for a legacy log's mtime: at
// selection and again under the lock.
TEST(Cleanup, ExactlyTheDurationOldIsKeptOneSecondMoreIsDeleted) {
  const base::Timestamp now{1'800'000'000, 0};
  const CleanupSessionsArgs args{14 * 24h, false, true, false, std::nullopt};
  const base::Timestamp boundary{now.seconds - 14 * 86400, 0};
  const base::Timestamp older{boundary.seconds - 1, 0};
  for (const bool legacy : {false, true}) {
    for (const auto& [last, deleted] : {std::pair{boundary, false}, std::pair{older, true}}) {
      TempDir tmp;
      const fs::path sessions = tmp / "sessions";
      const core::SessionId id = *core::SessionId::parse("0k3a9a-aged");
      fs::create_directories(sessions / id.as_str());
      spit(sessions / id.as_str() / "log.jsonl", "");
      if (legacy) {
        set_mtime(sessions / id.as_str() / "log.jsonl", last);
      } else {
        daemon::session_metadata::SessionMetadata m;
        m.session_id = id;
        m.last_activity_at = last;
        ASSERT_TRUE(daemon::session_metadata::write_session_metadata(sessions, id, m));
      }
      const auto found = daemon::session_discovery::discover_resumable_sessions(sessions);
      EXPECT_EQ(select_sessions(sessions, found, args, now).size(), deleted ? 1u : 0u) << legacy;
      const SessionOutcome outcome = reverify_and_delete(sessions, id, args, now);
      EXPECT_EQ(outcome.kind, deleted ? SessionOutcome::Kind::deleted : SessionOutcome::Kind::retained) << legacy;
      if (!deleted) {
        EXPECT_EQ(outcome.text, "not old enough");
      }
      EXPECT_EQ(fs::exists(sessions / id.as_str()), !deleted) << legacy;
    }
  }
}

pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Each reason the check under the lock keeps a session, and the records that do not keep one.
TEST(Cleanup, TheChecksUnderTheLock) {
  using Kind = SessionOutcome::Kind;
  const base::Timestamp now = base::now_utc();
  const core::SessionId id = *core::SessionId::parse("0k3a9a-checked");
  const auto metadata = [&](const fs::path& sessions, bool starred, std::optional<std::string> other_id) {
    daemon::session_metadata::SessionMetadata m;
    m.session_id = *core::SessionId::parse(other_id.value_or(id.as_str()));
    m.last_activity_at = base::Timestamp{now.seconds - 30 * 86400, 0};
    m.starred = starred;
    ASSERT_TRUE(daemon::session_metadata::write_session_metadata(sessions, id, m));
  };
  const auto record = [&](const fs::path& sessions, pid_t pid) {
    core::SessionRecord r;
    r.session_id = id;
    r.pid = static_cast<std::uint32_t>(pid);
    r.process_start_token = proc::process_start_token(pid).value_or(1);
    ASSERT_TRUE(daemon::registry::write_atomic(sessions, r));
  };
  using Setup = std::function<void(const fs::path&)>;
  const struct {
    const char* name;
    Setup setup;
    Kind kind;
    std::string text;
  } rows[] = {
      {"old", [&](const fs::path& s) { metadata(s, false, {}); }, Kind::deleted, ""},
      {"a running owner", [&](const fs::path& s) { metadata(s, false, {}); record(s, ::getpid()); }, Kind::retained,
       "live owner record"},
      {"a record of a gone process", [&](const fs::path& s) { metadata(s, false, {}); record(s, dead_pid()); },
       Kind::deleted, ""},
      {"an unreadable record", [&](const fs::path& s) { metadata(s, false, {}); spit(s / id.as_str() / "record.json", "{"); },
       Kind::retained, "owner record could not be validated: "},
      {"a malformed start-up state",
       [&](const fs::path& s) { metadata(s, false, {}); spit(s / id.as_str() / "startup.json", "{"); }, Kind::retained,
       "startup.json malformed: "},
      {"starting",
       [&](const fs::path& s) {
         metadata(s, false, {});
         ASSERT_TRUE(daemon::startup_status::write_starting(s, id));
       },
       Kind::retained, "fresh startup state"},
      {"a foreign session.json", [&](const fs::path& s) { metadata(s, false, "0k3a9z-other"); }, Kind::retained,
       "session.json session id mismatch"},
      {"an unreadable session.json", [&](const fs::path& s) { spit(s / id.as_str() / "session.json", "[]"); },
       Kind::retained, "session.json unreadable: "},
      {"starred", [&](const fs::path& s) { metadata(s, true, {}); }, Kind::retained, "session is starred"},
      {"a legacy log before the epoch",
       [&](const fs::path& s) { set_mtime(s / id.as_str() / "log.jsonl", base::Timestamp{-10, 0}); }, Kind::retained,
       "legacy log.jsonl mtime predates the epoch"},
  };
  const CleanupSessionsArgs args{14 * 24h, false, true, false, std::nullopt};
  for (const auto& row : rows) {
    TempDir tmp;
    const fs::path sessions = tmp / "sessions";
    fs::create_directories(sessions / id.as_str());
    spit(sessions / id.as_str() / "log.jsonl", "");
    row.setup(sessions);
    const SessionOutcome outcome = reverify_and_delete(sessions, id, args, now);
    EXPECT_EQ(outcome.kind, row.kind) << row.name;
    EXPECT_TRUE(outcome.text.starts_with(row.text)) << row.name << ": " << outcome.text;
    EXPECT_EQ(fs::exists(sessions / id.as_str()), row.kind != Kind::deleted) << row.name;
  }

  // Held by another open file: skipped, never waited for.
  TempDir tmp;
  const fs::path sessions = tmp / "sessions";
  fs::create_directories(sessions / id.as_str());
  spit(sessions / id.as_str() / "log.jsonl", "");
  const auto roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);
  fs::create_directories(roots.lock_path(id).parent_path());
  auto held = session_history::SessionStorageLock::try_acquire(roots.lock_path(id));
  ASSERT_TRUE(held);
  EXPECT_EQ(reverify_and_delete(sessions, id, args, now).kind, Kind::skipped);
  EXPECT_TRUE(fs::exists(sessions / id.as_str()));
}

}  // namespace
}  // namespace ow::cli::commands::cleanup
