// The start-up clean-up through the real daemon: stored sessions of the v1 and the legacy tree
// carry an env.json, a shell stdout log with an environment section and env_update records; a
// starting daemon cleans the dead ones, leaves the one whose storage lock another process holds,
// logs its summary and serves.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "daemon/history/load.hpp"
#include "daemon/history/rewrite.hpp"
#include "daemon_session.hpp"
#include "session_history/store.hpp"

namespace ow::e2e {
namespace {

constexpr std::string_view kLog = "built ok\n__ENV_BOUNDARY__\ndeclare -x SECRET=\"s3\"\n";

core::Message flag(std::string path) {
  return core::Message{core::Message::StateUpdate{core::StateDelta{core::StateDelta::FlagImportant{std::move(path)}}, {}}};
}
core::Message env_update() {
  return core::Message{core::Message::StateUpdate{core::StateDelta{core::StateDelta::EnvUpdate{{{"SECRET", "s3"}}}}, {}}};
}

class session_env_cleanup : public DaemonSession {
 protected:
  session_history::SessionStoreRoots roots() const { return session_history::SessionStoreRoots::from_legacy_dir(sessions()); }
  fs::path stored(const core::SessionId& id, bool v1) const {
    const fs::path dir = (v1 ? roots().v1_dir() : roots().legacy_dir()) / id.as_str();
    fs::create_directories(dir / "shell");
    spit(dir / "env.json", "{\"SECRET\":\"s3\"}");
    spit(dir / "shell" / "build.stdout", kLog);
    EXPECT_TRUE(daemon::history::rewrite_truncated(dir, std::vector<core::Message>{flag("a.md"), env_update()}, std::nullopt));
    return dir;
  }
};

TEST_F(session_env_cleanup, DeadSessionsAreCleanedAndALockedOneIsLeftAlone) {
  const fs::path dead = stored(core::SessionId::random(), true);
  const fs::path legacy = stored(core::SessionId::random(), false);
  const core::SessionId held_id = core::SessionId::random();
  const fs::path held = stored(held_id, true);
  const fs::path lock = roots().lock_path(held_id);
  fs::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string held_log = slurp(held / "log.jsonl");

  spawn();
  EXPECT_NE(curl_health(daemon_.port, daemon_.token).find("200"), std::string::npos);
  for (const fs::path& d : {dead, legacy}) {
    EXPECT_FALSE(fs::exists(d / "env.json")) << d;
    EXPECT_EQ(slurp(d / "shell" / "build.stdout"), "built ok\n") << d;
    EXPECT_EQ(daemon::history::load_history(d).value(), std::vector<core::Message>{flag("a.md")}) << d;
  }
  EXPECT_TRUE(fs::exists(held / "env.json"));
  EXPECT_EQ(slurp(held / "shell" / "build.stdout"), kLog);
  EXPECT_EQ(slurp(held / "log.jsonl"), held_log);
  EXPECT_FALSE(fs::exists(roots().migration_dir() / dead.filename())) << "no lock file is made for it";
  const std::string log = daemon_log(daemon_.pid);
  EXPECT_NE(log.find("cleaned persisted session environment artifacts"), std::string::npos) << log;
  EXPECT_NE(log.find("\"env_json_removed\":2"), std::string::npos) << log;
  ::close(fd);
}

}  // namespace
}  // namespace ow::e2e
