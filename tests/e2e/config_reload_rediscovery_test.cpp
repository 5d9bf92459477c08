// What a reload finds again on the real daemon that `ostrawind new --no-attach` starts with the
// scripted provider and its configuration in the user layer: skills, facets and sub-agents
// written after start-up, the permission files, the hooks files under the approval rule, the
// configured permission monitor and the symlink warnings, each kept as it was when it fails.
#include <gtest/gtest.h>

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
namespace json = boost::json;

const std::string kRules =
    "        - {matcher: {exact: \"touch x\"}, count: 1, response: {tool_use: {calls: [{id: t-1, name: shell_exec, "
    "input: {command: \"touch x\"}}]}}}\n"
    "        - {matcher: {exact: \"touch y\"}, count: 1, response: {tool_use: {calls: [{id: t-2, name: shell_exec, "
    "input: {command: \"touch y\"}}]}}}\n";

const char* const kFlags[] = {"facets_changed",    "subagents_changed",          "hooks_changed",
                              "permissions_changed", "permission_monitor_changed", "skills_changed"};

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string facet_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\nostrawind:\n  tools: [file_read, grep]\n---\nYou " + std::string(name) +
         ".\n";
}
std::string skill_md(std::string_view description) { return "---\ndescription: " + std::string(description) + "\n---\nbody\n"; }
std::string subagent_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\nostrawind: {inherit_tools: true}\n---\nHelp.\n";
}

std::vector<std::string> names_of(const json::value& list) {
  std::vector<std::string> out;
  for (const json::value& entry : list.as_array()) out.emplace_back(entry.at("name").as_string());
  return out;
}
bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}
std::vector<std::string> failed_of(const json::object& answer) {
  std::vector<std::string> out;
  for (const json::value& v : answer.at("failed").as_array()) out.emplace_back(v.as_string());
  return out;
}

class ReloadRediscovery : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1") == 0, "git");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    write_config();
    spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    spit(project_facets() / "review.md", facet_md("review"));
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path project_facets() const { return project() / ".ostrawind" / "facets"; }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  void write_config(const std::string& extra = {}) const {
    spit(user_dir() / "config.yaml", scripted_config(kRules, extra, "{ignore: {text: \"Done.\"}}"));
  }

  void start(const std::string& flags = {}) {
    const CommandResult spawned =
        run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " new --no-attach" + flags + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord rec = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*rec.credential_file_path).value().token;
  }
  std::pair<int, std::string> request(const std::string& method, const std::string& path,
                                      const std::string& body = {}) const {
    const fs::path file = dir_ / ("body-" + std::to_string(++bodies_));
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(file);
    }
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, {}};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  json::object get(const std::string& path) const {
    const auto [status, body] = request("GET", path);
    EXPECT_EQ(status, 200) << path << ": " << body;
    return status == 200 ? json::parse(body).as_object() : json::object{};
  }
  json::object reload() const {
    const auto [status, body] = request("POST", "/reload");
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? json::parse(body).as_object() : json::object{};
  }
  void stream(const fs::path& file) const {
    run_shell("curl -sN --http1.1 --max-time 60 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
              std::to_string(port_) + "/events > " + quoted(file) + " 2>/dev/null &");
  }
  std::string log() const {
    return slurp_or_empty(daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_)) /
                          "log.jsonl");
  }
  // A prompt whose turn ends with one more "Done." in the log.
  void converse(const std::string& content) const {
    const std::string needle = "\"text\":\"Done.\"";
    const std::size_t before = count_of(log(), needle);
    core::PromptRequest body;
    body.content = content;
    ASSERT_EQ(request("POST", "/prompt", rl::to_json(body)).first, 202) << content;
    ASSERT_TRUE(eventually([&] { return count_of(log(), needle) > before; })) << content << "\n" << log();
    ASSERT_TRUE(eventually([&] {
      const auto [status, body] = request("GET", "/state");
      if (status != 200) return false;
      const json::value* in_flight = json::parse(body).as_object().if_contains("turn_in_flight");
      return !in_flight || !in_flight->as_bool();
    }));
  }
  // The flags an answer raised, in the answer's order.
  static std::vector<std::string> raised(const json::object& answer) {
    std::vector<std::string> out;
    for (const char* flag : kFlags)
      if (answer.at(flag).as_bool()) out.emplace_back(flag);
    return out;
  }

  std::string id_, token_;
  std::uint16_t port_ = 0;
  mutable int bodies_ = 0;
};

