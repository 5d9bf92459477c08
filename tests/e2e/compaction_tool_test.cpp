// compact_context on the real daemon that `ostrawind new --no-attach` starts, with the scripted
// provider configured in the user layer: the model asks for a compaction between plan steps,
// the daemon compacts before the next request with the directive as the continuation and the
// turn goes on; a half-empty window, a directive naming a project skill, the shipped plan and
// execute facets, and the re-arm of a turn whose compacted history fits again.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include <boost/json.hpp>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;

constexpr std::string_view kCompactionPrompt = "You are a session compaction assistant.";
// The fixed part of a request (instructions and every built-in tool's definition) is about
// 12,000 tokens, so the window leaves room for it; 60% of it is 24,000 tokens.
constexpr std::uint32_t kWindow = 60000;

std::string call(std::string_view directive, std::uint32_t input_tokens, std::string_view facet = {},
                 std::string_view id = "c1") {
  std::string input = "{directive: \"" + std::string(directive) + "\"";
  if (!facet.empty()) input += ", facet: " + std::string(facet);
  input += "}";
  return "{tool_use_with_usage: {calls: [{id: " + std::string(id) + ", name: compact_context, input: " + input +
         "}], input_tokens: " + std::to_string(input_tokens) + ", output_tokens: 10}}";
}

class CompactionTool : public DaemonSession {
 protected:
  void SetUp() override {
    if (!have_curl_and_python3()) GTEST_SKIP() << "curl or python3 is missing";
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  // The summaries answer the compaction requests in turn (the last one every later request);
  // `rules` come after them and before the default answer.
  void configure(const std::string& rules, const std::vector<std::string>& summaries = {"SUMMARY-A"}) {
    std::string summary_rules;
    for (std::size_t i = 0; i < summaries.size(); ++i)
      summary_rules += "        - {matcher: {system_prompt_contains: \"" + std::string(kCompactionPrompt) + "\"}" +
                       (i + 1 < summaries.size() ? ", count: 1" : "") + ", response: {text: " + summaries[i] + "}}\n";
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n"
         "      rules:\n" + summary_rules + rules +
         "      default: {ignore: {text: fallback}}\n"
         "models:\n"
         "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: " + std::to_string(kWindow) +
         ", compaction_threshold: 0.9}\n"
         "modelgroups:\n  \"ostrawind:default_model_full\": tiny\n"
         "daemon:\n  log_level: debug\n  cache_warming: never\n");
  }
  void start_new() {
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach");
    ASSERT_EQ(ran.status, 0) << ran.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    const core::SessionId id = *core::SessionId::parse(m[1].str());
    const core::SessionRecord record = daemon::registry::read_for_session(sessions_dir(), id).value();
    daemon_.id = id;
    daemon_.pid = static_cast<pid_t>(record.pid);
    daemon_.port = record.port;
    daemon_.token = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
    started_ = true;
    follow_events();
  }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_log() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(daemon_.id) / "log.jsonl";
  }
  std::string events() const { return slurp_or_empty(events_); }
  std::size_t count(std::string_view needle) const {
    const std::string text = events();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  }
  void prompt(const std::string& text, std::size_t outcomes) {
    ASSERT_EQ(post_prompt(text), 202);
    ASSERT_TRUE(wait_for([&] { return count(R"("type":"turn_outcome_v1")") >= outcomes; })) << events();
  }
  std::string daemon_logs() const {
    std::string logs;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == ".log") logs += slurp(it->path());
    return logs;
  }
  // The daemon's log lines about compactions, for a failure's message.
  std::string compaction_log_lines() const {
    std::string out;
    for (const std::string& line : lines_of(daemon_logs()))
      if (line.find("compaction") != std::string::npos) out += line + "\n";
    return out;
  }
  std::size_t logged(std::string_view message) const {
    std::size_t n = 0;
    for (const std::string& line : lines_of(daemon_logs())) n += line.find(message) != std::string::npos ? 1 : 0;
    return n;
  }
  // The log's records as python3 reads them: "type" or "system_reminder:<slug>", and the
  // results of compact_context calls as "result:<text>".
  std::vector<std::string> records() {
    const fs::path script = dir_.path() / "records.py";
    spit(script,
         "import json, sys\n"
         "for line in open(sys.argv[1]):\n"
         "    line = line.strip()\n"
         "    if not line: continue\n"
         "    m = json.loads(line).get('message')\n"
         "    if not isinstance(m, dict): continue\n"
         "    t = m.get('type')\n"
         "    if t == 'system_reminder':\n"
         "        print(json.dumps('system_reminder:' + m['reminder']['slug']))\n"
         "    elif t == 'tool_result':\n"
         "        for r in m.get('results', []):\n"
         "            c = r.get('content')\n"
         "            if isinstance(c, dict) and isinstance(c.get('text'), str): c = c['text']\n"
         "            print(json.dumps('result:' + (c if isinstance(c, str) else json.dumps(c))))\n"
         "    else:\n"
         "        print(json.dumps(t))\n");
    const CommandResult ran = run_shell("/usr/bin/python3 " + quoted(script) + " " + quoted(session_log()));
    std::vector<std::string> out;
    for (const std::string& line : lines_of(ran.out)) out.emplace_back(json::parse(line).as_string());
    return out;
  }
  // The bodies of the log's reminders with `slug`, in order.
  std::vector<std::string> reminder_bodies(std::string_view slug) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp(session_log()))) {
      const json::value entry = json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (!message || !message->is_object() || message->at("type") != "system_reminder") continue;
      if (message->at("reminder").at("slug") == json::string_view(slug))
        out.emplace_back(message->at("reminder").at("body").as_string());
    }
    return out;
  }
  std::vector<std::string> results() {
    std::vector<std::string> out;
    for (const std::string& r : records())
      if (r.starts_with("result:")) out.push_back(r.substr(7));
    return out;
  }
  std::string state_facet() {
    const CommandResult ran = run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + daemon_.token +
                                        "' http://127.0.0.1:" + std::to_string(daemon_.port) + "/state");
    return std::string(json::parse(ran.out).at("active_facet").as_string());
  }
};

