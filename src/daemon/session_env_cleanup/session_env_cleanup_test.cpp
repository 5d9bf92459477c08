// The clean-up over a store made on disk: sessions of both trees, with and without env.json, a
// session another process holds the lock of, and the entries a sessions tree may also hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/test_temp_dir.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon/session_env_cleanup/session_env_cleanup.hpp"

namespace ow::daemon::session_env_cleanup {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

constexpr std::string_view kLog = "built ok\n__ENV_BOUNDARY__\ndeclare -x SECRET=\"s3\"\n";

core::Message flag(std::string path) {
  return core::Message{core::Message::StateUpdate{core::StateDelta{core::StateDelta::FlagImportant{std::move(path)}}, {}}};
}
core::Message env_update() {
  return core::Message{core::Message::StateUpdate{core::StateDelta{core::StateDelta::EnvUpdate{{{"SECRET", "s3"}}}}, {}}};
}

struct Store {
  base::TempDir tmp;
  fs::path sessions = tmp.path() / "sessions";
  session_history::SessionStoreRoots roots = session_history::SessionStoreRoots::from_legacy_dir(sessions);

  fs::path session(const std::string& name, bool v1 = true) {
    const fs::path dir = (v1 ? roots.v1_dir() : roots.legacy_dir()) / name;
    fs::create_directories(dir / "shell");
    return dir;
  }
  void with_artifacts(const fs::path& dir, bool env_json = true) {
    if (env_json) spit(dir / "env.json", "{\"SECRET\":\"s3\"}");
    spit(dir / "shell" / "build.stdout", kLog);
    spit(dir / "shell" / "build.stderr", kLog);
    ASSERT_TRUE(history::rewrite_truncated(dir, std::vector<core::Message>{flag("a.md"), env_update(), flag("b.md")},
                                           std::nullopt));
  }
  std::size_t history_size(const fs::path& dir) { return history::load_history(dir).value().size(); }
};

TEST(SessionEnvCleanup, CleansOwnAndDeadSessionsOfBothTreesAndLeavesHeldOnesAlone) {
  Store s;
  const core::SessionId own = core::SessionId::random();
  const fs::path mine = s.session(own.as_str());
  const fs::path dead = s.session(core::SessionId::random().as_str());
  const fs::path legacy = s.session(core::SessionId::random().as_str(), false);
  const fs::path odd = s.session("not-a-session-id");
  const fs::path plain = s.session(core::SessionId::random().as_str());
  const core::SessionId held_id = core::SessionId::random();
  const fs::path held = s.session(held_id.as_str());
  for (const fs::path& d : {mine, dead, legacy, odd, held}) s.with_artifacts(d);
  s.with_artifacts(plain, false);
  // A starting daemon's stand-in: the held session's storage lock, taken on another description.
  const fs::path lock = s.roots.lock_path(held_id);
  fs::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // A regular file and a link directly under the trees are no sessions.
  spit(s.roots.v1_dir() / "stray.txt", "x");
  fs::create_directory_symlink(dead, s.roots.legacy_dir() / "link-to-dead");

  const EnvArtifactCleanupSummary summary = cleanup_existing_session_env_artifacts(s.sessions, s.roots, own, nullptr);
  EXPECT_EQ(summary.env_json_removed, 4u);
  EXPECT_EQ(summary.stdout_logs_scrubbed, 4u);
  EXPECT_EQ(summary.history_env_updates_removed, 4u);
  for (const fs::path& d : {mine, dead, legacy, odd}) {
    EXPECT_FALSE(fs::exists(d / "env.json")) << d;
    EXPECT_EQ(slurp(d / "shell" / "build.stdout"), "built ok\n") << d;
    EXPECT_EQ(fs::status(d / "shell" / "build.stdout").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << d;
    EXPECT_EQ(slurp(d / "shell" / "build.stderr"), kLog) << "never read: " << d;
    const auto kept = history::load_history(d).value();
    EXPECT_EQ(kept, (std::vector<core::Message>{flag("a.md"), flag("b.md")})) << d;
  }
  for (const fs::path& d : {held, plain}) {
    EXPECT_EQ(slurp(d / "shell" / "build.stdout"), kLog) << d;
    EXPECT_EQ(s.history_size(d), 3u) << d;
  }
  EXPECT_TRUE(fs::exists(held / "env.json"));
  // No lock file or migration directory appears for a session that had none.
  EXPECT_FALSE(fs::exists(s.roots.migration_dir() / dead.filename()));
  EXPECT_FALSE(fs::exists(s.roots.migration_dir() / own.as_str()));
  ::close(fd);
}

TEST(SessionEnvCleanup, EdgeRows) {
  struct Row {
    const char* name;
    std::string log;
    std::string history;   // empty: none
    EnvArtifactCleanupSummary expected;
    std::string log_after;
  };
  const Row rows[] = {
      {"a section at the first byte leaves an empty log", "__ENV_BOUNDARY__\nA=1\n", "", {1, 1, 0}, ""},
      {"a history that does not parse counts nothing", "plain\n", "not json at all\n", {1, 0, 0}, "plain\n"},
      {"no history at all", std::string(kLog), "", {1, 1, 0}, "built ok\n"},
  };
  for (const Row& r : rows) {
    Store s;
    const fs::path d = s.session("x");
    spit(d / "env.json", "{}");
    spit(d / "shell" / "a.stdout", r.log);
    if (!r.history.empty()) spit(d / "log.jsonl", r.history);
    EXPECT_EQ(cleanup_one_session_env_artifacts(d, nullptr), r.expected) << r.name;
    EXPECT_EQ(slurp(d / "shell" / "a.stdout"), r.log_after) << r.name;
  }
  Store missing;   // neither tree exists: nothing, silently
  EXPECT_EQ(cleanup_existing_session_env_artifacts(missing.sessions, missing.roots, core::SessionId::random(), nullptr),
            EnvArtifactCleanupSummary{});
}

}  // namespace
}  // namespace ow::daemon::session_env_cleanup
