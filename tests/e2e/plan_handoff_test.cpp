// The plan hand-off against the real daemon: `ostrawind new --no-attach` in a fresh HOME with
// the configuration in the user layer, the scripted provider writing a plan in the shipped
// `plan` facet and calling handoff_plan, the plan_handoff question read from GET /events and
// answered over curl, and the session log read back by python3.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/state/state_values.hpp"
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

std::string on_prompt(const std::string& text, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: {substring: \"" + text + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
         ", name: " + tool + ", input: " + input + "}]}}}\n";
}
std::string after(const std::string& text, const std::string& id, const std::string& tool, const std::string& input) {
  return "        - {matcher: {history_contains: \"" + text + "\"}, count: 1, response: {tool_use: {calls: [{id: " + id +
         ", name: " + tool + ", input: " + input + "}]}}}\n";
}
constexpr std::string_view kWritePlan = "{content: \"# Plan\\nStep one.\\n\"}";

using Reply = HttpReply;

class PlanHandoff : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("python3 --version >/dev/null 2>&1") == 0, "python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    if (reader_ > 0) ::kill(reader_, SIGTERM);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  // The session starts in `plan`; `activate_goal` turns the hand-off's goal on.
  void start(const std::string& rules, bool activate_goal = false) {
    const std::string extra = std::string("active_session: {default_facet: plan}\n") +
                              "daemon:\n  goal_driver: {plan_handoff_activate_goal: " +
                              (activate_goal ? "true" : "false") + "}\n";
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(rules, extra, "{ignore: {text: \"Done.\"}}"));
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
    ASSERT_FALSE(id_.empty()) << "no session";
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
    core::PromptRequest body;
    body.content = content;
    const Reply sent = request("POST", "/prompt", rl::to_json(body));
    ASSERT_TRUE(sent.status == 200 || sent.status == 202) << sent.status << " " << sent.body;
  }
  void settle() { ASSERT_TRUE(eventually([&] { return !turn_in_flight(); })) << log_text(); }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string log_text() const {
    const fs::path p = session_dir() / "log.jsonl";
    return fs::exists(p) ? slurp(p) : std::string();
  }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  // python3 over the log: the tool result of a call, its text and error flag.
  std::pair<std::string, bool> tool_result(const std::string& call_id) const {
    spit(dir_ / "results.py",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') != 'tool_result':\n"
         "        continue\n"
         "    for r in m['results']:\n"
         "        if r['tool_use_id'] == sys.argv[2]:\n"
         "            c = r['content']\n"
         "            print(json.dumps([c if isinstance(c, str) else c.get('text', ''), bool(r.get('is_error'))]))\n");
    const std::string out = run_shell("python3 " + quoted(dir_ / "results.py") + " " +
                                      quoted(session_dir() / "log.jsonl") + " " + call_id).out;
    if (out.empty()) return {};
    const boost::json::array row = boost::json::parse(lines_of(out).back()).as_array();
    return {std::string(row[0].as_string()), row[1].as_bool()};
  }
  // The seal records of the log: the path, then each tracked plan as "name=fingerprint".
  std::vector<std::string> seals() const {
    spit(dir_ / "seals.py",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    d = m.get('delta') or {}\n"
         "    if m.get('type') == 'state_update' and d.get('type') == 'plan_epoch_sealed_v2':\n"
         "        print(' '.join([d['path']] + [p['name'] + '=' + p['fingerprint'] for p in d['tracked_plans']]))\n");
    return lines_of(run_shell("python3 " + quoted(dir_ / "seals.py") + " " + quoted(session_dir() / "log.jsonl")).out);
  }
  // The user messages' texts, oldest first.
  std::vector<std::string> user_texts() const {
    spit(dir_ / "users.py",
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    m = json.loads(line).get('message') or {}\n"
         "    if m.get('type') == 'user':\n"
         "        print(json.dumps(m.get('content')))\n");
    std::vector<std::string> out;
    for (const std::string& line :
         lines_of(run_shell("python3 " + quoted(dir_ / "users.py") + " " + quoted(session_dir() / "log.jsonl")).out)) {
      const boost::json::value v = boost::json::parse(line);
      out.push_back(v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v));
    }
    return out;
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
  // The identifiers of the questions of one type announced so far.
  std::vector<std::string> questions(const std::string& type) const {
    std::vector<std::string> out;
    const std::regex id(R"re("interrogative_id":"([0-9a-f-]+)")re");
    for (const std::string& line : lines_of(slurp_or_empty(dir_ / "events"))) {
      std::smatch m;
      if (line.find("\"interrogative_type\":\"" + type + "\"") != std::string::npos && std::regex_search(line, m, id))
        out.push_back(m[1]);
    }
    return out;
  }
  std::string wait_for_question(std::size_t nth, const std::string& type = "plan_handoff") const {
    EXPECT_TRUE(eventually([&] { return questions(type).size() > nth; })) << slurp_or_empty(dir_ / "events");
    const std::vector<std::string> ids = questions(type);
    return ids.size() > nth ? ids[nth] : std::string();
  }
  void answer(const std::string& id, const std::string& body) {
    const Reply answered = request("POST", "/interrogative/" + id + "/respond", body);
    ASSERT_EQ(answered.status, 200) << answered.body;
  }
  void answer_plan(std::size_t nth, const std::string& decision) {
    answer(wait_for_question(nth), R"({"kind":"plan_handoff_answer","decision":)" + decision + "}");
  }
  std::string plan_path() const { return (session_dir() / "plan-001.md").string(); }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  pid_t reader_ = 0;
  mutable int bodies_ = 0;
};

