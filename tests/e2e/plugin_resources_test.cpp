// Plugin resources against the real binary in a fresh HOME with the configuration in the user
// layer: two packages made by `plugin-dev pack` from `resources/` ("kit" with a skill and a
// sub-agent that both inline kit's checklist template, "style" with a facet), approved at
// start-up, then listed by the daemon under their qualified names.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "cli_session.hpp"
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

class PluginResources : public ::testing::Test {
 protected:
  PluginResources() {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project", "work"})
      fs::create_directories(dir_ / d);
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         scripted_config("", "plugin_trust:\n  allow_unsigned_local: true\n"
                             "subagents:\n  scout: {source: \"plugin+kit://subagents/scout.md\"}\n"));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "xdg/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "xdg/cache").c_str(), 1);
    ::unsetenv("OSTRAWIND_PLUGIN_APPROVALS_DIR");
  }
  ~PluginResources() override {
    if (session_) {
      (void)session_->request(work() / "terminate.json", "POST", "/terminate", "{}");
      const fs::path record = sessions() / session_->id / "record.json";
      for (int i = 0; i < 600 && fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
    }
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path work() const { return dir_ / "work"; }
  fs::path sessions() const { return dir_ / "xdg/data/ostrawind/sessions"; }

  // A plugin project packed with `plugin-dev pack` and installed into the project.
  void pack_and_install(const std::string& name, const std::map<std::string, std::string>& resources) {
    const fs::path p = work() / name;
    fs::create_directories(p / "dist");
    fs::copy_file(kFixtures / "demo.wasm", p / "dist/bundle.wasm");
    spit(p / "ostrawind.plugin.json",
         R"({"name":")" + name + R"(","version":"1.0.0","description":"resources","capabilities":["read_files"]})");
    for (const auto& [path, text] : resources) {
      fs::create_directories((p / "resources" / path).parent_path());
      spit(p / "resources" / path, text);
    }
    const CommandResult packed = run_shell("cd " + quoted(work()) + " && env -u TMUX " OW_BINARY " plugin-dev pack --project " +
                                           name + " --out " + name + ".ow-plugin 2>&1");
    ASSERT_EQ(packed.status, 0) << packed.out;
    const CommandResult installed = run_shell("cd " + quoted(project()) + " && env -u TMUX " OW_BINARY
                                              " plugin-dev install " + quoted(work() / (name + ".ow-plugin")) + " 2>&1");
    ASSERT_EQ(installed.status, 0) << installed.out;
  }

  // Starts the daemon and grants every capability question until `outcomes` plugins settled.
  std::string start_and_approve(int outcomes) {
    auto s = CliSession::start(project(), sessions());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return {};
    session_ = *s;
    const fs::path out = work() / "approval.jsonl";
    (void)run_shell("python3 " + quoted(kEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                    " --out " + quoted(out) + " --stop-after " + std::to_string(outcomes) + " --timeout 90 --answer '" +
                    kGrant + "'");
    return fs::exists(out) ? slurp(out) : std::string();
  }
  json::object daemon_state() const {
    const auto [status, body] = session_->request(dir_ / "work/state.json", "GET", "/daemon-state");
    EXPECT_EQ(status, 200) << body;
    return status == 200 ? json::parse(body).as_object() : json::object{};
  }

  base::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::optional<CliSession> session_;
};

TEST_F(PluginResources, PackagedSkillsSubagentsAndFacetsAreListedUnderQualifiedNames) {
  pack_and_install("kit", {{"skills/review/SKILL.md", "---\ndescription: Reviews a change\n---\n"
                                                      "Follow @../../templates/checklist.md\n"},
                           {"subagents/scout.md", "---\nname: scout\ndescription: Scouts the tree\nostrawind:\n"
                                                  "  tools: [grep]\n---\nUse @../templates/checklist.md\n"},
                           {"templates/checklist.md", "- the tests pass\n"}});
  pack_and_install("style", {{"facets/tidy.md", "---\nname: tidy\nostrawind:\n  tools: [grep]\n---\nKeep it tidy.\n"}});
  const std::string events = start_and_approve(2);
  ASSERT_NE(events.find("\"plugin_registered\""), std::string::npos) << events;

  const json::object state = daemon_state();
  EXPECT_TRUE(has(names_of(state.at("skills")), "kit:review")) << json::serialize(state.at("skills"));
  EXPECT_TRUE(has(names_of(state.at("subagents")), "kit:scout")) << json::serialize(state.at("subagents"));
  EXPECT_TRUE(has(names_of(state.at("facets")), "style:tidy")) << json::serialize(state.at("facets"));
  // The configured source naming kit's file is registered once the package is published.
  EXPECT_TRUE(has(names_of(state.at("subagents")), "scout")) << json::serialize(state.at("subagents"));
}

}  // namespace
}  // namespace ow::e2e
