// Plugin resources against the real binary in a fresh HOME with the configuration in the user
// layer: two packages made by `plugin-dev pack` from `resources/` ("kit" with a skill and a
// sub-agent that both inline kit's checklist template, "style" with a facet), approved at
// start-up, then listed by the daemon under their qualified names, named in a prompt, launched
// by a scripted turn on a Chat Completions model on 127.0.0.1, kept through a configuration
// reload, and kept by a pass that fails for a third package or at its commit. The test build
// (ostrawind-e2e) makes plugin commits fail while the file OW_E2E_PLUGIN_COMMIT_FAILURE_FILE
// names exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kFixtures = OW_PLUGIN_FIXTURES_DIR;
const fs::path kEvents = fs::path(OW_SOURCE_DIR) / "tests/e2e/plugin_events.py";
const std::string kGrant = R"({"kind":"capability_answer","granted":true})";

std::vector<std::string> names_of(const json::value& list) {
  std::vector<std::string> out;
  for (const json::value& v : list.as_array()) {
    if (v.is_string()) out.emplace_back(v.as_string());
    else if (v.is_object() && v.as_object().contains("name")) out.emplace_back(v.as_object().at("name").as_string());
  }
  return out;
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// One scripted rule: a prompt holding `word` is answered once with a call of `tool`.
std::string call_rule(std::string_view word, std::string_view tool, std::string_view input) {
  return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         std::string(word) + ", name: " + std::string(tool) + ", input: " + std::string(input) + "}]}}}\n";
}

const std::string kChecklist = "- the tests pass\n";
const std::string kInlinedChecklist = "<content>- the tests pass\n</content>";

// kit: a skill and a sub-agent (on the model `mock`) that both refer to kit's checklist.
std::map<std::string, std::string> kit_files(const std::string& checklist = kChecklist) {
  return {{"skills/review/SKILL.md", "---\ndescription: Reviews a change\n---\nFollow @../../templates/checklist.md\n"},
          {"subagents/scout.md", "---\nname: scout\ndescription: Scouts the tree\nostrawind:\n  tools: [grep]\n"
                                 "  model: mock\n---\nUse @../templates/checklist.md\n"},
          {"templates/checklist.md", checklist}};
}
const std::map<std::string, std::string> kStyleFiles = {
    {"facets/tidy.md", "---\nname: tidy\ndescription: Tidy work\nostrawind:\n  tools: [grep]\n---\nKeep it tidy.\n"}};

class PluginResources : public ::testing::Test {
 protected:
  PluginResources() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    configure();
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::setenv("OW_E2E_PLUGIN_COMMIT_FAILURE_FILE", commit_failure_file().c_str(), 1);
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
  }
  ~PluginResources() override {
    if (session_) {
      (void)session_->request(work() / "terminate.json", "POST", "/terminate", "{}");
      const fs::path record = sessions() / session_->id / "record.json";
      for (int i = 0; i < 600 && fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    }
    stop_process(mock_);
    ::unsetenv("OW_E2E_PLUGIN_COMMIT_FAILURE_FILE");
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }
  fs::path commit_failure_file() const { return dir_ / "work/fail-plugin-commits"; }
  fs::path mock_records() const { return dir_ / "work/mock-requests"; }

  // The user's configuration: the scripted model `tiny` for the session (answering by `rules`,
  // else "done"), the model `mock` on the Chat Completions server when one runs, unsigned
  // local plugins allowed and the sub-agent `scout` read from kit's package.
  void configure(const std::string& rules = {}) {
    const std::string mock_url = mock_port_.empty() ? "http://127.0.0.1:9/v1" : "http://127.0.0.1:" + mock_port_ + "/v1";
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n"
         "  scripted:\n"
         "    kind: {type: custom_open_ai_compatible}\n"
         "    protocol: test\n"
         "    url: \"http://127.0.0.1:9\"\n"
         "    auth: {type: no_auth}\n"
         "    test:\n" +
             (rules.empty() ? std::string() : "      rules:\n" + rules) +
             "      default: {ignore: {text: \"done\"}}\n"
             "  chat:\n"
             "    kind: {type: custom_open_ai_compatible}\n"
             "    protocol: openai_chat_completions\n"
             "    url: \"" + mock_url + "\"\n"
             "    auth: {type: static_key, key: \"sk-test\"}\n"
             "models:\n"
             "  tiny: {provider: scripted, provider_name: tiny-1, class: full, context_window: 100000}\n"
             "  mock: {provider: chat, provider_name: mock-1, class: full, context_window: 100000}\n"
             "modelgroups:\n  \"ostrawind:default_model_full\": tiny\n"
             "default_model: tiny\n"
             "daemon:\n  cache_warming: never\n"
             "plugin_trust:\n  allow_unsigned_local: true\n"
             "subagents:\n  scout: {source: \"plugin+kit://subagents/scout.md\"}\n");
  }
  void serve_mock() {
    mock_ = start_fake_chat_completions(work() / "mock.port", mock_records());
    mock_port_ = slurp(work() / "mock.port");
    ASSERT_FALSE(mock_port_.empty());
  }

  // A plugin project packed with `plugin-dev pack` and installed into the project.
  void pack_and_install(const std::string& name, const std::map<std::string, std::string>& resources,
                        const std::string& version = "1.0.0") {
    const fs::path p = work() / name;
    fs::remove_all(p);
    fs::create_directories(p / "dist");
    fs::copy_file(kFixtures / "demo.wasm", p / "dist/bundle.wasm");
    spit(p / "ostrawind.plugin.json", R"({"name":")" + name + R"(","version":")" + version +
                                          R"(","description":"resources","capabilities":["read_files"]})");
    for (const auto& [path, text] : resources) {
      fs::create_directories((p / "resources" / path).parent_path());
      spit(p / "resources" / path, text);
    }
    const CommandResult packed = run_shell("cd " + quoted(work()) + " && env -u TMUX " OW_BINARY " plugin-dev pack --project " +
                                           name + " --out " + name + ".ow-plugin 2>&1");
    ASSERT_EQ(packed.status, 0) << packed.out;
    const CommandResult installed = run_shell("cd " + quoted(project()) + " && env -u TMUX " OW_BINARY
                                              " plugin-dev install --force " + quoted(work() / (name + ".ow-plugin")) +
                                              " 2>&1");
    ASSERT_EQ(installed.status, 0) << installed.out;
  }
  void install_kit_and_style() {
    pack_and_install("kit", kit_files());
    pack_and_install("style", kStyleFiles);
  }

  // Follows the event stream, granting every capability question, until `outcomes` plugin
  // outcomes arrived; `meanwhile` runs once the stream is open. The events, one JSON a line.
  std::string follow(int outcomes, const std::function<void()>& meanwhile = {}) {
    const fs::path out = work() / ("events-" + std::to_string(++follows_) + ".jsonl");
    const fs::path ready = work() / ("ready-" + std::to_string(follows_));
    std::thread follower([&] {
      (void)run_shell("python3 " + quoted(kEvents) + " --port " + std::to_string(session_->port) +
                      " --token=" + session_->token + " --out " + quoted(out) + " --ready " + quoted(ready) +
                      " --stop-after " + std::to_string(outcomes) + " --timeout 90 --answer '" + kGrant + "'");
    });
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    if (meanwhile) meanwhile();
    follower.join();
    return fs::exists(out) ? slurp(out) : std::string();
  }
  // Starts the daemon and grants every capability question until `outcomes` plugins settled.
  std::string start_and_approve(int outcomes) {
    auto s = CliSession::start(project(), sessions());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return {};
    session_ = *s;
    return follow(outcomes);
  }
  HttpReply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    return session_->request(work() / ("body-" + std::to_string(++bodies_) + ".json"), method, path, body);
  }
  json::object daemon_state() const {
    const HttpReply r = request("GET", "/daemon-state");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
  }
  std::vector<std::string> listed(const char* kind) const { return names_of(daemon_state().at(kind)); }
  json::object reload() const {
    const HttpReply r = request("POST", "/reload", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object{};
  }
  std::string session_log() const {
    const fs::path log =
        daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(session_->id)) / "log.jsonl";
    std::error_code ec;
    return fs::exists(log, ec) ? slurp(log) : std::string();
  }
  // The skill-reference reminder of the newest prompt naming `skill`, once it is in the log.
  std::string prompt_reminder(const std::string& skill) {
    auto reminder_lines = [&] {
      std::vector<std::string> out;
      for (std::string& line : lines_of(session_log()))
        if (line.find("\"skill_reference\"") != std::string::npos) out.push_back(std::move(line));
      return out;
    };
    const std::size_t before = reminder_lines().size();
    EXPECT_EQ(request("POST", "/prompt", R"({"content":"please use @skill:)" + skill + R"( on this change"})").status, 202);
    std::string found;
    EXPECT_TRUE(eventually([&] {
      const std::vector<std::string> lines = reminder_lines();
      for (std::size_t i = before; i < lines.size(); ++i)
        if (lines[i].find("Skill reference: @skill:" + skill) != std::string::npos) found = lines[i];
      return !found.empty();
    })) << session_log();
    return found;
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<CliSession> session_;
  pid_t mock_ = -1;
  std::string mock_port_;
  int follows_ = 0;
  std::error_code ec_;
  mutable int bodies_ = 0;
};

