// The interface reducer against the real daemon: its event stream, recorded by a python3 client
// (record_event_stream.py), goes through the stream parser and the reducer. The turn recordings
// are compared with the hand-checked card dumps of src/cli/tui/reducer/testdata, and the daemon's
// history after each turn, rebuilt by the history reducer, with the live cards.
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
#include "cli/tui/reducer/snapshots.hpp"
#include "base/record/api.hpp"
#include "core/state/history_snapshot.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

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

// The cards a history rebuild of a conversation must give, from the live cards of the same
// conversation (a turn's error card and its timer come back: the timer the rebuild keeps for a
// turn it still holds, else one made from the turn's prompt and outcome). What the history
// legitimately lacks or orders otherwise:
// - the pending-interrogative note comes from the stream's question; a question still open
//   after a rebuild comes back through the state snapshot, an answered one is gone;
// - a settled response is pushed before the call's card as it streams, while the history puts
//   each call's card first and then the response's other blocks (none: no response card);
// The session's creation note comes first in the history only: it happened before any stream.
std::string history_cards_from_live(const std::string& live_dump) {
  const std::vector<std::string> lines = all_lines_of(live_dump);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A pending question's note is the live view's alone; a turn's error is kept with its outcome.
    if (line.starts_with("SystemEvent - note=9 ")) continue;
    if (line.starts_with("AssistantMessage ") && line.find("tool_use:") != std::string::npos) {
      // "AssistantMessage P1 block | block": keep the blocks that are not tool uses.
      const std::size_t owner_end = line.find(' ', std::string_view("AssistantMessage ").size());
      const std::string head = line.substr(0, owner_end + 1);
      std::string rest;
      for (std::size_t at = owner_end + 1; at <= line.size();) {
        std::size_t bar = line.find(" | ", at);
        if (bar == std::string::npos) bar = line.size();
        const std::string block = line.substr(at, bar - at);
        if (!block.starts_with("tool_use:")) rest += (rest.empty() ? "" : " | ") + block;
        at = bar + 3;
      }
      std::size_t next = i + 1;
      while (next < lines.size() && lines[next].starts_with("ToolCall ")) out += lines[next++] + "\n";
      if (!rest.empty()) out += head + rest + "\n";
      i = next - 1;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// The cards that carry reasoning-run durations, with the number of runs. The durations
// themselves differ: the replay's clock is not the daemon's.
std::string cards_with_thinking_runs(const cli::tui::AppState& state) {
  const std::vector<std::string> lines = all_lines_of(cli::tui::dump_cards(state));
  std::string out;
  for (const auto& [position, runs] : state.thinking_durations) {
    out += (position < lines.size() ? lines[position] : "no card") + " runs=" + std::to_string(runs.size()) + "\n";
  }
  return out;
}

TEST(reducer_recordings_history, LiveCardsBecomeTheHistoryCards) {
  const std::string live =
      "UserPrompt P1 UserPrompt(\"x\")\n"
      "AssistantMessage P1 text:\"Looking.\" | tool_use:shell_exec {\"command\":\"ls\"}\n"
      "ToolCall P1 shell_exec {\"command\":\"ls\"}\n"
      "SystemEvent - note=9 \"Permission request pending: Allow?\"\n"
      "ToolResult P1 error=false \"ok\"\n"
      "AssistantMessage P1 tool_use:read {}\n"
      "ToolCall P1 read {}\n"
      "AssistantMessage P1 text:\"Done.\"\n"
      "UserPrompt P2 UserPrompt(\"y\")\n"
      "AssistantError P2 \"provider error\"\n"
      "timer P1 completed\n"
      "timer P2 failed\n";
  EXPECT_EQ(history_cards_from_live(live),
            "UserPrompt P1 UserPrompt(\"x\")\n"
            "ToolCall P1 shell_exec {\"command\":\"ls\"}\n"
            "AssistantMessage P1 text:\"Looking.\"\n"
            "ToolResult P1 error=false \"ok\"\n"
            "ToolCall P1 read {}\n"
            "AssistantMessage P1 text:\"Done.\"\n"
            "UserPrompt P2 UserPrompt(\"y\")\n"
            "AssistantError P2 \"provider error\"\n"
            "timer P1 completed\n"
            "timer P2 failed\n");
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
  // A failed turn sends no session_idle: its recording ends at the model error, not the time-out.
  const Scenario scenarios[] = {{"hello", "hello", ""},
                                {"thinking", "hello", ""},
                                {"list_files", "list the files", "--allow"},
                                {"provider_error", "fail please", "--until model_error"}};
  // The scripted replies of the four recordings; the second "hello" gets the thinking reply.
  session_history::testing::spit(project() / ".ostrawind" / "config.yaml",
                                 scripted_config(
                                 "        - {matcher: {exact: hello}, count: 1, response: {text_chunks: [Hello, \" there!\"]}}\n"
                                 "        - {matcher: {exact: hello}, response: {thinking: {thinking: \"The user greets me.\", text: \"Hi!\"}}}\n"
                                 "        - {matcher: {exact: \"list the files\"}, count: 1, response: {tool_use: {calls: [{id: call-1, "
                                 "name: shell_exec, input: {command: ls}}]}}}\n"
                                 "        - {matcher: {exact: \"fail please\"}, response: {error: {message: \"scripted provider failure\"}}}\n"
                                 "        - {matcher: {history_contains: \"list the files\"}, response: {text: \"Two entries: README.md and src.\"}}\n"));
  session_history::testing::spit(project() / "README.md", "# demo\n");
  fs::create_directories(project() / "src");
  // `ls` is allowed by default; this rule makes the recording answer a permission question.
  session_history::testing::spit(project() / ".ostrawind" / "permissions.yaml",
                                 "version: 2\nask: [{tool: shell_exec, args: {executable: ls}}]\n");
  const Daemon daemon = spawn_daemon();
  // A failed assertion returns early; the daemon must not outlive the test.
  struct StopDaemon {
    pid_t pid;
    ~StopDaemon() {
      ::kill(pid, SIGTERM);
      SpawnTree::reap(pid);
    }
  } stop{daemon.pid};
  // The recordings answer the permission question over the respond route, and the card dumps
  // were checked against a daemon that has it; until then they cannot match.
  const CommandResult respond = run_shell(
      "curl -s --http1.1 -X POST -H 'Content-Type: application/json' -H 'Authorization: Bearer " + daemon.token +
      "' -d '{}' 'http://127.0.0.1:" + std::to_string(daemon.port) +
      "/interrogative/0190a1b2-0000-7000-8000-000000000001/respond'");
  if (respond.out.find("not_implemented") != std::string::npos) {
    GTEST_SKIP() << "this daemon cannot answer an interrogative yet: " << respond.out;
  }
  // One conversation: every turn replayed into the same state, as the interface sees them.
  cli::tui::ReplayResult live{cli::tui::new_demo(rt::Instant(std::chrono::seconds(1000)))};
  const std::string folder = session_dir(daemon.id).string();
  const auto without_folder = [&](std::string text) {
    for (std::size_t at = text.find(folder); at != std::string::npos; at = text.find(folder, at))
      text.replace(at, folder.size(), "<session>");
    return text;
  };
  for (const Scenario& s : scenarios) {
    const fs::path out = dir_.path() / (std::string(s.name) + ".jsonl");
    const CommandResult r = record(daemon, out, std::string("--prompt '") + s.prompt + "' --timeout 60 " + s.options);
    if (r.status == 3) {
      GTEST_SKIP() << "this daemon cannot run a turn yet: " << r.out;
    }
    ASSERT_EQ(r.status, 0) << s.name << ": " << r.out;
    // Tool results name their log files under the session's folder, which differs per run.
    const std::string recorded = without_folder(slurp(out));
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

    // The history after the turn, applied as a refresh does, rebuilds the live conversation.
    cli::tui::replay_more(live, recorded, s.prompt);
    const CommandResult fetched = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon.token +
                                            "' 'http://127.0.0.1:" + std::to_string(daemon.port) + "/history'");
    ASSERT_EQ(fetched.status, 0) << fetched.out;
    auto history = rl::try_from_json<core::SessionHistorySnapshot>(without_folder(fetched.out));
    ASSERT_TRUE(history) << history.error().display() << "\n" << fetched.out;
    cli::tui::AppState rebuilt = live.state;
    cli::tui::apply_history_snapshot(rebuilt, *history);
    const std::string live_dump = cli::tui::dump_cards(live.state);
    const std::string created = "SystemEvent - note=" + std::to_string(static_cast<int>(cli::tui::NoteKind::notice)) +
                                " \"created session " + daemon.id.as_str() + "\"\n";
    EXPECT_EQ(cli::tui::dump_cards(rebuilt), created + history_cards_from_live(live_dump))
        << s.name << ": live cards were\n" << live_dump << "history was\n" << fetched.out;
    EXPECT_EQ(cards_with_thinking_runs(rebuilt), cards_with_thinking_runs(live.state)) << s.name;
  }
  if (!update_snapshots()) {
    EXPECT_EQ(live.state.thinking_durations.size(), 1u);  // the thinking turn's response
  }
}

}  // namespace
}  // namespace ow::e2e