TEST_F(PlanHandoff, ApprovalInTheCurrentContextSealsSetsTheGoalAndSwitchesToExecute) {
  // The driver's first continuation completes the hand-off goal, so the session goes quiet.
  start("        - {matcher: {substring: \"automatic Goal Driver reiteration\"}, count: 1, response: {tool_use: "
        "{calls: [{id: c1, name: complete_goal, input: {terminal_reason: done}}]}}}\n"
        "        - {matcher: {tool_exposed: switch_facet}, count: 1, response: {text: \"EXECUTE TOOLS\"}}\n" +
            after("plan written: ", "h1", "handoff_plan", "{}") + on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)),
        true);
  prompt("make a plan");
  answer_plan(0, R"("implement_current_context")");
  settle();
  EXPECT_EQ(tool_result("h1"), std::make_pair(std::string("Plan approved. Switched to facet execute; start implementing now."), false));
  EXPECT_EQ(seals(), std::vector<std::string>{plan_path() + " plan-001.md=" + core::plan_fingerprint("# Plan\nStep one.\n")});
  EXPECT_EQ(slurp(session_dir() / "goal-001.md"), "Read and implement fully the plan file " + plan_path());
  const std::string log = log_text();
  EXPECT_NE(log.find("\"transition\":\"created\""), std::string::npos) << log;
  // The request after the hand-off carried the execute facet's tools.
  EXPECT_NE(log.find("EXECUTE TOOLS"), std::string::npos) << log;
  EXPECT_EQ(tool_result("c1").second, false) << tool_result("c1").first;
}

TEST_F(PlanHandoff, ApprovalInANewContextStartsFromTheContinuationPrompt) {
  start(after("plan written: ", "h1", "handoff_plan", "{}") + on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)) +
        "        - {matcher: {substring: \"<approved-plan>\"}, count: 1, response: {text: \"IMPLEMENTING\"}}\n");
  prompt("make a plan");
  answer_plan(0, R"("implement_new_context")");
  settle();
  const std::vector<std::string> users = user_texts();
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.back(),
            "The plan has already been approved; do not ask for confirmation before starting. The approved plan is "
            "embedded below, so start from this text without first reading the plan file. The durable plan file path "
            "is `" + plan_path() + "` for future compaction or recovery reference.\n\n<approved-plan>\n# Plan\nStep one.\n\n"
            "</approved-plan>\n\nImplement the approved plan immediately.");
  const std::string log = log_text();
  EXPECT_NE(log.find("\"type\":\"context_cleared\""), std::string::npos) << log;
  EXPECT_NE(log.find("IMPLEMENTING"), std::string::npos) << log;
  EXPECT_EQ(seals().size(), 1u);
  // The call's own result says what it did, before the clear.
  const std::size_t approved = log.find("Plan approved. Clearing context and handing off to facet execute.");
  ASSERT_NE(approved, std::string::npos) << log;
  EXPECT_LT(approved, log.find("\"type\":\"context_cleared\""));
  EXPECT_EQ(log.find("tool execution cancelled by user"), std::string::npos) << log;
}

// A plan naming a registered skill starts the new context with that skill's instructions; a
// name no skill has stays as written.
TEST_F(PlanHandoff, ANewContextStartsWithTheSkillsThePlanNames) {
  spit(dir_ / "xdg/config/ostrawind/skills/deploy/SKILL.md", "---\ndescription: the deploy skill\n---\nDEPLOY BODY\n");
  start(after("plan written: ", "h1", "handoff_plan", "{}") +
        on_prompt("make a plan", "w1", "write_plan", "{content: \"# Plan\\nUse @skill:deploy then @skill:ghost now\\n\"}") +
        "        - {matcher: {history_contains: \"DEPLOY BODY\"}, count: 1, response: {text: \"DEPLOYING\"}}\n");
  prompt("make a plan");
  answer_plan(0, R"("implement_new_context")");
  settle();
  EXPECT_EQ(seals().size(), 1u);
  const std::vector<std::string> users = user_texts();
  ASSERT_FALSE(users.empty());
  EXPECT_TRUE(users.back().starts_with("The plan has already been approved;")) << users.back();
  EXPECT_EQ(users.back().find("@skill:deploy"), std::string::npos) << users.back();
  EXPECT_NE(users.back().find("@skill:ghost"), std::string::npos) << users.back();
  // The skill's instructions come after the clear, and the next request carried them.
  const std::string log = log_text();
  const auto cleared = log.find("\"type\":\"context_cleared\"");
  ASSERT_NE(cleared, std::string::npos) << log;
  const auto skill = log.find("\"slug\":\"skill-ref:deploy\"", cleared);
  EXPECT_NE(skill, std::string::npos) << log;
  EXPECT_NE(log.find("DEPLOYING"), std::string::npos) << log;
}

