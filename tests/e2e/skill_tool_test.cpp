// The `skill` tool in the real daemon that `ostrawind new --no-attach` starts, its model the
// offline scripted provider configured in the user's own configuration: project skills loaded
// alone and as a breadth-first chain, the refusals the model reads, a SKILL.md edited and then
// deleted between calls, a sub-agent's own skill access, and the chain's size limit. Every
// answer is read back from GET /history (or the sub-agent's log) over a real socket with curl.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

// One scripted rule: a prompt holding `word` is answered once with a call of `tool`.
std::string call_rule(std::string_view word, std::string_view tool, std::string_view input) {
  return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         std::string(word) + ", name: " + std::string(tool) + ", input: " + std::string(input) + "}]}}}\n";
}

std::string skill_md(std::string_view name, std::string_view body, std::string_view extra = {}) {
  return "---\ndescription: skill " + std::string(name) + "\n" + std::string(extra) + "---\n" + std::string(body);
}

constexpr std::size_t kLimit = 65536;

class skill_tool : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    std::string rules;
    for (const auto& [word, input] : std::vector<std::pair<std::string, std::string>>{
             {"calla1", R"({name: " a "})"}, {"calla2", "{name: a}"}, {"calla3", "{name: a}"}, {"calla4", "{name: a}"},
             {"callescape", "{name: e}"}, {"calld", "{name: d}"}, {"callf", "{name: f}"}, {"callspaces", R"({name: "   "})"},
             {"callempty", "{}"}, {"callnosuch", "{name: nosuch}"}, {"callbig", "{name: big}"},
             {"callabove", "{name: over1}"}, {"callatlimit", "{name: fits1}"}})
      rules += call_rule(word, "skill", input);
    rules += call_rule("subc", "subagent", R"({subagent_type: helper, prompt: "helpc please"})");
    rules += call_rule("suba", "subagent", R"({subagent_type: helper, prompt: "helpa please"})");
    rules += call_rule("helpc", "skill", "{name: c}");
    rules += call_rule("helpa", "skill", "{name: a}");
    rules += "        - {matcher: {history_contains: \"execcall\"}, count: 1, response: {tool_use: {calls: [{id: x1, "
             "name: skill, input: {name: e}}]}}}\n";
    // The user's own configuration holds the model; the project has its own, empty.
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules,
                         "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n"
                         "daemon:\n  log_level: debug\n  cache_warming: never\n",
                         "{ignore: {text: \"done\"}}"));
    spit(tree_.project() / ".ostrawind" / "config.yaml", "{}\n");
    skill("a", "Body of a; see @skill:b and @skill:c for more\n");
    skill("b", "Body of b refers back to @skill:a here\n");
    skill("c", "Body of c\n");
    skill("d", "Body of d\n", "ostrawind:\n  disable_model_invocation: true\n");
    skill("e", "Use a < b && c\n");
    skill("f", "f needs @skill:d here\n");
    skill("big", std::string(100 * 1024, 'x') + "\n");
    // Two chains of two whose wrapped text is one byte over the limit and exactly at it.
    chain_of_size("over", kLimit + 1);
    chain_of_size("fits", kLimit);
    spit(tree_.project() / ".ostrawind/subagents/helper.md",
         "---\nname: helper\ndescription: Loads skills.\nostrawind:\n  tools: [skill]\n  model: small\n"
         "  skills_deny: [c]\n---\nDo what the task says.\n");
    const CommandResult ran = run("new --no-attach");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id_)).value();
    port_ = record.port;
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
  }

  fs::path skill_file(std::string_view name) const {
    return tree_.project() / ".ostrawind/skills" / std::string(name) / "SKILL.md";
  }
  void skill(std::string_view name, std::string_view body, std::string_view extra = {}) {
    spit(skill_file(name), skill_md(name, body, extra));
  }
  // The envelope of one project skill as the tool wraps it (a body without characters to escape).
  std::string envelope(std::string_view name, std::string_view body) const {
    const fs::path file = skill_file(name);
    return "<skill>\n  <name>" + std::string(name) + "</name>\n  <content>Skill metadata:\n- Skill file: " +
           file.string() + "\n- Skill directory: " + file.parent_path().string() + "\n\n" + std::string(body) +
           "</content>\n</skill>\n";
  }
  // `<stem>1` refers to `<stem>2`, padded so that the chain's text is `size` bytes.
  void chain_of_size(const std::string& stem, std::size_t size) {
    const std::string first = "see @skill:" + stem + "2 next\n";
    const std::string frame = "<skill-chain>\n" + envelope(stem + "1", first) + envelope(stem + "2", "\n") +
                              "</skill-chain>\n";
    skill(stem + "1", first);
    skill(stem + "2", std::string(size - frame.size(), 'y') + "\n");
  }

  CommandResult run(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>" +
                     quoted(tree_.logs() / "stderr.txt"));
  }
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string curl(const std::string& path) const {
    return run_shell("curl -s --http1.1 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
                     std::to_string(port_) + path)
        .out;
  }
  std::string daemon_log() const {
    std::string out;
    const fs::path dir = tree_.dir_.path() / "xdg/data/ostrawind/logs";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out += slurp(it->path());
    return out;
  }

  // The answer of the call the prompt `word` scripts, as GET /history shows it.
  struct Answer {
    std::string text;
    bool is_error = false;
  };
  std::optional<Answer> answer_in_history(std::string_view call_id) const {
    boost::system::error_code ec;
    const boost::json::value history = boost::json::parse(curl("/history"), ec);
    if (ec || !history.is_object()) return std::nullopt;
    for (const auto& item : history.at("items").as_array()) {
      const auto& o = item.as_object();
      if (o.at("type").as_string() != "tool_result" || o.at("call_id").as_string() != call_id) continue;
      const auto* error = o.if_contains("is_error");
      return Answer{std::string(o.at("content").at("text").as_string()), error && error->is_bool() && error->as_bool()};
    }
    return std::nullopt;
  }
  Answer call(const std::string& word) {
    core::PromptRequest request;
    request.content = "please " + word;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    const std::size_t ended = count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"");
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/prompt")
                   .out;
      if (status != "409") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(status == "200" || status == "202") << status;
    std::optional<Answer> answer;
    EXPECT_TRUE(wait_until([&] { return (answer = answer_in_history(word)).has_value(); })) << curl("/history");
    // The turn's end, so that the next prompt finds the slot free.
    EXPECT_TRUE(wait_until(
        [&] { return count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"") > ended; }));
    return answer.value_or(Answer{});
  }
  // The answer of a sub-agent's call, from its own log.
  std::string subagent_answer(std::string_view call_id) const {
    std::string found;
    wait_until([&] {
      std::error_code ec;
      for (fs::directory_iterator it(session_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with("subagent-")) continue;
        for (const std::string& line : lines_of(slurp(it->path()))) {
          boost::system::error_code pe;
          const boost::json::value v = boost::json::parse(line, pe);
          if (pe || !v.is_object() || !v.as_object().contains("results")) continue;
          for (const auto& r : v.at("results").as_array())
            if (r.at("tool_use_id").as_string() == call_id) found = std::string(r.at("content").at("text").as_string());
        }
      }
      return !found.empty();
    });
    return found;
  }
  std::vector<std::string> skill_list() const {
    std::vector<std::string> out;
    const boost::json::value state = boost::json::parse(curl("/daemon-state"));
    for (const auto& s : state.at("skills").as_array()) out.push_back(boost::json::serialize(s));
    return out;
  }

  SpawnTree tree_;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

