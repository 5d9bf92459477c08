#include "daemon/process_files/session_metadata.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/fs_seam.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/history/testing.hpp"
#include "rt/blocking.hpp"
#include "rt/rt.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::session_metadata {
namespace {

namespace fs = std::filesystem;
using session_history::testing::slurp;
using session_history::testing::spit;
using session_history::testing::TempDir;

const core::SessionId& sid() {
  static const core::SessionId id = *core::SessionId::parse("0k3a9z-amber");
  return id;
}

SessionMetadata fresh() {
  SessionMetadata m;
  m.session_id = sid();
  m.project_path = "/work/p";
  m.created_at = {1700000000, 0};
  m.last_activity_at = {1700000000, 0};
  m.usage_tracking = true;
  m.harness_type = "tui";
  m.orchestrators = {"tmux", "duder", "tmux"};
  return m;
}

// The fresh record as it reads back: orchestrators sorted and without repeats.
SessionMetadata fresh_read() {
  SessionMetadata m = fresh();
  m.orchestrators = {"duder", "tmux"};
  return m;
}

class session_json : public ::testing::Test {
 protected:
  fs::path sessions() const { return dir_.path() / "sessions"; }
  fs::path file() const { return sessions() / sid().as_str() / "session.json"; }
  TempDir dir_;
};

TEST_F(session_json, ANewSessionIsWrittenCompactlyInKeyOrderWithMode0600) {
  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  EXPECT_EQ(slurp(file()),
            "{\"version\":2,\"session_id\":\"0k3a9z-amber\",\"project_path\":\"/work/p\",\"created_at\":"
            "\"2023-11-14T22:13:20Z\",\"last_activity_at\":\"2023-11-14T22:13:20Z\",\"usage_tracking\":true,"
            "\"harness_type\":\"tui\",\"orchestrators\":[\"duder\",\"tmux\"],\"parent_session_id\":{\"kind\":"
            "\"standalone\"}}");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_session_metadata(sessions(), sid());
  ASSERT_TRUE(back) << back.error().display();
  SessionMetadata expected = fresh();
  expected.orchestrators = {"duder", "tmux"};
  EXPECT_EQ(*back, expected);
}

TEST_F(session_json, ReadsOlderNewerAndBrokenFiles) {
  const std::string head = "{\"session_id\":\"0k3a9z-amber\",\"project_path\":\"/p\",";
  const struct {
    std::string text;
    std::optional<std::uint32_t> version;   // none: the read fails
    std::string error;
    bool warns;
  } rows[] = {
      {head + "\"created_at\":\"2023-11-14T22:13:20Z\",\"last_activity_at\":\"2023-11-14T22:13:20Z\"}", 2, "", false},
      {head + "\"created_at\":\"2023-11-14T22:13:20Z\",\"last_activity_at\":\"2023-11-14T22:13:20Z\","
              "\"version\":3,\"future\":{\"x\":1}}",
       3, "", true},
      {head + "\"last_activity_at\":\"2023-11-14T22:13:20Z\"}", std::nullopt,
       "failed to deserialize session metadata: missing field `created_at`", false},
      {head + "\"created_at\":\"2023-11-14T22:13:20Z\",\"last_activity_at\":\"2023-11-14T22:13:20Z\","
              "\"starred\":true,\"starred\":false}",
       std::nullopt, "failed to deserialize session metadata: duplicate field `starred`", false},
  };
  for (const auto& row : rows) {
    fs::create_directories(file().parent_path());
    spit(file(), row.text);
    base::log::Capture logs;
    auto read = read_session_metadata(sessions(), sid());
    EXPECT_EQ(logs.lines_with_message("session.json has newer version; treating as best-effort").size(),
              row.warns ? 1u : 0u);
    if (!row.version) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().display().starts_with(row.error)) << read.error().display();
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->version, *row.version);
    EXPECT_EQ(read->parent_session_id, core::SessionRef{core::SessionRef::Standalone{}});
    EXPECT_FALSE(read->usage_tracking);
  }
}

TEST_F(session_json, FieldWritersChangeOnlyTheirFieldsAndNeverCreateTheFile) {
  auto missing = write_starred_field(sessions(), sid(), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "failed to read session metadata " + file().string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(file()));

  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  ASSERT_TRUE(write_starred_field(sessions(), sid(), true));
  EXPECT_NE(slurp(file()).find("\"starred\":true"), std::string::npos);
  ASSERT_TRUE(write_starred_field(sessions(), sid(), false));
  EXPECT_EQ(slurp(file()).find("starred"), std::string::npos) << "unstarring removes the key";

  ASSERT_TRUE(write_client_context_fields(sessions(), sid(), std::nullopt, {"zellij"}));
  ASSERT_TRUE(write_title_fields(sessions(), sid(), "inferred", std::nullopt));
  auto back = read_session_metadata(sessions(), sid());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->harness_type, std::nullopt);
  EXPECT_EQ(back->orchestrators, std::vector<std::string>{"zellij"});
  EXPECT_EQ(back->inferred_title, "inferred");
  EXPECT_EQ(back->project_path, "/work/p");
}