TEST_F(CompactionTool, AQueuedRequestCompactsBeforeTheNextRequestAndTheTurnGoesOn) {
  configure("        - {matcher: {exact: step}, count: 1, response: " + call("Continue with step 4.", kWindow * 6 / 10) + "}\n"
            "        - {matcher: {history_contains: SUMMARY-A}, count: 1, response: {text: CONTINUED-AFTER-SUMMARY}}\n"
            "        - {matcher: {exact: half}, count: 1, response: " + call("Go on.", kWindow * 3 / 10, {}, "c2") + "}\n");
  start_new();
  prompt("step", 1);
  ASSERT_TRUE(wait_for([&] { return events().find("CONTINUED-AFTER-SUMMARY") != std::string::npos; })) << events();
  EXPECT_EQ(count(R"("type":"compaction_started")"), 1u);
  EXPECT_EQ(count(R"("reason":"agent_requested")"), 1u) << events();
  ASSERT_FALSE(results().empty());
  EXPECT_TRUE(results()[0].starts_with("Context compaction queued. It will be attempted before the next provider request"))
      << results()[0];
  const std::vector<std::string> continuation = reminder_bodies("compaction-continuation");
  ASSERT_EQ(continuation.size(), 1u);
  EXPECT_TRUE(continuation[0].ends_with("\n\nContinue with step 4.")) << continuation[0];
  const std::vector<std::string> seen = records();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "compaction_fencepost"), seen.end());

  // At 30% the tool answers the minimum, and nothing compacts.
  prompt("half", 2);
  ASSERT_TRUE(wait_for([&] { return results().size() >= 2; }));
  EXPECT_TRUE(results().back().starts_with("No compaction was requested: the context is 30% full and the minimum is 40%."))
      << results().back();
  EXPECT_EQ(count(R"("type":"compaction_started")"), 1u);
}