// The `plugin_load_failed` events of a stream, as "name stage reason".
std::vector<std::string> load_failures(const std::string& events) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(events)) {
    const json::object e = json::parse(line).as_object();
    if (e.at("type").as_string() != "plugin_load_failed") continue;
    const json::value* name = e.if_contains("name");
    out.push_back(std::string(name && name->is_string() ? name->as_string() : "-") + " " +
                  std::string(e.at("stage").as_string()) + " " + std::string(e.at("reason").as_string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PluginResources, PackagedSkillsSubagentsAndFacetsAreListedAndAPromptGetsTheSkillWithItsChecklist) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  install_kit_and_style();
  const std::string events = start_and_approve(2);
  ASSERT_NE(events.find("\"plugin_registered\""), std::string::npos) << events;

  const json::object state = daemon_state();
  EXPECT_TRUE(has(names_of(state.at("skills")), "kit:review")) << json::serialize(state.at("skills"));
  EXPECT_TRUE(has(names_of(state.at("subagents")), "kit:scout")) << json::serialize(state.at("subagents"));
  EXPECT_TRUE(has(names_of(state.at("facets")), "style:tidy")) << json::serialize(state.at("facets"));
  // The configured source naming kit's file is registered once the package is published.
  EXPECT_TRUE(has(names_of(state.at("subagents")), "scout")) << json::serialize(state.at("subagents"));

  // A prompt naming the skill carries its reminder, kit's checklist inlined from the package.
  const std::string reminder = prompt_reminder("kit:review");
  EXPECT_NE(reminder.find("<local-resource>"), std::string::npos) << reminder;
  EXPECT_NE(reminder.find("<content>- the tests pass\\n</content>"), std::string::npos) << reminder;
  EXPECT_NE(reminder.find("Plugin resource: plugin+kit://skills/review/SKILL.md"), std::string::npos) << reminder;
}

// The sub-agent's system message is the built-in sub-agent prompt; its definition, rendered
// with kit's checklist inlined, is the launch record's `rendered_definition`.
TEST_F(PluginResources, AScriptedTurnLaunchesThePluginSubagentWithItsDefinitionRenderedFromThePackage) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  serve_mock();
  configure(call_rule("delegate", "subagent", R"({subagent_type: "kit:scout", prompt: "look around", name: s1})"));
  install_kit_and_style();
  ASSERT_NE(start_and_approve(2).find("\"plugin_registered\""), std::string::npos);

  ASSERT_EQ(request("POST", "/prompt", R"({"content":"delegate the look-around"})").status, 202);
  // The sub-agent runs on the Chat Completions model.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(mock_records(), ec)) {
      if (entry.path().extension() != ".json") continue;
      const json::value body = json::parse(slurp(entry.path()));
      const json::array& messages = body.at("messages").as_array();
      if (!messages.empty() && messages[0].at("role").as_string() == "system" &&
          json::serialize(messages[0].at("content")).find("You are the `kit:scout` sub-agent") != std::string::npos)
        return true;
    }
    return false;
  })) << session_log();
  std::string definition;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : lines_of(session_log())) {
      const auto at = line.find("\"rendered_definition\":");
      if (at == std::string::npos) continue;
      const json::value record = json::parse(line);
      if (const json::value* launch = record.find_pointer("/message/launch", ec_)) {
        definition = launch->at("rendered_definition").as_string();
        return true;
      }
      definition = line;
    }
    return false;
  })) << session_log();
  EXPECT_TRUE(definition.starts_with("Use <local-resource>\n  <path>../templates/checklist.md</path>\n")) << definition;
  EXPECT_NE(definition.find(kInlinedChecklist), std::string::npos) << definition;
}

