// Follow-up messages to running sub-agents, and the AGENTS.md files a sub-agent's own calls
// touch, through the real binary: `ostrawind new --no-attach` (and `ostrawind exec`) with the
// scripted provider configured in the user layer. The tester sub-agent runs a three-second
// shell command; a message sent meanwhile waits in its inbox, reaches its conversation at the
// next loop top, and the rule that matches the delivered text exactly ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kChecked = "TESTS-CHECKED-4d1";

std::string call(std::string_view id, std::string_view name, std::string_view input) {
  return "{id: " + std::string(id) + ", name: " + std::string(name) + ", input: " + std::string(input) + "}";
}
std::string parent_turn(const std::vector<std::string>& calls) {
  std::string joined;
  for (const std::string& c : calls) joined += (joined.empty() ? "" : ", ") + c;
  return "        - {matcher: {model: tiny}, count: 1, response: {tool_use: {calls: [" + joined + "]}}}\n";
}

// The tester (model small) sleeps once, then ends with the marker when the delivered message is
// the last user text, with "no message" otherwise. Its rules come first.
std::string tester_rules() {
  return "        - {matcher: {exact: \"  check the tests  \"}, response: {tool_use: {calls: [" +
         call("x1", "exit_tool", "{success: true, summary: \"" + std::string(kChecked) + "\"}") + "]}}}\n" +
         "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [" +
         call("sl", "shell_exec", "{command: \"sleep 3\"}") + "]}}}\n" +
         "        - {matcher: {model: small}, response: {tool_use: {calls: [" +
         call("x2", "exit_tool", "{success: true, summary: \"no message\"}") + "]}}}\n";
}

// One call a turn: a failed call of a tool that is not read-only ends the rest of its batch.
std::string messaging_script() {
  return tester_rules() +
         parent_turn({call("s1", "subagent", "{subagent_type: tester, prompt: \"Run the slow check.\", name: t1}")}) +
         parent_turn({call("m-skill", "message_subagent", "{job_id: \"tester:t1\", message: \"use @skill:x now\"}")}) +
         parent_turn({call("m-blank", "message_subagent", "{job_id: \"   \", message: \"\"}")}) +
         parent_turn({call("m-unknown", "message_subagent", "{job_id: \"nobody\", message: \"hi\"}")}) +
         parent_turn({call("m-bad", "message_subagent", "{job_id: \"tester:t1\"}")}) +
         parent_turn({call("m1", "message_subagent", "{job_id: \"tester:t1\", message: \"  check the tests  \"}")}) +
         parent_turn({call("b1", "job_block", "{job_id: \"tester:t1\", wait_seconds: 30, timeout_seconds: 60}")}) +
         parent_turn({call("m-late", "message_subagent", "{job_id: \"tester:t1\", message: \"too late\"}")}) +
         "        - {matcher: {model: tiny}, response: {text: \"parent done\"}}\n";
}

std::string config(const std::string& rules) {
  return scripted_config(rules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n",
                         "{ignore: {text: \"noted\"}}");
}

// The text of every tool result of a log, by call id.
std::map<std::string, std::string> tool_results(const std::string& log) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines_of(log)) {
    const boost::json::value record = boost::json::parse(line);
    const boost::json::value* message = record.as_object().if_contains("message");
    const boost::json::object& m = message ? message->as_object() : record.as_object();
    if (m.at("type").as_string() != "tool_result") continue;
    for (const auto& result : m.at("results").as_array()) {
      const auto& content = result.at("content").as_object();
      if (const auto* text = content.if_contains("text"))
        out[std::string(result.at("tool_use_id").as_string())] = std::string(text->as_string());
    }
  }
  return out;
}

// The messages of a log, unwrapped from their records.
std::vector<boost::json::object> messages_of(const std::string& log) {
  std::vector<boost::json::object> out;
  for (const std::string& line : lines_of(log)) {
    boost::system::error_code ec;
    boost::json::value record = boost::json::parse(line, ec);
    if (ec || !record.is_object()) continue;
    const boost::json::object* m = &record.as_object();
    if (const auto* inner = m->if_contains("message"); inner && inner->is_object()) m = &inner->as_object();
    out.push_back(*m);
  }
  return out;
}