TEST_F(skill_tool, TheModelLoadsASkillAndItsReferencesBreadthFirst) {
  const Answer chain = call("calla1");
  ASSERT_FALSE(chain.is_error) << chain.text;
  EXPECT_EQ(chain.text, "<skill-chain>\n" + envelope("a", "Body of a; see @skill:b and @skill:c for more\n") +
                            envelope("b", "Body of b refers back to @skill:a here\n") + envelope("c", "Body of c\n") +
                            "</skill-chain>\n");
  // Each piece is remembered for reattachment after a compaction.
  const std::string log = read_or_empty(session_dir() / "log.jsonl");
  for (const char* key : {"\"key\":\"builtin.skills.a\"", "\"key\":\"builtin.skills.b\"", "\"key\":\"builtin.skills.c\""})
    EXPECT_EQ(count_of(log, key), 1u) << key;
}

TEST_F(skill_tool, TheModelReadsEachRefusal) {
  const Answer escaped = call("callescape");
  EXPECT_FALSE(escaped.is_error);
  EXPECT_EQ(escaped.text, "<skill>\n  <name>e</name>\n  <content>Skill metadata:\n- Skill file: " +
                              skill_file("e").string() + "\n- Skill directory: " + skill_file("e").parent_path().string() +
                              "\n\nUse a &lt; b &amp;&amp; c\n</content>\n</skill>\n");
  struct Row {
    std::string word;
    std::string text;
  };
  for (const Row& row : std::vector<Row>{
           {"calld", "skill 'd' is not invocable by the model (ostrawind.disable_model_invocation: true); ask the "
                     "operator to invoke it for you"},
           {"callf", "skill 'd' is not invocable by the model (ostrawind.disable_model_invocation: true; chained from "
                     "skill 'f')"},
           {"callspaces", R"(skill input must be {"name": "<skill-name>"})"},
           {"callnosuch", "skill 'nosuch' is not registered"},
           {"callabove", "skill chain envelope is 65537 bytes, exceeding the 65536-byte limit"},
       }) {
    const Answer answer = call(row.word);
    EXPECT_TRUE(answer.is_error) << row.word;
    EXPECT_EQ(answer.text, row.text) << row.word;
  }
  // An input without a name never reaches the tool: the call's schema check refuses it.
  const Answer empty = call("callempty");
  EXPECT_TRUE(empty.is_error);
  EXPECT_NE(empty.text.find("\"name\\\" is a required property"), std::string::npos) << empty.text;
  // A chain exactly at the limit and a single skill far above it are served.
  const Answer fits = call("callatlimit");
  EXPECT_FALSE(fits.is_error) << fits.text.substr(0, 200);
  EXPECT_EQ(fits.text.size(), kLimit);
  const Answer big = call("callbig");
  EXPECT_FALSE(big.is_error) << big.text.substr(0, 200);
  // The whole envelope reaches the session's spill file, which the history's marker names.
  std::smatch spill;
  ASSERT_TRUE(std::regex_search(big.text, spill, std::regex("spill_path=([^;]+);"))) << big.text.substr(0, 200);
  const std::string spilled = read_or_empty(spill[1].str());
  EXPECT_TRUE(spilled.starts_with("<skill>\n  <name>big</name>\n")) << spilled.substr(0, 200);
  EXPECT_TRUE(spilled.ends_with(std::string(100, 'x') + "\n</content>\n</skill>\n"));
  EXPECT_GT(spilled.size(), 100u * 1024) << big.text.substr(big.text.size() - 400);
}