TEST_F(ReloadRediscovery, AnUnchangedReloadChangesNothingAndNewDefinitionsAreFound) {
  start();
  const json::object before = get("/daemon-state");
  const json::object unchanged = reload();
  EXPECT_TRUE(unchanged.at("failed").as_array().empty()) << json::serialize(unchanged);
  EXPECT_TRUE(raised(unchanged).empty()) << json::serialize(unchanged);
  EXPECT_EQ(json::serialize(get("/daemon-state")), json::serialize(before));

  const struct {
    const char* name;
    std::function<void()> write;
    const char* flag;
    const char* list;   // of /daemon-state
    const char* entry;
  } rows[] = {
      {"a project skill", [&] { spit(project() / ".ostrawind/skills/demo/SKILL.md", skill_md("a demo")); },
       "skills_changed", "skills", "demo"},
      {"a project facet", [&] { spit(project_facets() / "audit.md", facet_md("audit")); }, "facets_changed", "facets",
       "audit"},
      {"a project sub-agent", [&] { spit(project() / ".ostrawind/subagents/helper.md", subagent_md("helper")); },
       "subagents_changed", "subagents", "helper"},
      {"a global facet", [&] { spit(user_dir() / "facets/plan2.md", facet_md("plan2")); }, "facets_changed", "facets",
       "plan2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(has(names_of(get("/daemon-state").at(row.list)), row.entry));
    row.write();
    const json::object answer = reload();
    EXPECT_TRUE(answer.at("failed").as_array().empty()) << json::serialize(answer);
    EXPECT_EQ(raised(answer), std::vector<std::string>{row.flag}) << json::serialize(answer);
    EXPECT_TRUE(has(names_of(get("/daemon-state").at(row.list)), row.entry));
  }
}

TEST_F(ReloadRediscovery, AFacetOrPermissionFailureKeepsThePolicyAndTheConfiguration) {
  start(" --facet review");
  ASSERT_EQ(get("/state").at("active_facet"), "review");

  // The active facet's file goes, and a model is added in the same edit.
  fs::remove(project_facets() / "review.md");
  write_config("  extra: {provider: scripted, provider_name: extra-1, class: mini, context_window: 100000}\n");
  const json::object gone = reload();
  EXPECT_EQ(failed_of(gone), std::vector<std::string>{"facets"}) << json::serialize(gone);
  EXPECT_TRUE(raised(gone).empty()) << json::serialize(gone);
  EXPECT_EQ(get("/state").at("active_facet"), "review");
  EXPECT_TRUE(has(names_of(get("/daemon-state").at("facets")), "review"));
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("models")), "extra"));

  // A broken permission file drops the facet and sub-agent candidates with the configuration.
  spit(project_facets() / "review.md", facet_md("review"));
  spit(project_facets() / "audit.md", facet_md("audit"));
  spit(project() / ".ostrawind/subagents/helper.md", subagent_md("helper"));
  spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: shell_exec}\n");
  const json::object broken = reload();
  EXPECT_EQ(failed_of(broken), std::vector<std::string>{"permissions"}) << json::serialize(broken);
  EXPECT_TRUE(raised(broken).empty()) << json::serialize(broken);
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("facets")), "audit"));
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("subagents")), "helper"));
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("models")), "extra"));
  // The old rules are still in force: the shell runs unasked.
  converse("touch y");
  EXPECT_TRUE(fs::exists(project() / "y")) << log();

  // Mended, everything staged meanwhile lands at once.
  spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  const json::object mended = reload();
  EXPECT_TRUE(mended.at("failed").as_array().empty()) << json::serialize(mended);
  EXPECT_TRUE(has(names_of(get("/daemon-state").at("facets")), "audit"));
  EXPECT_TRUE(has(names_of(get("/daemon-state").at("models")), "extra"));
}

TEST_F(ReloadRediscovery, ANewDenyRuleHoldsForTheNextCallWithoutAQuestion) {
  start();
  spit(project() / ".ostrawind" / "permissions.yaml",
       "version: 2\ndeny: [{tool: shell_exec, args: {command: touch x}}]\n");
  const json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << json::serialize(answer);
  EXPECT_EQ(raised(answer), std::vector<std::string>{"permissions_changed"}) << json::serialize(answer);
  const fs::path events = dir_ / "events.txt";
  stream(events);
  converse("touch x");
  EXPECT_FALSE(fs::exists(project() / "x")) << log();
  EXPECT_EQ(slurp_or_empty(events).find("interrogative_registered"), std::string::npos) << slurp_or_empty(events);
  // The rule is the only change: another command still runs.
  converse("touch y");
  EXPECT_TRUE(fs::exists(project() / "y")) << log();
  // Unchanged files stage the same rules again.
  EXPECT_TRUE(raised(reload()).empty());
}

TEST_F(ReloadRediscovery, HooksAreReloadedUnderTheApprovalRuleOfStartUp) {
  start();
  const fs::path hooks = project() / ".ostrawind" / "hooks.json";
  spit(hooks, R"([{"name":"x","event":"no_such_event","handler":{"bash":"true"}}])");
  spit(project_facets() / "audit.md", facet_md("audit"));
  const json::object broken = reload();
  EXPECT_EQ(failed_of(broken), std::vector<std::string>{"hooks"}) << json::serialize(broken);
  EXPECT_EQ(raised(broken), std::vector<std::string>{"facets_changed"}) << json::serialize(broken);

  // A well-formed file whose bytes nobody approved is staged without its layer and asked about.
  spit(hooks, R"([{"name":"mark","event":"session_start","handler":{"bash":"echo started >> marker"}}])");
  const fs::path events = dir_ / "events.txt";
  stream(events);
  const json::object asked = reload();
  EXPECT_TRUE(asked.at("failed").as_array().empty()) << json::serialize(asked);
  EXPECT_FALSE(asked.at("hooks_changed").as_bool());
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(events).find("Run the hooks defined by " + hooks.string()) !=
                                      std::string::npos; }))
      << slurp_or_empty(events);
  EXPECT_FALSE(fs::exists(project() / "marker"));
}