class MessageSubagent : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow:\n  - tool: shell_exec\n");
    spit(project() / ".ostrawind/subagents/tester.md",
         "---\nname: tester\ndescription: Runs the checks.\nostrawind:\n  tools: [shell_exec, file_read]\n  model: small\n"
         "  skills_deny: [x]\n---\nRun what the task names.\n");
    spit(project() / ".ostrawind/skills/x/SKILL.md", "---\ndescription: the x skill\n---\nX BODY\n");
  }
  void TearDown() override {
    if (follower_ > 0) {
      ::kill(follower_, SIGTERM);
      (void)reap(follower_);
    }
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  void user_config(const std::string& yaml) const { spit(dir_ / "xdg/config/ostrawind/config.yaml", yaml); }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  int prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    const fs::path file = dir_ / ("prompt-" + std::to_string(++bodies_));
    spit(file, rl::to_json(body));
    for (int i = 0; i < 500; ++i) {
      const std::string out = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(file) +
                                        " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                                        "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/prompt")
                                  .out;
      if (out != "409") return std::stoi(out);
      std::this_thread::sleep_for(20ms);
    }
    return 409;
  }
  // Every data payload of GET /events on its own line of events.txt.
  void follow_events() {
    OW_SKIP_WITHOUT_PEER(run_shell("/usr/bin/python3 -c 'import http.client' && echo yes").out == "yes\n", "python3");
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
    events_ = dir_ / "events.txt";
    spit(dir_ / "follow.py", kFollower);
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      ::execl("/usr/bin/python3", "python3", (dir_ / "follow.py").c_str(), port.c_str(), token_.c_str(), events_.c_str(),
              e2e_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(events_) && slurp(events_).starts_with("connected 200"); }));
  }
  fs::path session() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string read(const fs::path& p) const { return fs::exists(p) ? slurp(p) : std::string(); }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  static int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  // Checks the parent's answers and the tester's log after the messaging script ran.
  void expect_messaging(const std::string& parent, const std::string& tester) const {
    const std::map<std::string, std::string> results = tool_results(parent);
    struct Row {
      const char* id;
      std::string text;
    };
    const Row rows[] = {
        {"m1", "message queued for subagent 'tester:t1'; it will be delivered at the next iteration boundary"},
        {"m-blank", "message_subagent invalid input: job_id must not be empty or whitespace-only"},
        {"m-unknown", "failed to send message to subagent 'nobody': unknown job"},
        {"m-skill", "failed to send message to subagent 'tester:t1': skill 'x' is not allowed in this context"},
        {"m-late",
         "failed to send message to subagent 'tester:t1': subagent 'tester:t1' is no longer running (status: completed) "
         "For terminal subagents, use job_result with this job ID to read retained output, if available. Calling "
         "job_result does not reopen the subagent."},
    };
    for (const Row& row : rows) {
      ASSERT_TRUE(results.contains(row.id)) << row.id << "\n" << parent;
      // Invalid input carries the framework's recovery guidance after the message.
      if (row.text.starts_with("message_subagent invalid input: "))
        EXPECT_TRUE(results.at(row.id).starts_with(row.text + "\n\n")) << row.id << ": " << results.at(row.id);
      else
        EXPECT_EQ(results.at(row.id), row.text) << row.id;
    }
    // A missing field is refused by the framework's schema check before the tool runs.
    ASSERT_TRUE(results.contains("m-bad")) << parent;
    EXPECT_TRUE(results.at("m-bad").starts_with("message_subagent invalid input: input does not match the tool JSON schema"))
        << results.at("m-bad");

    // The tester's log: the message with its spaces, after the sleep's result, and nothing refused.
    const auto slept = tester.find("\"sl\"");
    const auto delivered = tester.find("\"content\":\"  check the tests  \"");
    ASSERT_NE(slept, std::string::npos) << tester;
    ASSERT_NE(delivered, std::string::npos) << tester;
    EXPECT_LT(slept, delivered);
    for (const char* refused : {"@skill:x", "too late", "\"hi\""})
      EXPECT_EQ(tester.find(refused), std::string::npos) << refused << " reached the tester";
    EXPECT_EQ(tester.find("no message"), std::string::npos) << tester;

    // The completion that reached the parent is the matching rule's report.
    std::string completion;
    for (const auto& m : messages_of(parent))
      if (m.at("type").as_string() == "subagent_complete") completion = boost::json::serialize(m);
    EXPECT_NE(completion.find(kChecked), std::string::npos) << completion;
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  pid_t follower_ = -1;
  fs::path events_;
};

TEST_F(MessageSubagent, AMessageReachesTheRunningTesterAtItsNextLoopTopAndRefusalsQueueNothing) {
  user_config(config(messaging_script()));
  ASSERT_NO_FATAL_FAILURE(start());
  follow_events();
  ASSERT_EQ(prompt("start the tester"), 202);
  ASSERT_TRUE(eventually([&] { return tool_results(read(session() / "log.jsonl")).contains("m-late"); }))
      << read(session() / "log.jsonl");
  expect_messaging(read(session() / "log.jsonl"), read(session() / "subagent-tester_t1.jsonl"));
  // The delivery is announced with the tester's handle.
  ASSERT_TRUE(eventually([&] { return read(events_).find("\"subagent_messaged\"") != std::string::npos; }));
  bool announced = false;
  for (const std::string& line : lines_of(read(events_)))
    if (line.find("\"subagent_messaged\"") != std::string::npos)
      announced = line.find("\"handle\":\"tester:t1\"") != std::string::npos &&
                  line.find("\"message_preview\":\"  check the tests  \"") != std::string::npos;
  EXPECT_TRUE(announced) << read(events_);
}

