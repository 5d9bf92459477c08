// A fresh HOME with the configuration in the user layer and an installed C-guest plugin `notes`
// whose tools are `lookup` (answers its input as data) and `spin` (never returns), approved by
// answering the daemon's capability question; the scripted model calls the tools.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {

inline const fs::path kPluginFixtures = OW_PLUGIN_FIXTURES_DIR;
inline const fs::path kPluginScripts = OW_PLUGIN_FIXTURE_SCRIPTS;
inline const fs::path kPluginEvents = fs::path(OW_SOURCE_DIR) / "tests/e2e/plugin_events.py";

inline std::string plugin_tool_rule(const std::string& match, const std::string& id, const std::string& tool,
                                    const std::string& input) {
  return "        - {matcher: {history_contains: \"" + match + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         id + ", name: " + tool + ", input: " + input + "}]}}}\n";
}

class PluginToolsSession : public ::testing::Test {
 protected:
  PluginToolsSession() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__notes__lookup}, {tool: plugin__notes__spin}]\n");
    configure("");
  }
  ~PluginToolsSession() override {
    for (const CliSession& s : sessions_) terminate(s);
  }

  void configure(const std::string& rules, const std::string& extra = {}) {
    spit(config_dir() / "config.yaml",
         scripted_config(rules, "plugin_trust:\n  allow_unsigned_local: true\n" + extra, "{ignore: {text: \"Done.\"}}"));
  }
  fs::path config_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }

  // Installs `notes` with its two tools; true on success.
  bool install_notes() {
    const std::string tools = R"([{"name":"lookup","description":"Looks a note up","input_schema":{"type":"object"}},)"
                              R"({"name":"spin","description":"Never returns","input_schema":{"type":"object"}}])";
    return install_guest("notes", "notes_guest.wasm", "--json 'ostrawind.tools.v1=" + tools + "'", "Notes");
  }

  // Adds the custom sections `sections` (options of add_sections.py) to the C guest `fixture`,
  // packs it as plugin `name` 1.0.0 and installs it; true on success.
  bool install_guest(const std::string& name, const std::string& fixture, const std::string& sections,
                     const std::string& description) {
    const fs::path module = work() / (name + ".wasm");
    if (run_shell("python3 " + quoted(kPluginScripts / "add_sections.py") + " " + quoted(kPluginFixtures / fixture) +
                  " " + quoted(module) + " " + sections)
            .status != 0)
      return false;
    const fs::path manifest = work() / (name + ".manifest.json");
    spit(manifest, R"({"name":")" + name + R"(","version":"1.0.0","description":")" + description + R"("})");
    const fs::path package = work() / (name + ".ow-plugin");
    if (run_shell("python3 " + quoted(kPluginScripts / "make_package.py") + " " + quoted(package) + " " +
                  quoted(manifest) + " " + quoted(module))
            .status != 0)
      return false;
    return ostrawind("plugin-dev install " + quoted(package)).status == 0;
  }

  CommandResult ostrawind(const std::string& args) {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX timeout 180 " OW_BINARY " " + args +
                     " </dev/null 2>" + quoted(work() / "stderr.txt"));
  }
  std::string last_stderr() const { return slurp_or_empty(work() / "stderr.txt"); }

  // A daemon (with `env` before the binary) whose start-up pass loaded the installed plugin once
  // its capability question was granted.
  const CliSession* start_approved(const std::string& env = {}) {
    auto s = CliSession::start(project(), sessions(), env);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    sessions_.push_back(*s);
    const CliSession& session = sessions_.back();
    const fs::path out = work() / "events.jsonl";
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(session.port) + " --token=" +
                    session.token + " --out " + quoted(out) +
                    R"( --stop-after 1 --timeout 60 --answer '{"kind":"capability_answer","granted":true}')");
    EXPECT_NE(slurp_or_empty(out).find("\"plugin_registered\""), std::string::npos) << slurp_or_empty(out);
    return &session;
  }

  HttpReply request(const CliSession& s, const std::string& method, const std::string& path,
                    const std::string& body = {}) {
    return s.request(work() / ("body-" + std::to_string(++bodies_)), method, path, body);
  }
  void prompt(const CliSession& s, const std::string& text) {
    core::PromptRequest body;
    body.content = text;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202);
  }
  std::string session_log(const CliSession& s) const {
    return slurp_or_empty(daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(s.id)) /
                          "log.jsonl");
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  void terminate(const CliSession& s) {
    (void)s.request(work() / "terminate.json", "POST", "/terminate", "{}");
    const fs::path record = sessions() / s.id / "record.json";
    for (int i = 0; i < 600 && fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Every daemon log of the run.
  std::string logs() const {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "xdg/data"))
      if (entry.is_regular_file() && entry.path().extension() == ".log") all += slurp(entry.path());
    return all;
  }
  static std::string slurp_or_empty(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) ? slurp(p) : std::string();
  }
  // The text of the tool result for the call `id` in the session log, or empty.
  static std::string tool_result_text(const std::string& log, const std::string& id) {
    for (const std::string& line : lines_of(log)) {
      if (line.find("\"" + id + "\"") == std::string::npos || line.find("tool_result") == std::string::npos) continue;
      return line;
    }
    return {};
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::vector<CliSession> sessions_;
  int bodies_ = 0;
};

}  // namespace ow::e2e
