// The start-up clean-up through the real daemon: stored sessions of the v1 and the legacy tree
// carry an env.json, a shell stdout log with an environment section and env_update records; a
// starting daemon cleans the dead ones, leaves the one whose storage lock another process holds,
// logs its summary and serves.
#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "base/test_peers.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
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
  // Envelopes for a v1 log (one the daemon started), none for a legacy one.
  static std::optional<daemon::history::SessionCapture> capture(const fs::path& dir) {
    if (!daemon::history::SessionLogFormat::detect(dir).is_v1()) return std::nullopt;
    daemon::history::SessionCapture c;
    c.facet = "execute";
    c.model = "tiny";
    return c;
  }
  session_history::SessionStoreRoots roots() const { return session_history::SessionStoreRoots::from_legacy_dir(sessions()); }
  fs::path stored(const core::SessionId& id, bool v1) const {
    const fs::path dir = (v1 ? roots().v1_dir() : roots().legacy_dir()) / id.as_str();
    fs::create_directories(dir / "shell");
    spit(dir / "env.json", "{\"SECRET\":\"s3\"}");
    spit(dir / "shell" / "build.stdout", kLog);
    EXPECT_TRUE(daemon::history::rewrite_truncated(dir, std::vector<core::Message>{flag("a.md"), env_update()}, capture(dir)));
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

// The resumed session is its daemon's own: cleaned, and it still answers its history. A session
// another daemon serves is byte for byte unchanged.
TEST_F(session_env_cleanup, AResumedSessionIsCleanedAndALiveOneIsNot) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  spit(project() / ".ostrawind" / "config.yaml", scripted_config({}, {}, "{ignore: {text: \"noted\"}}"));
  // B: served by its own daemon the whole time.
  const Daemon live = spawn_daemon();
  const fs::path live_dir = stored(live.id, true);
  const std::string live_bytes = slurp(live_dir / "log.jsonl") + slurp(live_dir / "shell" / "build.stdout");

  // A: used once, stopped, given the artifacts, then resumed.
  spawn();
  ASSERT_EQ(post_prompt("hello"), 202) << daemon_log(daemon_.pid);
  ASSERT_TRUE(wait_for([&] { return slurp_or_empty(log_path()).find("noted") != std::string::npos; }))
      << daemon_log(daemon_.pid);
  stop_daemon(SIGTERM);
  const fs::path own = session_dir(daemon_.id);
  std::vector<core::Message> before = daemon::history::load_history(own).value();
  std::vector<core::Message> with_env = before;
  with_env.push_back(env_update());
  {
    auto rewritten = daemon::history::rewrite_truncated(own, with_env, capture(own));
    ASSERT_TRUE(rewritten) << rewritten.error().display();
  }
  spit(own / "env.json", "{}");
  fs::create_directories(own / "shell");
  spit(own / "shell" / "build.stdout", kLog);
  resume_daemon();

  EXPECT_FALSE(fs::exists(own / "env.json"));
  EXPECT_EQ(slurp(own / "shell" / "build.stdout"), "built ok\n");
  const std::string history = run_shell("curl -s -H 'Authorization: Bearer " + daemon_.token + "' http://127.0.0.1:" +
                                        std::to_string(daemon_.port) + "/history")
                                  .out;
  EXPECT_NE(history.find("hello"), std::string::npos) << history;
  EXPECT_EQ(slurp(live_dir / "log.jsonl") + slurp(live_dir / "shell" / "build.stdout"), live_bytes);
  EXPECT_TRUE(fs::exists(live_dir / "env.json"));
  stop_process(live.pid);
}

}  // namespace
}  // namespace ow::e2e