TEST_F(PluginResources, AConfigurationReloadKeepsThePluginDefinitionsBesideTheRediscoveredOnes) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  install_kit_and_style();
  ASSERT_NE(start_and_approve(2).find("\"plugin_registered\""), std::string::npos);
  // The session works in the plugin's facet.
  const HttpReply switched = request("POST", "/facet", R"({"facet":"style:tidy"})");
  ASSERT_EQ(switched.status, 200) << switched.body;

  // A skill added on disk is found by the reload; the plugin definitions stay beside it.
  spit(project() / ".ostrawind/skills/own/SKILL.md", "---\ndescription: Found on disk\n---\nOwn body.\n");
  const json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << json::serialize(answer);
  EXPECT_TRUE(answer.at("skills_changed").as_bool()) << json::serialize(answer);
  const json::object state = daemon_state();
  for (const char* skill : {"own", "kit:review"})
    EXPECT_TRUE(has(names_of(state.at("skills")), skill)) << skill << " " << json::serialize(state.at("skills"));
  for (const char* subagent : {"kit:scout", "scout"})
    EXPECT_TRUE(has(names_of(state.at("subagents")), subagent)) << subagent << " " << json::serialize(state.at("subagents"));
  EXPECT_TRUE(has(names_of(state.at("facets")), "style:tidy")) << json::serialize(state.at("facets"));
  // The plugin status counts the definitions each plugin published.
  const HttpReply plugins = request("GET", "/plugins");
  ASSERT_EQ(plugins.status, 200) << plugins.body;
  std::map<std::string, std::string> counts;
  const json::value status = json::parse(plugins.body);
  for (const json::value& p : status.at("plugins").as_array())
    counts[std::string(p.at("name").as_string())] = std::to_string(p.at("skill_count").as_int64()) + " " +
                                                    std::to_string(p.at("facet_count").as_int64()) + " " +
                                                    std::to_string(p.at("subagent_count").as_int64());
  EXPECT_EQ(counts, (std::map<std::string, std::string>{{"kit", "1 0 1"}, {"style", "0 1 0"}})) << plugins.body;
  // The reloaded skill still reads its checklist from the package.
  EXPECT_NE(prompt_reminder("kit:review").find("<content>- the tests pass\\n</content>"), std::string::npos);
}