TEST_F(session_json, TheUsageMarkerIsWrittenOnce) {
  EXPECT_EQ(persist_usage_marker_blocking(sessions(), sid(), {1800000000, 0}).error().substr(0, 36),
            "failed to read session metadata: fai");
  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  ASSERT_TRUE(persist_usage_marker_blocking(sessions(), sid(), {1800000000, 0}));
  ASSERT_TRUE(persist_usage_marker_blocking(sessions(), sid(), {1900000000, 0}));
  EXPECT_EQ(read_session_metadata(sessions(), sid())->first_user_activity_at, (base::Timestamp{1800000000, 0}));
}

TEST_F(session_json, ActivityUpdatesKeepAPreviewOfThePrompt) {
  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  update_last_activity(sessions(), sid(), "  fix \n\n <ostrawind-ref path=\"a.rs\"/> the   bug ", {1800000000, 0});
  auto back = read_session_metadata(sessions(), sid());
  EXPECT_EQ(back->last_user_message_preview, "fix the bug");
  EXPECT_EQ(back->last_activity_at, (base::Timestamp{1800000000, 0}));
  update_last_activity(sessions(), sid(), std::nullopt, {1800000001, 0});
  EXPECT_EQ(read_session_metadata(sessions(), sid())->last_user_message_preview, "fix the bug");

  base::log::Capture logs;
  fs::remove(file());
  update_last_activity(sessions(), sid(), "x", {1800000002, 0});
  EXPECT_EQ(logs.lines_with_message("failed to read session.json for activity update").size(), 1u);
}

TEST(SessionMetadataPreview, Rows) {
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "plain"},
      {"a <ostrawind-ref/x.rs/> b", "a b"},
      {"never <ostrawind-ref path=\"x\" closed", "never <ostrawind-ref path=\"x\" closed"},
      {"<b>keeps</b> other tags", "<b>keeps</b> other tags"},
      {"\t\n  ", ""},
      {std::string(200, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "\xc3\xa9\xc3\xa9", std::string(79, 'x') + "\xc3\xa9"},
  };
  for (const auto& row : rows) EXPECT_EQ(preview_text(row.in), row.out) << row.in;
}

// Kills its own process just before file-system call n of the writes it watches.
class KillAt final : public history::testing::TrackingFileSystem {
 public:
  explicit KillAt(int n) : n_(n) {}
  int calls() const { return calls_; }

 protected:
  Action before(const Call&) override {
    if (++calls_ == n_) ::kill(::getpid(), SIGKILL);
    return {};
  }

 private:
  int n_;
  int calls_ = 0;
};

// A child changes the star and title fields and is killed before call n, for every n until one
// run finishes: after each kill session.json parses and holds the old record or the new one.
TEST_F(session_json, AKilledWriterLeavesTheOldRecordOrTheNew) {
  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  const std::string old_text = slurp(file());
  SessionMetadata changed = *read_session_metadata(sessions(), sid());
  changed.starred = true;
  std::string new_text;
  int kills = 0;
  for (int n = 1; n < 200; ++n) {
    spit(file(), old_text);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillAt seam(n);
      const base::ScopedFileSystem scoped(seam);
      ::_exit(write_starred_field(sessions(), sid(), true) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto back = read_session_metadata(sessions(), sid());
    ASSERT_TRUE(back) << "after a kill at call " << n << ": " << back.error().display();
    if (WIFEXITED(status)) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      EXPECT_EQ(*back, changed);
      break;
    }
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ++kills;
    EXPECT_TRUE(*back == fresh_read() || *back == changed) << "call " << n << ": " << slurp(file());
  }
  EXPECT_GE(kills, 5) << "the read, the temporary file's calls, the rename and the directory sync";
}

// One writer task: a title, then a star, each a whole read-change-write under the lock.
rt::Task<void> title_and_star(fs::path sessions, core::SessionRecord record, SessionMetadataLock lock, int i) {
  std::optional<std::string> title = "t" + std::to_string(i);
  std::optional<std::string> none;
  auto titled = co_await persist_title_to_disk(record, sessions, sid(), lock, title, none);
  EXPECT_TRUE(titled) << titled.error().display();
  const bool star = i % 2 == 0;
  auto starred = co_await persist_starred_field(sessions, sid(), lock, star);
  EXPECT_TRUE(starred) << starred.error();
}

