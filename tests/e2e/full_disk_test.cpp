// A data directory that fills up while a tool runs: the real binary with its data directory on a
// 2 MB tmpfs of the test's own mount namespace, and a tool that fills it. The tool's result
// cannot be saved: the turn stops there, naming the cause, and the tool is never run again;
// the daemon then refuses every change with that cause and the way out; the tool's result does
// not name an output file that was never written.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "private_mount.hpp"

namespace ow::e2e {
namespace {

// Each call of the tool counts itself in the project, then fills the data directory.
std::string config_with_filling_tool() {
  return scripted_config(
      "        - {matcher: {history_contains: \"fill it\"}, response: {tool_use: {calls: [{id: call-fill, name: "
      "shell_exec, input: {command: \"sh fill.sh\"}}]}}}\n",
      {}, "{ignore: {text: \"done\"}}");
}

class full_disk : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/cache", "project"}) fs::create_directories(root() / d);
    if (!mount_small_tmpfs(data(), 2u << 20)) GTEST_SKIP() << "no private mount namespace for a small tmpfs";
    mounted_ = true;
    ASSERT_EQ(std::system(("cd " + quoted(project()) + " && git init -q .").c_str()), 0);
    // Its output, 100 KB, needs room the full disk no longer has.
    spit(project() / "fill.sh", "echo ran >> calls\nhead -c 4000000 /dev/zero > " + quoted(data() / "filler") +
                                    " 2>/dev/null\nhead -c 100000 /dev/zero | tr '\\0' a\n");
    spit(root() / "xdg/config/ostrawind/config.yaml", config_with_filling_tool());
    spit(root() / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  }
  void TearDown() override {
    if (follower_ > 0) stop_process(follower_);
    if (started_) stop_process(pid_);
    if (mounted_) unmount(data());
  }
  // Every data payload of the daemon's /events on its own line of `events_`, flushed as it
  // comes (outside the full file system).
  void follow_events(const CliSession& session) {
    static constexpr std::string_view kFollower =
        "import sys\n"
        "sys.path.insert(0, sys.argv[4])\n"
        "from sse_client import SseReader, open_stream\n"
        "conn, response = open_stream(int(sys.argv[1]), sys.argv[2], '/events', timeout=120)\n"
        "out = open(sys.argv[3], 'a')\n"
        "out.write('connected %d\\n' % response.status); out.flush()\n"
        "reader = SseReader(response)\n"
        "while True:\n"
        "    frame = reader.next_frame()\n"
        "    if frame is None: break\n"
        "    if frame.get('data'):\n"
        "        out.write(frame['data'].replace('\\n', ' ') + '\\n'); out.flush()\n";
    spit(root() / "follow.py", kFollower);
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(session.port);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      ::execl("/usr/bin/python3", "python3", (root() / "follow.py").c_str(), port.c_str(), session.token.c_str(),
              events_.c_str(), e2e_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 1500 && !slurp(events_).starts_with("connected 200"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::path root() const { return dir_.path(); }
  fs::path project() const { return root() / "project"; }
  fs::path data() const { return root() / "xdg/data"; }
  std::string env() const {
    return "env HOME=" + quoted(root() / "home") + " XDG_CONFIG_HOME=" + quoted(root() / "xdg/config") +
           " XDG_DATA_HOME=" + quoted(data()) + " XDG_CACHE_HOME=" + quoted(root() / "xdg/cache") + " ";
  }
  std::size_t tool_runs() const { return count_of(slurp(project() / "calls"), "ran\n"); }

  session_history::testing::TempDir dir_;
  bool mounted_ = false;
  bool started_ = false;
  pid_t pid_ = -1;
  pid_t follower_ = -1;
  fs::path events_ = dir_.path() / "events.txt";
};

TEST_F(full_disk, ExecStopsAtTheUnsavedToolResultNamingTheCauseAndRunsTheToolOnce) {
  const CommandResult run =
      run_shell("cd " + quoted(project()) + " && timeout 120 " + env() + OW_BINARY + " exec 'fill it' 2>&1");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(tool_runs(), 1u) << "a result that could not be saved never runs its tool again\n" << run.out;
  EXPECT_NE(run.out.find("exec turn failed: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("failed to persist tool results: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("restart the daemon"), std::string::npos) << "exec has no daemon\n" << run.out;
}

TEST_F(full_disk, TheDaemonStopsTheTurnOnceAndThenRefusesWithTheCauseAndTheWayOut) {
  const fs::path sessions = data() / "ostrawind" / "sessions";
  auto session = CliSession::start(project(), sessions, env());
  ASSERT_TRUE(session) << session.error();
  started_ = true;
  const auto record = daemon::registry::read_for_session(sessions, *core::SessionId::parse(session->id));
  ASSERT_TRUE(record);
  pid_ = static_cast<pid_t>(record->pid);

  follow_events(*session);
  ASSERT_TRUE(slurp(events_).starts_with("connected 200")) << slurp(events_);

  const fs::path body = root() / "body.json";
  EXPECT_EQ(session->request(body, "POST", "/prompt", R"({"content":"fill it"})").status, 202);
  // The turn ends with the failed write; the session then refuses the next prompt.
  HttpReply refused;
  for (int i = 0; i < 1500; ++i) {
    refused = session->request(body, "POST", "/prompt", R"({"content":"and again"})");
    if (refused.status == 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(refused.body.find(R"("code":"durable_state_inconsistent")"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("No space left on device"), std::string::npos) << "the first failure's cause\n" << refused.body;
  EXPECT_NE(refused.body.find("quit and run `ostrawind continue " + session->id + "`"), std::string::npos) << refused.body;
  EXPECT_EQ(refused.body.find("restart the daemon"), std::string::npos) << refused.body;
  EXPECT_EQ(tool_runs(), 1u);

  // The tool's result, as the clients were sent it, says its output was not kept and why; and
  // the turn's error names the cause.
  const std::string events = slurp(events_);
  EXPECT_NE(events.find("stdout_log: not kept ("), std::string::npos) << events;
  EXPECT_EQ(events.find("stdout_log: " + (data() / "ostrawind").string()), std::string::npos)
      << "no result names a file that holds nothing";
  EXPECT_NE(events.find("failed to persist tool results: "), std::string::npos) << events;
}

}  // namespace
}  // namespace ow::e2e