TEST_F(PluginResources, AFacetNamingAnotherFacetThanItsFileFailsThePassForEveryPlugin) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  install_kit_and_style();
  ASSERT_NE(start_and_approve(2).find("\"plugin_registered\""), std::string::npos);

  pack_and_install("odd", {{"facets/review.md", "---\nname: audit\nostrawind:\n  tools: [grep]\n---\nAudit.\n"}});
  const std::string events = follow(3, [&] { (void)reload(); });
  const std::string reason =
      "plugin facet definition plugin+odd://facets/review.md invalid: facet frontmatter name 'audit' does not match "
      "the path stem 'review'";
  EXPECT_EQ(load_failures(events), (std::vector<std::string>{"kit resource_publication " + reason,
                                                             "odd resource_publication " + reason,
                                                             "style resource_publication " + reason}))
      << events;
  const json::object state = daemon_state();
  EXPECT_TRUE(has(names_of(state.at("skills")), "kit:review")) << json::serialize(state.at("skills"));
  EXPECT_TRUE(has(names_of(state.at("facets")), "style:tidy")) << json::serialize(state.at("facets"));
  EXPECT_FALSE(has(names_of(state.at("facets")), "odd:audit")) << json::serialize(state.at("facets"));
}

TEST_F(PluginResources, ACommitThatFailsLeavesTheSkillAsItWasBeforeThePass) {
  OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
  install_kit_and_style();
  ASSERT_NE(start_and_approve(2).find("\"plugin_registered\""), std::string::npos);

  // kit's next version changes the checklist; every commit fails while the file exists.
  spit(commit_failure_file(), "made to fail by the test");
  pack_and_install("kit", kit_files("- the lint is clean\n"), "1.1.0");
  const json::object answer = reload();
  EXPECT_NE(json::serialize(answer).find("plugin manager candidate commit failed: made to fail by the test"),
            std::string::npos)
      << json::serialize(answer);

  EXPECT_TRUE(has(listed("skills"), "kit:review"));
  EXPECT_TRUE(has(listed("facets"), "style:tidy"));
  const std::string reminder = prompt_reminder("kit:review");
  EXPECT_NE(reminder.find("<content>- the tests pass\\n</content>"), std::string::npos) << reminder;
  EXPECT_EQ(reminder.find("lint is clean"), std::string::npos) << reminder;

  // Once commits succeed again, a reload asks about kit's new version and publishes it.
  fs::remove(commit_failure_file());
  const std::string events = follow(1, [&] { (void)reload(); });
  EXPECT_NE(events.find("\"plugin_registered\""), std::string::npos) << events;
  EXPECT_NE(prompt_reminder("kit:review").find("<content>- the lint is clean\\n</content>"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
