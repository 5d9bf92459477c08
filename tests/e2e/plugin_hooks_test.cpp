// Plugin hooks against the real binary in a fresh HOME with the configuration in the user
// layer: an approved C guest ("guard") whose hook exports refuse `shell_exec` and add a line of
// context at session start, a second ("watcher") that takes two seconds over every finished tool
// call behind a queue of one; a `hooks.json` entry handled by a plugin, and one naming a plugin
// that is not published.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
#include "core/ids/project_key.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const fs::path kFixtures = OW_PLUGIN_FIXTURES_DIR;
const fs::path kScripts = OW_PLUGIN_FIXTURE_SCRIPTS;
const fs::path kEvents = fs::path(OW_SOURCE_DIR) / "tests/e2e/plugin_events.py";
const std::string kGrant = R"({"kind":"capability_answer","granted":true})";

const std::string kRules =
    "        - {matcher: {exact: \"shell please\"}, count: 1, response: {tool_use: {calls: [{id: s1, name: shell_exec, "
    "input: {command: \"echo hi > shell-ran\"}}]}}}\n"
    "        - {matcher: {exact: \"three reads\"}, count: 1, response: {tool_use: {calls: ["
    "{id: r1, name: file_read, input: {path: a.txt}}, {id: r2, name: file_read, input: {path: a.txt}}, "
    "{id: r3, name: file_read, input: {path: a.txt}}]}}}\n"
    "        - {matcher: {history_contains: \"tool_result\"}, response: {text: \"Done.\"}}\n"
    "        - {matcher: {history_contains: \"shell please\"}, response: {text: \"Done.\"}}\n"
    "        - {matcher: {history_contains: \"three reads\"}, response: {text: \"Done.\"}}\n"
    "        - {matcher: {history_contains: \"say hi\"}, response: {text: \"Done.\"}}\n";

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

std::vector<json::object> events_of(const std::string& text, std::string_view type) {
  std::vector<json::object> out;
  for (const std::string& line : lines_of(text)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    // /events frames ("data: {...}") or the follower's bare events.
    const json::object* o = &v.as_object();
    if (o->contains("event") && o->at("event").is_object()) o = &o->at("event").as_object();
    if (o->contains("type") && o->at("type").as_string() == type) out.push_back(*o);
  }
  return out;
}

class PluginHooks : public ::testing::Test {
 protected:
  PluginHooks() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    spit(project() / "a.txt", "alpha\n");
    spit(config_dir() / "config.yaml",
         scripted_config(kRules, "plugin_trust:\n  allow_unsigned_local: true\n"
                                 "daemon:\n  plugin_hook_queue_capacity: 1\n"));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
    install_guard();
  }
  ~PluginHooks() override {
    if (session_) {
      (void)session_->request(work() / "terminate.json", "POST", "/terminate", "{}");
      const fs::path record = sessions() / session_->id / "record.json";
      for (int i = 0; i < 600 && fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    }
    if (stream_pid_ > 0) ::kill(stream_pid_, SIGTERM);
  }

  fs::path config_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }

  void install(const std::string& name, const std::string& guest) {
    const fs::path module = work() / (name + ".wasm");
    ASSERT_EQ(run_shell("python3 " + quoted(kScripts / "add_sections.py") + " " + quoted(kFixtures / (guest + ".wasm")) +
                        " " + quoted(module) + " --json 'ostrawind.capabilities.v1=[\"read_files\"]'")
                  .status,
              0);
    spit(work() / (name + ".manifest.json"), R"({"name":")" + name + R"(","version":"1.0.0","description":"hooks"})");
    ASSERT_EQ(run_shell("python3 " + quoted(kScripts / "make_package.py") + " " + quoted(work() / (name + ".ow-plugin")) +
                        " " + quoted(work() / (name + ".manifest.json")) + " " + quoted(module))
                  .status,
              0);
    const CommandResult installed = run_shell("cd " + quoted(project()) + " && env -u TMUX " OW_BINARY
                                              " plugin-dev install " + quoted(work() / (name + ".ow-plugin")) + " 2>&1");
    ASSERT_EQ(installed.status, 0) << installed.out;
  }
  void install_guard() {
    install("guard", "hook_guest");
    install("watcher", "hook_watcher");
  }

  // Starts the daemon, answers the capability question and waits for the plugin to register;
  // /events is recorded to `events_file()` from then on.
  void start_and_approve() {
    auto s = CliSession::start(project(), sessions());
    ASSERT_TRUE(s) << (s ? "" : s.error());
    session_ = *s;
    const fs::path out = work() / "approval.jsonl";
    const CommandResult followed =
        run_shell("python3 " + quoted(kEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                  " --out " + quoted(out) + " --stop-after 2 --timeout 60 --answer '" + kGrant + "'");
    std::map<std::string, std::int64_t> hooks;
    for (const auto& registered : events_of(slurp_or_empty(out), "plugin_registered"))
      hooks[std::string(registered.at("name").as_string())] = registered.at("hook_count").as_int64();
    ASSERT_EQ(hooks, (std::map<std::string, std::int64_t>{{"guard", 5}, {"watcher", 1}})) << slurp_or_empty(out);
    const CommandResult streaming =
        run_shell("curl -sN --http1.1 --max-time 180 -H 'Authorization: Bearer " + s->token + "' http://127.0.0.1:" +
                  std::to_string(s->port) + "/events > " + quoted(events_file()) + " 2>/dev/null & echo $!");
    stream_pid_ = std::stoi(streaming.out);
    ASSERT_TRUE(eventually([&] { return !slurp_or_empty(events_file()).empty(); }));
  }
  fs::path events_file() const { return work() / "events.sse"; }
  std::string events() const {
    std::string out;
    for (const std::string& line : lines_of(slurp_or_empty(events_file())))
      if (line.starts_with("data: ")) out += line.substr(6) + "\n";
    return out;
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(session_->id));
  }
  std::string log() const { return session_dir().empty() ? std::string() : slurp_or_empty(session_dir() / "log.jsonl"); }
  void prompt(const std::string& content) {
    core::PromptRequest body;
    body.content = content;
    ASSERT_EQ(session_->request(work() / "prompt.json", "POST", "/prompt", rl::to_json(body)).status, 202) << content;
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<CliSession> session_;
  pid_t stream_pid_ = -1;
};

