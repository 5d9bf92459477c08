// The model's goal tools against the real daemon: `ostrawind new --no-attach` with the scripted
// provider calling propose_goal, complete_goal, block_goal, resume_goal and read_goal, the
// configuration in the user layer, the proposal question answered over curl, and the session
// log read back by python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

std::string call(const std::string& prompt, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: {exact: \"" + prompt + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
         ", name: " + tool + ", input: " + input + "}]}}}\n";
}

// An active goal is continued by the goal driver; its first continuation completes the goal of
// the operator's proposal, or blocks the auto-accepted goal, and each agent resume's re-entry
// blocks it again, so the driver stops and the agent has a blocked goal to resume.
std::string on_text(const std::string& text, const std::string& tool, const std::string& input) {
  return "        - {matcher: {substring: \"" + text + "\"}, count: 1, response: {tool_use: {calls: [{id: d1, name: " +
         tool + ", input: " + input + "}]}}}\n";
}

std::string rules(bool auto_accept) {
  std::string out = call("propose", "p1", "propose_goal", "{summary: \"  Ship it \"}") +
                    call("block it", "b1", "block_goal", "{terminal_reason: \"stuck\"}") +
                    call("propose again", "p2", "propose_goal", "{summary: \"Second\"}") +
                    call("read", "g1", "read_goal", "{}");
  for (const std::string n : {"1", "2", "3", "4"}) out += call("resume " + n, "r" + n, "resume_goal", "{}");
  const std::string reiteration = "automatic Goal Driver reiteration";
  if (!auto_accept) return out + on_text(reiteration, "complete_goal", "{terminal_reason: \" All criteria met \"}");
  // Each agent resume's re-entry names its number, so each blocks the goal once.
  out += on_text(reiteration, "block_goal", "{terminal_reason: \"waiting\"}");
  for (const std::string n : {"1", "2", "3"})
    out += on_text("(resume " + n + " of 3)", "block_goal", "{terminal_reason: \"waiting\"}");
  return out;
}

using Reply = HttpReply;

class GoalTools : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1 && python3 --version >/dev/null 2>&1") == 0,
                         "git and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    run_shell("cd " + quoted(project()) + " && git init -q . && git -c user.email=t@t -c user.name=t commit -q "
              "--allow-empty -m init");
  }
  void TearDown() override {
    if (reader_ > 0) ::kill(reader_, SIGTERM);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start(bool auto_accept) {
    const std::string extra =
        auto_accept ? "daemon:\n  goal_driver: {agent_goal_auto_accept: true}\n" : std::string();
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules(auto_accept), extra, "{ignore: {text: \"Done.\"}}"));
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
    follow_events();
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return true;
    const auto* in_flight = boost::json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  void prompt(const std::string& content) {
    core::PromptRequest body;
    body.content = content;
    const Reply sent = request("POST", "/prompt", rl::to_json(body));
    ASSERT_TRUE(sent.status == 200 || sent.status == 202) << sent.status << " " << sent.body;
  }
  // A prompt whose turn runs to its end without a question.
  void run_turn(const std::string& content) {
    prompt(content);
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); })) << content;
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  fs::path log_path() const { return session_dir() / "log.jsonl"; }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  // python3 over the log: the goal transitions in order, and the tool results by call id.
  std::vector<std::string> transitions() const {
    spit(dir_ / "transitions.py",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') == 'state_update' and m['delta']['type'] == 'goal_metadata_changed':\n"
         "        print(m['delta']['transition'])\n");
    std::vector<std::string> out;
    for (std::string& t : lines_of(run_shell("python3 " + quoted(dir_ / "transitions.py") + " " + quoted(log_path())).out))
      if (t != "reiterated") out.push_back(std::move(t));   // the goal driver's continuations
    return out;
  }
  std::string tool_result(const std::string& call_id) const {
    spit(dir_ / "results.py",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') != 'tool_result':\n"
         "        continue\n"
         "    for r in m['results']:\n"
         "        if r['tool_use_id'] == sys.argv[2]:\n"
         "            print(json.dumps(r['content'].get('text', '')))\n");
    const std::string out =
        run_shell("python3 " + quoted(dir_ / "results.py") + " " + quoted(log_path()) + " " + call_id).out;
    if (out.empty()) return {};
    return std::string(boost::json::parse(lines_of(out).back()).as_string());
  }
  std::size_t reiterated_messages() const {
    spit(dir_ / "reiterated.py",
         "import json, sys\n"
         "n = 0\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') == 'user' and m.get('kind') == 'reiterated':\n"
         "        n += 1\n"
         "print(n)\n");
    return std::stoul(run_shell("python3 " + quoted(dir_ / "reiterated.py") + " " + quoted(log_path())).out);
  }
  boost::json::object goal() const {
    const Reply r = request("GET", "/goal");
    const boost::json::object body = boost::json::parse(r.body).as_object();
    return body.contains("current_goal") ? body.at("current_goal").as_object() : boost::json::object{};
  }

  std::string lifecycle() const {
    const boost::json::object g = goal();
    return g.contains("lifecycle") ? std::string(g.at("lifecycle").as_string()) : std::string();
  }

  void follow_events() {
    spit(dir_ / "reader.py",
         "import sys\nsys.path.insert(0, sys.argv[1])\nfrom sse_client import open_stream, SseReader\n"
         "conn, response = open_stream(int(sys.argv[2]), sys.argv[3], '/events', timeout=600)\n"
         "print('OPEN', flush=True)\nreader = SseReader(response)\nwhile True:\n"
         "    frame = reader.next_frame()\n    if frame is None:\n        break\n"
         "    if frame['data']:\n        print(frame['data'], flush=True)\n");
    const std::string out = run_shell("python3 " + quoted(dir_ / "reader.py") + " " +
                                      quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e") + " " + std::to_string(port_) +
                                      " " + token_ + " > " + quoted(dir_ / "events") + " 2>&1 & echo $!")
                                .out;
    reader_ = static_cast<pid_t>(std::stol(out));
    ASSERT_TRUE(eventually([&] { return slurp_or_empty(dir_ / "events").starts_with("OPEN"); }, 30s));
  }
  // The identifiers of the goal_proposal questions announced so far.
  std::vector<std::string> proposal_questions() const {
    std::vector<std::string> out;
    const std::regex id(R"re("interrogative_id":"([0-9a-f-]+)")re");
    for (const std::string& line : lines_of(slurp_or_empty(dir_ / "events"))) {
      std::smatch m;
      if (line.find("\"interrogative_type\":\"goal_proposal\"") != std::string::npos && std::regex_search(line, m, id))
        out.push_back(m[1]);
    }
    return out;
  }
  void answer_proposal(std::size_t nth, bool accepted) {
    ASSERT_TRUE(eventually([&] { return proposal_questions().size() > nth; })) << slurp_or_empty(dir_ / "events");
    const Reply answered = request("POST", "/interrogative/" + proposal_questions()[nth] + "/respond",
                                   std::string(R"({"kind":"goal_proposal_answer","accepted":)") +
                                       (accepted ? "true" : "false") + "}");
    ASSERT_EQ(answered.status, 200) << answered.body;
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  pid_t reader_ = 0;
  mutable int bodies_ = 0;
};