TEST_F(ReloadRediscovery, TheMonitorFollowsTheConfiguredDefault) {
  start();
  const fs::path events = dir_ / "events.txt";
  stream(events);
  write_config("default_permission_matcher: bypass\n");
  const json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << json::serialize(answer);
  EXPECT_EQ(raised(answer), std::vector<std::string>{"permission_monitor_changed"}) << json::serialize(answer);
  EXPECT_EQ(json::serialize(get("/permission-monitor").at("monitor")), R"({"type":"bypass"})");
  ASSERT_TRUE(eventually([&] {
    return slurp_or_empty(events).find(
               R"("type":"permission_monitor_switch","from_monitor":{"type":"standard"},"to_monitor":{"type":"bypass"})") !=
           std::string::npos;
  })) << slurp_or_empty(events);

  // An autonomous default whose classifier group has no route is refused with everything it carries.
  write_config("default_permission_matcher: autonomous\n"
               "autonomous_permission_matcher: {classifier_model: \"mg:ostrawind:default_model_full\"}\n");
  spit(project_facets() / "audit.md", facet_md("audit"));
  const json::object refused = reload();
  EXPECT_EQ(failed_of(refused), std::vector<std::string>{"permission_monitor"}) << json::serialize(refused);
  EXPECT_TRUE(raised(refused).empty()) << json::serialize(refused);
  EXPECT_EQ(json::serialize(get("/permission-monitor").at("monitor")), R"({"type":"bypass"})");
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("facets")), "audit"));
}

TEST_F(ReloadRediscovery, AFailedSkillDiscoveryDropsASpiceChangeButNothingElse) {
  start();
  fs::create_directories(project() / ".ostrawind");
  spit(project() / ".ostrawind" / "skills", "not a directory\n");
  spit(project_facets() / "audit.md", facet_md("audit"));
  write_config("daemon:\n  spice_level: 2\n");
  const json::object spiced = reload();
  EXPECT_EQ(failed_of(spiced), std::vector<std::string>{"skills"}) << json::serialize(spiced);
  EXPECT_TRUE(raised(spiced).empty()) << json::serialize(spiced);
  EXPECT_FALSE(has(names_of(get("/daemon-state").at("facets")), "audit"));

  write_config();
  const json::object plain = reload();
  EXPECT_EQ(failed_of(plain), std::vector<std::string>{"skills"}) << json::serialize(plain);
  EXPECT_EQ(raised(plain), std::vector<std::string>{"facets_changed"}) << json::serialize(plain);
  EXPECT_TRUE(has(names_of(get("/daemon-state").at("facets")), "audit"));
}

TEST_F(ReloadRediscovery, SymlinkWarningsHoldOnlyThoseOfTheLatestReload) {
  write_config("daemon:\n  follow_symlinks_for_configs: false\n");
  spit(dir_ / "elsewhere/linked/SKILL.md", skill_md("linked"));
  fs::create_directories(project() / ".ostrawind/skills");
  fs::create_directory_symlink(dir_ / "elsewhere/linked", project() / ".ostrawind/skills/linked");
  start();
  // Left out of /state when there are none.
  const auto warnings = [&] {
    const json::object state = get("/state");
    const json::value* listed = state.if_contains("symlink_warnings");
    return listed ? listed->as_array() : json::array{};
  };
  ASSERT_EQ(warnings().size(), 1u) << json::serialize(warnings());
  EXPECT_EQ(reload().at("failed").as_array().size(), 0u);
  ASSERT_EQ(warnings().size(), 1u) << json::serialize(warnings());
  EXPECT_EQ(std::string(warnings()[0].at("path").as_string()), (project() / ".ostrawind/skills/linked").string());

  fs::remove(project() / ".ostrawind/skills/linked");
  spit(dir_ / "elsewhere/linked.md", facet_md("linked"));
  fs::create_symlink(dir_ / "elsewhere/linked.md", project_facets() / "linked.md");
  reload();
  ASSERT_EQ(warnings().size(), 1u) << json::serialize(warnings());
  EXPECT_EQ(std::string(warnings()[0].at("path").as_string()), (project_facets() / "linked.md").string());
  fs::remove(project_facets() / "linked.md");
  reload();
  EXPECT_TRUE(warnings().empty()) << json::serialize(warnings());
}

}  // namespace
}  // namespace ow::e2e