rt::Task<void> many_writers(fs::path sessions, core::SessionRecord record, SessionMetadataLock lock, int writers) {
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < writers; ++i) {
    auto task = title_and_star(sessions, record, lock, i);
    tasks.push_back(rt::spawn(std::move(task)));
  }
  for (auto& t : tasks) (void)co_await t.join();
  // The last writes, once every other has finished.
  std::optional<std::string> inferred = "final";
  std::optional<std::string> overridden = "mine";
  (void)co_await persist_title_to_disk(record, sessions, sid(), lock, inferred, overridden);
  (void)co_await persist_starred_field(sessions, sid(), lock, true);
}

// Many title and star writes from tasks on the runtime: the last of each wins and no other field moves.
TEST_F(session_json, ConcurrentWritersUnderTheLockLoseNothing) {
  ASSERT_TRUE(write_session_metadata(sessions(), sid(), fresh()));
  core::SessionRecord record;
  record.session_id = sid();
  {
    rt::Runtime runtime({.worker_threads = 4});
    runtime.block_on(many_writers(sessions(), record, SessionMetadataLock{}, 24));
    while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
  }
  auto back = read_session_metadata(sessions(), sid());
  ASSERT_TRUE(back) << back.error().display();
  SessionMetadata expected = fresh();
  expected.orchestrators = {"duder", "tmux"};
  expected.inferred_title = "final";
  expected.overridden_title = "mine";
  expected.starred = true;
  EXPECT_EQ(*back, expected);
  EXPECT_TRUE(fs::exists(file().parent_path() / "record.json"));
}

// A title write and a star write at once, `rounds` times over a fresh file: the rounds in which
// one of the two fields was lost.
rt::Task<int> racing_pairs(fs::path sessions, core::SessionRecord record, bool locked, int rounds) {
  const SessionMetadataLock shared;
  int lost = 0;
  for (int round = 0; round < rounds; ++round) {
    (void)write_session_metadata(sessions, sid(), fresh());
    std::optional<std::string> title = "t" + std::to_string(round);
    std::optional<std::string> none;
    const SessionMetadataLock title_lock = locked ? shared : SessionMetadataLock{};
    const SessionMetadataLock star_lock = locked ? shared : SessionMetadataLock{};
    auto titling = rt::spawn(persist_title_to_disk(record, sessions, sid(), title_lock, title, none));
    auto starring = rt::spawn(persist_starred_field(sessions, sid(), star_lock, true));
    (void)co_await titling.join();
    (void)co_await starring.join();
    auto back = read_session_metadata(sessions, sid());
    if (!back || !back->starred || back->inferred_title != title) ++lost;
  }
  co_return lost;
}

TEST_F(session_json, TwoWritersUnderTheLockNeverLoseEachOthersField) {
  core::SessionRecord record;
  record.session_id = sid();
  int lost = 0;
  {
    rt::Runtime runtime({.worker_threads = 4});
    lost = runtime.block_on(racing_pairs(sessions(), record, true, 60));
    while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
  }
  EXPECT_EQ(lost, 0);
}

TEST_F(session_json, TitleWritesNeedTheFileAndLeaveTheRecordAlone) {
  core::SessionRecord record;
  record.session_id = sid();
  rt::Runtime runtime({.worker_threads = 1});
  base::log::Capture logs;
  std::optional<std::string> title = "t";
  auto titled = runtime.block_on(persist_title_to_disk(record, sessions(), sid(), SessionMetadataLock{}, title, std::nullopt));
  while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
  ASSERT_FALSE(titled);
  EXPECT_TRUE(std::holds_alternative<SessionMetadataWriteError>(titled.error().value));
  EXPECT_FALSE(fs::exists(file().parent_path() / "record.json"));
  EXPECT_EQ(logs.lines_with_message("title persistence failed writing session.json fields").size(), 1u);

  auto marked = runtime.block_on(persist_usage_marker(sessions(), sid(), SessionMetadataLock{}));
  while (rt::blocking_pool_metrics().in_flight > 0) std::this_thread::yield();
  ASSERT_FALSE(marked);
  EXPECT_TRUE(marked.error().display().starts_with("failed to read session metadata: failed to read session metadata "))
      << marked.error().display();
}

}  // namespace
}  // namespace ow::daemon::session_metadata