TEST_F(PluginHooks, GuardRefusesTheShellReportsHealthAndAddsSessionContext) {
  start_and_approve();
  // The session-start export ran after the start-up pass published the plugin.
  ASSERT_TRUE(eventually([&] { return log().find("guard plugin is watching") != std::string::npos; })) << log();

  prompt("shell please");
  ASSERT_TRUE(eventually([&] { return log().find("no shell here") != std::string::npos; })) << log();
  EXPECT_FALSE(fs::exists(project() / "shell-ran"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& fired : events_of(events(), "hook_fired"))
      if (fired.at("hook_name").as_string() == "plugin:guard:pre_tool_use" && fired.at("event_type") == "pre_tool_use")
        return true;
    return false;
  })) << events();

  prompt("three reads");
  // The watcher's lane runs one two-second call at a time and holds one more: a call is dropped.
  auto watcher = [&] {
    std::vector<json::object> out;
    for (const auto& changed : events_of(events(), "plugin_health_changed"))
      if (changed.at("health").as_object().at("plugin_name") == "watcher") out.push_back(changed.at("health").as_object());
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& health : watcher())
          if (health.at("state") == "degraded" && health.at("dropped_count").as_int64() == 1) return true;
        return false;
      },
      90s))
      << events();
  // Later successes never make the lane healthy again: the dropped count stays.
  ASSERT_TRUE(eventually(
      [&] {
        const auto changes = watcher();
        return !changes.empty() && changes.back().at("queue_depth").as_int64() == 0 &&
               changes.back().at("last_call_duration_ms").as_int64() >= 1000;
      },
      90s))
      << events();
  bool dropped_seen = false;
  for (const auto& health : watcher()) {
    if (health.at("dropped_count").as_int64() == 1) dropped_seen = true;
    if (dropped_seen) {
      EXPECT_EQ(health.at("dropped_count").as_int64(), 1) << health;
      EXPECT_EQ(health.at("state"), "degraded") << health;
    }
  }
  EXPECT_TRUE(dropped_seen);
}

TEST_F(PluginHooks, HooksFileEntriesRunThePluginExport) {
  spit(config_dir() / "hooks.json",
       R"([{"name":"w","event":"stop","handler":{"wasm":"guard"}},)"
       R"({"name":"g","event":"stop","handler":{"wasm":"ghost"}}])");
  start_and_approve();
  prompt("say hi");
  ASSERT_TRUE(eventually([&] {
    std::map<std::string, std::string> outcomes;
    for (const auto& fired : events_of(events(), "hook_fired"))
      if (fired.at("event_type") == "stop") outcomes[std::string(fired.at("hook_name").as_string())] =
                                               std::string(fired.at("outcome").as_string());
    return outcomes["w"] == "allowed" && outcomes["g"] == "error" && outcomes["plugin:guard:stop"] == "allowed";
  })) << slurp_or_empty(events_file()) << log();
}

}  // namespace
}  // namespace ow::e2e