// The new context's prompt is checked before the seal: a clear that failed after it could not
// take the seal and the facet switch back.
TEST_F(PlanHandoff, ANewContextThatCannotStartSealsNothing) {
  start(after("plan written: ", "h1", "handoff_plan", "{facet: nowhere}") +
        on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)));
  prompt("make a plan");
  answer_plan(0, R"("implement_new_context")");
  settle();
  EXPECT_EQ(tool_result("h1"),
            std::make_pair(std::string("operation not available in this context: target facet 'nowhere' is not registered"),
                           true));
  EXPECT_TRUE(seals().empty());
  EXPECT_EQ(log_text().find("\"type\":\"context_cleared\""), std::string::npos);
}

TEST_F(PlanHandoff, RefusedFeedbackKeepsThePlanEditableAndCancelIsAnError) {
  start(after("plan written: ", "h1", "handoff_plan", "{}") + on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)) +
        on_prompt("edit it", "e1", "edit_plan", "{old_string: \"Step one.\", new_string: \"Step 1.\"}") +
        on_prompt("hand off again", "h2", "handoff_plan", "{facet: execute}"));
  prompt("make a plan");
  answer_plan(0, R"({"refuse":{"feedback":"tighten step one"}})");
  settle();
  EXPECT_EQ(tool_result("h1"), std::make_pair(std::string("Plan refused with feedback: tighten step one"), false));
  prompt("edit it");
  settle();
  EXPECT_EQ(tool_result("e1").first, "plan updated: " + plan_path());
  prompt("hand off again");
  answer_plan(1, R"("cancel")");
  settle();
  EXPECT_EQ(tool_result("h2"), std::make_pair(std::string("Plan handoff cancelled."), true));
  EXPECT_TRUE(seals().empty());
  EXPECT_FALSE(fs::exists(session_dir() / "goal-001.md"));
}

TEST_F(PlanHandoff, TheGuardRefusesUntrackedAndChangedPlans) {
  // A numbered plan that no plan tool wrote, beside the active one.
  const std::string stray =
      "find " + (dir_ / "data").string() + " -name plan-001.md -execdir sh -c 'printf stray > plan-002.md' \\\\;";
  start(on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)) +
        on_prompt("stray plan", "s1", "shell_exec", "{command: \"" + stray + "\"}") +
        on_prompt("hand off", "h1", "handoff_plan", "{}") +
        on_prompt("confirm it", "h2", "handoff_plan", "{confirm_plan_path: plan-001.md}"));
  prompt("make a plan");
  settle();
  prompt("stray plan");
  // The shell command may ask first; it is allowed once.
  ASSERT_TRUE(eventually([&] { return !turn_in_flight() || !questions("permission").empty(); }));
  if (!questions("permission").empty()) answer(questions("permission")[0], R"({"kind":"permission_answer","granted":true})");
  settle();
  ASSERT_TRUE(fs::exists(session_dir() / "plan-002.md")) << tool_result("s1").first;

  prompt("hand off");
  settle();
  EXPECT_EQ(tool_result("h1"),
            std::make_pair(std::string("plan handoff refused because the plan directory contains newer or changed plans:\n"
                                       "- `plan-002.md`: untracked\n\nAdopt the intended plan with write_plan, or call "
                                       "handoff_plan again with `confirm_plan_path` naming `plan-001.md`."),
                           true));
  EXPECT_TRUE(questions("plan_handoff").empty());

  prompt("confirm it");
  const std::string question = wait_for_question(0);
  spit(session_dir() / "plan-001.md", "# Plan\nEdited from outside.\n");
  answer(question, R"({"kind":"plan_handoff_answer","decision":"implement_current_context"})");
  settle();
  EXPECT_EQ(tool_result("h2"),
            std::make_pair(std::string("plan directory changed during handoff: `plan-001.md`; call handoff_plan again"), true));
  EXPECT_TRUE(seals().empty());
}

TEST_F(PlanHandoff, AdventurousModeApprovesWithoutAQuestion) {
  start(after("plan written: ", "h1", "handoff_plan", "{}") + on_prompt("make a plan", "w1", "write_plan", std::string(kWritePlan)) +
        "        - {matcher: {substring: \"<approved-plan>\"}, count: 1, response: {text: \"IMPLEMENTING\"}}\n");
  const Reply flipped = request("POST", "/adventurous-handoff");
  ASSERT_EQ(flipped.status, 200) << flipped.body;
  EXPECT_EQ(boost::json::parse(flipped.body), boost::json::parse(R"({"enabled":true})"));
  prompt("make a plan");
  settle();
  ASSERT_TRUE(eventually([&] { return log_text().find("IMPLEMENTING") != std::string::npos; })) << log_text();
  EXPECT_TRUE(questions("plan_handoff").empty());
  EXPECT_EQ(seals().size(), 1u);
  EXPECT_NE(user_texts().back().find("<approved-plan>\n# Plan\nStep one.\n\n</approved-plan>"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