TEST_F(skill_tool, AnEditedSkillFileIsReadAgainAndADeletedOneServedFromTheCache) {
  const std::vector<std::string> listed = skill_list();
  ASSERT_FALSE(call("calla2").is_error);
  skill("a", "NEW body of a, see @skill:c only\n");
  const std::string fresh = "<skill-chain>\n" + envelope("a", "NEW body of a, see @skill:c only\n") +
                            envelope("c", "Body of c\n") + "</skill-chain>\n";
  EXPECT_EQ(call("calla3").text, fresh);
  EXPECT_EQ(skill_list(), listed);
  EXPECT_NE(daemon_log().find("refreshed the registry entry (OW-1789 staleness heal)"), std::string::npos);

  // Deleted: the cached body, and one warning for each call that tried to read it again.
  fs::remove(skill_file("a"));
  EXPECT_EQ(call("calla4").text, fresh);
  const std::string warning = "skill origin re-read failed after a stat change; serving the cached body (OW-1789 named policy)";
  EXPECT_EQ(count_of(daemon_log(), warning), 1u);
  EXPECT_EQ(call("calla1").text, fresh);
  EXPECT_EQ(count_of(daemon_log(), warning), 2u);
}

TEST_F(skill_tool, ASubagentChecksTheAccessOfItsOwnDefinition) {
  call("subc");
  EXPECT_EQ(subagent_answer("helpc"), "skill 'c' is not allowed in this subagent");
  call("suba");
  EXPECT_EQ(subagent_answer("helpa"), "skill 'c' is not allowed in this context (chained from skill 'a')");
  // The main session's facet permits c.
  EXPECT_FALSE(call("calla1").is_error);
}

TEST_F(skill_tool, ExecServesTheToolToo) {
  const CommandResult ran = run("exec --print-session-logs 'please execcall'");
  EXPECT_EQ(ran.status, 0) << read_or_empty(tree_.logs() / "stderr.txt");
  const std::string logs = read_or_empty(tree_.logs() / "stderr.txt");
  EXPECT_NE(logs.find(R"("call_id":"x1","content":"<skill>\n  <name>e</name>)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Use a &lt; b &amp;&amp; c"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