TEST_F(MessageSubagent, ExecSendsTheSameMessages) {
  user_config(config(messaging_script()));
  const CommandResult run =
      run_shell("cd " + quoted(project()) + " && timeout 120 " + OW_BINARY + " exec 'start the tester' </dev/null 2>&1");
  EXPECT_NE(run.out.find("parent done"), std::string::npos) << run.out;
  std::vector<fs::path> sessions;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "data"))
    if (e.path().filename() == "log.jsonl") sessions.push_back(e.path().parent_path());
  ASSERT_EQ(sessions.size(), 1u) << run.out;
  expect_messaging(read(sessions[0] / "log.jsonl"), read(sessions[0] / "subagent-tester_t1.jsonl"));
}

// The reader sub-agent reads src/a/b.txt twice; the main session reads it after the reader ended.
TEST_F(MessageSubagent, ASubagentIsShownTheAgentsFilesOfWhatItReadsOnceAndInItsOwnLog) {
  spit(project() / "AGENTS.md", "Root rules ROOT-AG1.\n");
  spit(project() / "src/a/AGENTS.md", "Area rules AREA-AG2.\n");
  spit(project() / "src/a/b.txt", "bee\n");
  spit(project() / ".ostrawind/subagents/reader.md",
       "---\nname: reader\ndescription: Reads files.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
       "Read what the task names.\n");
  const std::string read_b = call("r1", "file_read", "{path: src/a/b.txt}");
  user_config(config(
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [" + read_b + "]}}}\n" +
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [" +
      call("r2", "file_read", "{path: src/a/b.txt}") + "]}}}\n" +
      "        - {matcher: {model: small}, response: {tool_use: {calls: [" +
      call("x1", "exit_tool", "{success: true, summary: \"read twice\"}") + "]}}}\n" +
      parent_turn({call("s1", "subagent", "{subagent_type: reader, prompt: \"Read src/a/b.txt.\", name: r}")}) +
      parent_turn({call("b1", "job_block", "{job_id: \"reader:r\", wait_seconds: 30, timeout_seconds: 60}")}) +
      parent_turn({call("p1", "file_read", "{path: src/a/b.txt}")}) +
      "        - {matcher: {model: tiny}, response: {text: \"parent done\"}}\n"));
  ASSERT_NO_FATAL_FAILURE(start());
  follow_events();
  ASSERT_EQ(prompt("start the reader"), 202);
  ASSERT_TRUE(eventually([&] { return tool_results(read(session() / "log.jsonl")).contains("p1"); }))
      << read(session() / "log.jsonl");
  ASSERT_TRUE(eventually([&] { return read(session() / "log.jsonl").find("parent done") != std::string::npos; }));

  const std::string reader = read(session() / "subagent-reader_r.jsonl");
  const std::string parent = read(session() / "log.jsonl");
  // One discovery reminder a file; the root file reached the reader with its launch's chain.
  constexpr std::string_view kDiscovered = "\"slug\":\"agents-md-discovery\"";
  EXPECT_EQ(count_of(reader, kDiscovered), 1u) << reader;
  const auto area = reader.find("AREA-AG2");
  ASSERT_NE(area, std::string::npos) << reader;
  EXPECT_LT(reader.find("\"r1\""), area);
  EXPECT_LT(area, reader.find("\"r2\""));
  EXPECT_NE(reader.find("builtin.agents_md.inventory.", reader.find("\"r2\"")), std::string::npos)
      << "the second read refreshes the inventory alone";
  // The main session's read gets its own reminder for the area file; the reader's never reached it.
  EXPECT_EQ(count_of(parent, kDiscovered), 1u) << parent;
  EXPECT_LT(parent.find("\"p1\""), parent.find(kDiscovered));
  EXPECT_LT(parent.find("\"p1\""), parent.find("AREA-AG2"));

  // GET /events announced the reader's load with its handle, and the main session's without one.
  const std::string area_path = (project() / "src/a/AGENTS.md").string();
  std::size_t with_handle = 0, without = 0;
  for (const std::string& line : lines_of(read(events_))) {
    if (line.find("\"context_loaded\"") == std::string::npos || line.find(area_path) == std::string::npos) continue;
    (line.find("\"subagent_handle\":\"reader:r\"") != std::string::npos ? with_handle : without)++;
  }
  EXPECT_EQ(with_handle, 1u) << read(events_);
  EXPECT_EQ(without, 1u) << read(events_);
}

}  // namespace
}  // namespace ow::e2e