TEST_F(GoalTools, TheOperatorAcceptsCompletesAndRejectsProposals) {
  start(false);
  prompt("propose");
  answer_proposal(0, true);
  EXPECT_EQ(tool_result("p1"), "Goal accepted and created: Ship it (" + id_ + "/goal-001.md)");
  EXPECT_EQ(slurp(session_dir() / "goal-001.md"), "Ship it");
  // The driver's continuation completed it, the reason stored trimmed; a completed goal leaves
  // the session without a goal, so there is nothing left to block.
  EXPECT_EQ(tool_result("d1"), "Goal completed: Ship it");
  EXPECT_NE(slurp(log_path()).find(R"("terminal_reason":{"kind":"completed","detail":"All criteria met"})"),
            std::string::npos);
  EXPECT_TRUE(goal().empty());
  EXPECT_EQ(transitions(), (std::vector<std::string>{"proposed", "accepted", "created", "completed"}));

  run_turn("block it");
  EXPECT_EQ(tool_result("b1"), "no active goal to transition");

  prompt("propose again");
  answer_proposal(1, false);
  EXPECT_EQ(tool_result("p2"), "Goal proposal rejected.");
  EXPECT_EQ(transitions(), (std::vector<std::string>{"proposed", "accepted", "created", "completed", "proposed",
                                                     "rejected"}));
  EXPECT_TRUE(goal().empty());
}

TEST_F(GoalTools, AutoAcceptedGoalIsBlockedAndResumedByTheAgentWithinItsAllowance) {
  start(true);
  run_turn("propose");
  EXPECT_TRUE(proposal_questions().empty());
  EXPECT_EQ(tool_result("p1"), "Goal auto-accepted and created: Ship it (" + id_ + "/goal-001.md)");
  ASSERT_TRUE(eventually([&] { return !turn_in_flight() && lifecycle() == "blocked"; }));
  EXPECT_EQ(tool_result("d1"), "Goal blocked: Ship it");
  ASSERT_TRUE(goal().contains("continuation_count")) << boost::json::serialize(goal());
  const std::uint64_t before = goal().at("continuation_count").to_number<std::uint64_t>();

  // The turn holds the slot: the resume is queued and its safe point applies it once.
  run_turn("resume 1");
  EXPECT_EQ(tool_result("r1"),
            "Agent resume queued for goal \"Ship it\". It applies at the current turn's next safe point with one "
            "continuation charge; the continuation budget is not reset.");
  ASSERT_TRUE(eventually([&] { return !turn_in_flight() && lifecycle() == "blocked"; }));
  boost::json::object now = goal();
  EXPECT_EQ(now.at("agent_resume_count"), 1);
  const std::uint64_t after = now.at("continuation_count").to_number<std::uint64_t>();
  EXPECT_GT(after, before);
  const std::vector<std::string> changes = transitions();
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "agent_resumed"), 1);

  run_turn("read");
  EXPECT_NE(tool_result("g1").find("\nContinuation fuel: " + std::to_string(50 - after) + " remaining of 50\n"),
            std::string::npos)
      << tool_result("g1");
  EXPECT_NE(tool_result("g1").find("\nAgent resumes: 1 used of 3."), std::string::npos) << tool_result("g1");

  for (const std::string n : {"2", "3"}) {
    run_turn("resume " + n);
    ASSERT_TRUE(eventually([&] { return !turn_in_flight() && lifecycle() == "blocked"; }));
  }
  EXPECT_EQ(goal().at("agent_resume_count"), 3);
  run_turn("resume 4");
  EXPECT_EQ(tool_result("r4"),
            "The agent-resume allowance for this goal is spent (3 of 3 used). Ask the operator to resume the goal with "
            "`/goal resume`.");
  EXPECT_EQ(goal().at("lifecycle"), "blocked");
}

}  // namespace
}  // namespace ow::e2e
