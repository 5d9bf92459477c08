// Resuming a stopped session as users do, with the real binary: four `ostrawind continue` of one
// session at once all succeed and join the one daemon that starts; `continue` of a session that
// does not exist, or of an `exec` run, says which; `attach` of a stopped session names
// `continue`.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

class resume_race : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml", scripted_config({}, {}, "{ignore: {text: \"done\"}}"));
  }
  void TearDown() override {
    for (const auto& record : daemon::registry::list_and_cleanup(data_sessions())) stop_process(static_cast<pid_t>(record.pid));
  }
  fs::path data_sessions() const { return dir_.path() / "xdg/data/ostrawind/sessions"; }
  CommandResult ostrawind(const std::string& args) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 150 " + OW_BINARY + " " + args + " 2>&1");
  }
  // A session with one turn, then stopped: what `continue` resumes.
  std::string stopped_session() {
    auto session = CliSession::start(project(), data_sessions());
    if (!session) {
      ADD_FAILURE() << session.error();
      return {};
    }
    EXPECT_EQ(session->request(dir_.path() / "body", "POST", "/prompt", R"({"content":"hello"})").status, 202);
    const auto record = daemon::registry::read_for_session(data_sessions(), *core::SessionId::parse(session->id));
    const fs::path log = session_dir_of(session->id) / "log.jsonl";
    for (int i = 0; i < 1500 && slurp(log).find("turn_outcome_v1") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_process(static_cast<pid_t>(record->pid));
    return session->id;
  }
  fs::path session_dir_of(const std::string& id) const { return dir_.path() / "xdg/data/ostrawind/sessions-v1" / id; }
};

TEST_F(resume_race, ConcurrentContinuesOfOneSessionAllJoinTheOneDaemonThatStarts) {
  const std::string id = stopped_session();
  ASSERT_FALSE(id.empty());
  std::vector<pid_t> callers;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const fs::path out = dir_.path() / ("continue-" + std::to_string(i));
      ::execl("/bin/sh", "sh", "-c",
              ("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " continue --no-attach " + id + " >" +
               quoted(out) + " 2>&1")
                  .c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    callers.push_back(pid);
  }
  std::set<std::string> lines;
  for (std::size_t i = 0; i < callers.size(); ++i) {
    const int status = reap(callers[i]);
    const std::string out = slurp(dir_.path() / ("continue-" + std::to_string(i)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    lines.insert(out);
  }
  ASSERT_EQ(lines.size(), 1u) << "every caller names the same daemon";
  EXPECT_TRUE(lines.begin()->starts_with("session_id=" + id + " port=")) << *lines.begin();
  EXPECT_EQ(daemon::registry::list_and_cleanup(data_sessions()).size(), 1u);
}

TEST_F(resume_race, SessionsThatCannotBeResumedSayWhy) {
  const CommandResult unknown = ostrawind("continue --no-attach 0zzzzz-nothing");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.out.find("no session 0zzzzz-nothing in "), std::string::npos) << unknown.out;
  EXPECT_EQ(unknown.out.find("session.json"), std::string::npos) << unknown.out;

  const CommandResult exec = ostrawind("exec 'say hi'");
  ASSERT_EQ(exec.status, 0) << exec.out;
  std::string exec_id;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "xdg/data/ostrawind/sessions-v1"))
    exec_id = entry.path().filename().string();
  const CommandResult of_exec = ostrawind("continue --no-attach " + exec_id);
  EXPECT_EQ(of_exec.status, 1);
  EXPECT_NE(of_exec.out.find("session " + exec_id + " cannot be resumed: it was run by `ostrawind exec`"),
            std::string::npos)
      << of_exec.out;

  const std::string stopped = stopped_session();
  const CommandResult attach = ostrawind("attach " + stopped);
  EXPECT_EQ(attach.status, 1);
  EXPECT_NE(attach.out.find("session " + stopped + " is not running; resume it with `ostrawind continue " + stopped + "`"),
            std::string::npos)
      << attach.out;
}

}  // namespace
}  // namespace ow::e2e