TEST_F(CompactionTool, ADirectiveNamingAProjectSkillBringsItBackAfterTheCompaction) {
  spit(project() / ".ostrawind/skills/stepper/SKILL.md",
       "---\ndescription: the stepper skill\n---\nSTEPPER-INSTRUCTIONS: take one step at a time.\n");
  configure("        - {matcher: {exact: step}, count: 1, response: " +
            call("Continue with step 4 using @skill:stepper as the guide", kWindow * 6 / 10) + "}\n"
            "        - {matcher: {history_contains: SUMMARY-A}, count: 1, response: {text: CONTINUED}}\n");
  start_new();
  prompt("step", 1);
  ASSERT_TRUE(wait_for([&] { return events().find("CONTINUED") != std::string::npos; })) << events();
  const std::vector<std::string> seen = records();
  const auto continuation = std::find(seen.begin(), seen.end(), "system_reminder:compaction-continuation");
  ASSERT_NE(continuation, seen.end()) << ::testing::PrintToString(seen);
  const auto after = std::find_if(continuation, seen.end(), [](const std::string& r) {
    return r.starts_with("system_reminder:") && r != "system_reminder:compaction-continuation";
  });
  ASSERT_NE(after, seen.end()) << "the skill reminder follows the continuation: " << ::testing::PrintToString(seen);
  const std::string skill_slug = after->substr(std::string("system_reminder:").size());
  const std::vector<std::string> bodies = reminder_bodies(skill_slug);
  ASSERT_FALSE(bodies.empty());
  EXPECT_NE(bodies.back().find("STEPPER-INSTRUCTIONS"), std::string::npos) << bodies.back();
  // The skill's scratch record was applied: the log carries its write after the reminder.
  EXPECT_NE(slurp(session_log()).find("builtin.skills.stepper"), std::string::npos);
}

TEST_F(CompactionTool, FromExecuteTheFacetIsSwitchedFirstAndFromPlanTheToolPointsAtHandoffPlan) {
  configure("        - {matcher: {exact: to-plan}, count: 1, response: " + call("Plan the rest.", kWindow * 6 / 10, "plan") + "}\n"
            "        - {matcher: {history_contains: SUMMARY-A}, count: 1, response: {text: PLANNING}}\n"
            "        - {matcher: {exact: back}, count: 1, response: " + call("Implement.", kWindow * 6 / 10, "execute", "c2") + "}\n");
  start_new();
  prompt("to-plan", 1);
  ASSERT_TRUE(wait_for([&] { return events().find("PLANNING") != std::string::npos; })) << events();
  EXPECT_EQ(state_facet(), "plan");
  const std::vector<std::string> seen = records();
  const auto switched = std::find(seen.begin(), seen.end(), "facet_switch");
  const auto compacted = std::find(seen.begin(), seen.end(), "compaction_fencepost");
  ASSERT_NE(switched, seen.end()) << ::testing::PrintToString(seen);
  ASSERT_NE(compacted, seen.end()) << ::testing::PrintToString(seen);
  EXPECT_LT(switched, compacted) << "the switch, then the compaction";
  EXPECT_TRUE(results()[0].starts_with("Context compaction queued. Ostrawind will switch to facet 'plan' first"))
      << results()[0];

  prompt("back", 2);
  ASSERT_TRUE(wait_for([&] { return results().size() >= 2; }));
  EXPECT_EQ(results().back(),
            "The active facet 'plan' does not allow facet switching. Use handoff_plan to leave plan mode instead.");
  EXPECT_EQ(count(R"("type":"compaction_started")"), 1u) << "nothing queued";
  EXPECT_EQ(state_facet(), "plan");
}

TEST_F(CompactionTool, TwoReArmsPerTurnThenTheThirdCompactionLogsNone) {
  configure("        - {matcher: {exact: thrice}, count: 1, response: " + call("Round one.", kWindow * 6 / 10) + "}\n"
            "        - {matcher: {history_contains: SUMMARY-1}, count: 1, response: " + call("Round two.", kWindow * 6 / 10, {}, "c2") + "}\n"
            "        - {matcher: {history_contains: SUMMARY-2}, count: 1, response: " + call("Round three.", kWindow * 6 / 10, {}, "c3") + "}\n"
            "        - {matcher: {history_contains: SUMMARY-3}, count: 1, response: {text: ALL-DONE}}\n",
            {"SUMMARY-1", "SUMMARY-2", "SUMMARY-3"});
  start_new();
  prompt("thrice", 1);
  ASSERT_TRUE(wait_for([&] { return events().find("ALL-DONE") != std::string::npos; }, 20)) << events() << compaction_log_lines();
  EXPECT_EQ(count(R"("reason":"agent_requested")"), 3u) << events();
  ASSERT_TRUE(wait_for([&] {
    return logged("agent-requested compaction re-armed after calibrated estimate fell below admission") >= 2;
  }));
  EXPECT_EQ(logged("agent-requested compaction re-armed after calibrated estimate fell below admission"), 2u)
      << "the third compaction is not re-armed";
  EXPECT_NE(daemon_logs().find("\"remaining_rearm_budget\":0"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
