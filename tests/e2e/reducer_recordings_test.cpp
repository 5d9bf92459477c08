// The interface reducer against the real daemon: its event stream, recorded by a python3 client
// (record_event_stream.py), goes through the stream parser and the reducer. The turn recordings
// are compared with the hand-checked card dumps of src/cli/tui/reducer/testdata.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/test_peers.hpp"
#include "cli/tui/reducer/card_dump.hpp"
#include "cli/tui/reducer/recording.hpp"
#include "cli/tui/reducer/reducer.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

const fs::path kRecorder = fs::path(OW_SOURCE_DIR) / "tests/e2e/record_event_stream.py";
const fs::path kGoldens = fs::path(OW_SOURCE_DIR) / "src/cli/tui/reducer/testdata";

bool have_python3() { return run_shell("python3 -c 'print(1)' 2>/dev/null").out == "1\n"; }

class reducer_recordings : public ::testing::Test, public SpawnTree {};

bool update_snapshots() {
  const char* v = std::getenv("UPDATE_SNAPSHOTS");
  return v != nullptr && std::string_view(v) == "1";
}

CommandResult record(const SpawnTree::Daemon& d, const fs::path& out, const std::string& options) {
  return run_shell("python3 " + quoted(kRecorder) + " --port " + std::to_string(d.port) + " --token=" + d.token +
                   " --out " + quoted(out) + " " + options + " 2>&1");
}

TEST_F(reducer_recordings, LiveFramesGoThroughTheParserAndTheReducer) {
  OW_SKIP_WITHOUT_PEER(have_python3(), "python3");
  const Daemon daemon = spawn_daemon();
  const fs::path out = dir_.path() / "live.jsonl";
  // The daemon beats every 10 s; one beat is enough.
  const CommandResult r = record(daemon, out, "--frames 1 --timeout 30");
  ::kill(daemon.pid, SIGTERM);
  reap(daemon.pid);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string recorded = slurp(out);
  ASSERT_NE(recorded.find("\"heartbeat\""), std::string::npos) << recorded;
  const cli::tui::ReplayResult replay = cli::tui::replay_recording(recorded, "");
  EXPECT_EQ(replay.unparsed, 0u);
  EXPECT_EQ(replay.items, 1u);
  EXPECT_NE(replay.state.last_heartbeat_at, base::Timestamp{});
  EXPECT_EQ(cli::tui::dump_cards(replay.state), "");
}

TEST_F(reducer_recordings, TurnsMatchTheGoldenDumps) {
  OW_SKIP_WITHOUT_PEER(have_python3(), "python3");
  struct Scenario {
    const char* name;
    const char* prompt;
    const char* options;
  };
  const Scenario scenarios[] = {{"hello", "hello", ""},
                                {"thinking", "hello", ""},
                                {"list_files", "list the files", "--allow"},
                                {"provider_error", "fail please", ""}};
  // The scripted replies of the four recordings; the second "hello" gets the thinking reply.
  session_history::testing::spit(project() / ".ostrawind" / "config.yaml",
                                 "providers:\n"
                                 "  scripted:\n"
                                 "    kind: {type: custom_open_ai_compatible}\n"
                                 "    protocol: test\n"
                                 "    url: \"http://127.0.0.1:9\"\n"
                                 "    auth: {type: no_auth}\n"
                                 "    test:\n"
                                 "      rules:\n"
                                 "        - {matcher: {exact: hello}, count: 1, response: {text_chunks: [Hello, \" there!\"]}}\n"
                                 "        - {matcher: {exact: hello}, response: {thinking: {thinking: \"The user greets me.\", text: \"Hi!\"}}}\n"
                                 "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: call-1, "
                                 "name: shell_exec, input: {command: ls}}]}}}\n"
                                 "        - {matcher: {exact: \"fail please\"}, response: {error: {message: \"scripted provider failure\"}}}\n"
                                 "        - {matcher: {history_contains: \"list the files\"}, response: {text: \"Two entries: README.md and src.\"}}\n"
                                 "      default: error\n"
                                 "models:\n"
                                 "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n");
  session_history::testing::spit(project() / "README.md", "# demo\n");
  fs::create_directories(project() / "src");
  // `ls` is allowed by default; this rule makes the recording answer a permission question.
  session_history::testing::spit(project() / ".ostrawind" / "permissions.yaml",
                                 "version: 2\nask: [{tool: shell_exec, args: {executable: ls}}]\n");
  const Daemon daemon = spawn_daemon();
  // The recordings answer the permission question over the respond route, and the card dumps
  // were checked against a daemon that has it; until then they cannot match.
  const CommandResult respond = run_shell(
      "curl -s --http1.1 -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + daemon.token +
      "' -d '{}' 'http://127.0.0.1:" + std::to_string(daemon.port) +
      "/interrogative/0190a1b2-0000-7000-8000-000000000001/respond'");
  if (respond.out.find("not_implemented") != std::string::npos) {
    ::kill(daemon.pid, SIGTERM);
    reap(daemon.pid);
    GTEST_SKIP() << "this daemon cannot answer an interrogative yet: " << respond.out;
  }
  for (const Scenario& s : scenarios) {
    const fs::path out = dir_.path() / (std::string(s.name) + ".jsonl");
    const CommandResult r = record(daemon, out, std::string("--prompt '") + s.prompt + "' --timeout 60 " + s.options);
    if (r.status == 3) {
      ::kill(daemon.pid, SIGTERM);
      reap(daemon.pid);
      GTEST_SKIP() << "this daemon cannot run a turn yet: " << r.out;
    }
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.out;
    // Tool results name their log files under the session's folder, which differs per run.
    std::string recorded = slurp(out);
    const std::string folder = session_dir(daemon.id).string();
    for (std::size_t at = recorded.find(folder); at != std::string::npos; at = recorded.find(folder, at))
      recorded.replace(at, folder.size(), "<session>");
    const cli::tui::ReplayResult replay = cli::tui::replay_recording(recorded, s.prompt);
    const std::string dump = cli::tui::dump_cards(replay.state);
    const fs::path golden = kGoldens / (std::string(s.name) + ".golden");
    if (update_snapshots()) {
      session_history::testing::spit(kGoldens / (std::string(s.name) + ".jsonl"), recorded);
      session_history::testing::spit(kGoldens / (std::string(s.name) + ".prompt"), s.prompt);
      session_history::testing::spit(golden, dump);
      continue;
    }
    EXPECT_EQ(dump, slurp(golden)) << s.name << " (UPDATE_SNAPSHOTS=1 records the testdata afresh)";
  }
  ::kill(daemon.pid, SIGTERM);
  reap(daemon.pid);
}

}  // namespace
}  // namespace ow::e2e
