// The plugin of docs/plugins.md, built as the guide says (wat2wasm, pack, install) in a fresh
// HOME with the configuration in the user layer: its tool is offered in the shipped default
// facet and called from the interface (tmux) and from `exec`, its route answers, and after one
// trapping call the session's next shell_exec still runs, with one notice naming the plugin,
// /reload and /clear; its route answers 409 until a context clear gives it a fresh instance,
// and its facet is listed by the /facet picker. Refused packages (unapproved, changed,
// unreadable, or approved but unable to load) show their reason on exec's standard error, in
// the interface and in GET /plugins; a package changed after approval says so.
#include <algorithm>
#include <regex>

#include "base/test_peers.hpp"
#include "base/test_readme.hpp"
#include "plugin_tools_session.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

std::string read_guide() {
  std::ifstream in(fs::path(OW_SOURCE_DIR) / "docs/plugins.md", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PluginGuide : public PluginToolsSession {
 protected:
  PluginGuide() {
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__notes__lookup}, {tool: plugin__notes__crash}, {tool: shell_exec}]\n");
  }

  // Writes the guide's files under project()/notes and runs its commands with `ostrawind` on
  // PATH; true when they all succeeded.
  bool build_from_guide() {
    std::vector<std::string> blocks;
    for (auto& example : base::readme_examples(read_guide()))
      if (example.name == "plugin-notes") blocks = example.blocks;
    EXPECT_EQ(blocks.size(), 3u) << "the guide's example has its WAT, JSON and shell blocks";
    if (blocks.size() != 3) return false;
    fs::create_directories(project() / "notes/resources/facets");
    spit(project() / "notes/notes.wat", blocks[0]);
    // A facet of its own, as `plugin-dev add facet tidy` would start it, packed with the rest.
    spit(project() / "notes/resources/facets/tidy.md",
         "---\nname: tidy\ndescription: \"Tidy notes\"\nostrawind:\n  tools: [grep]\n---\nKeep the notes tidy.\n");
    spit(project() / "notes/ostrawind.plugin.json", blocks[1]);
    spit(work() / "guide.sh", blocks[2]);
    fs::create_directories(work() / "bin");
    std::error_code ec;
    fs::create_symlink(OW_BINARY, work() / "bin/ostrawind", ec);
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX PATH=" + quoted(work() / "bin") +
                                        ":$PATH bash -e " + quoted(work() / "guide.sh") + " </dev/null 2>" +
                                        quoted(work() / "stderr.txt"));
    return ran.status == 0;
  }

  // A daemon whose capability questions are answered `answer` until `outcomes` plugin outcomes
  // (registered or failed) arrived; the events it saw are in work()/events.jsonl.
  const CliSession* start_answering(const std::string& answer, int outcomes) {
    auto s = CliSession::start(project(), sessions());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    sessions_.push_back(*s);
    const CliSession& session = sessions_.back();
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(session.port) + " --token=" +
                    session.token + " --out " + quoted(work() / "events.jsonl") + " --stop-after " +
                    std::to_string(outcomes) + " --timeout 60 --answer '" + answer + "'");
    return &session;
  }
  json::object plugins(const CliSession& s) { return json::parse(request(s, "GET", "/plugins").body).as_object(); }
  void stop_daemons() {
    for (const CliSession& s : sessions_) terminate(s);
    sessions_.clear();
  }
};

TEST_F(PluginGuide, TheGuidesPluginIsCalledInTheDefaultFacetAndATrapLeavesTheShellWorking) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  OW_SKIP_WITHOUT_PEER(run_shell("command -v wat2wasm >/dev/null").status == 0, "wat2wasm");
  // Rules with a count run once; the first that matches answers.
  configure(
      "        - {matcher: {history_contains: \"hello from notes\"}, count: 1, response: {text: \"the note said hello\"}}\n" +
      std::string("        - {matcher: {tool_exposed: plugin__notes__lookup}, count: 1, response: {tool_use: {calls: "
                  "[{id: n1, name: plugin__notes__lookup, input: {q: \"x\"}}]}}}\n") +
      "        - {matcher: {history_contains: \"shell-ran\"}, count: 1, response: {text: \"the shell ran\"}}\n" +
      "        - {matcher: {history_contains: \"plugin call failed\"}, count: 1, response: {tool_use: {calls: "
      "[{id: s1, name: shell_exec, input: {command: \"echo shell-ran\"}}]}}}\n" +
      plugin_tool_rule("crash it", "c1", "plugin__notes__crash", "{}"));
  ASSERT_TRUE(build_from_guide()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);

  const HttpReply effective = request(*s, "GET", "/tools/effective");
  EXPECT_NE(effective.body.find("\"plugin__notes__lookup\""), std::string::npos) << effective.body;
  const HttpReply hello = request(*s, "GET", "/plugins/notes/http/hello");
  EXPECT_EQ(hello.status, 200) << hello.body;
  EXPECT_EQ(hello.body, R"({"hello":"notes"})");

  const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " attach " + s->id +
                             "; echo exit=$?; exec sleep 600";
  TmuxSession tmux({{"bash", "--norc", "-c", script}, 160, 40});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("look it up");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("the note said hello"), 60s)) << tmux.screen();
  EXPECT_NE(tool_result_text(session_log(*s), "n1").find("hello from notes"), std::string::npos) << session_log(*s);

  tmux.send_literal("crash it");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("the shell ran"), 60s)) << tmux.screen();
  EXPECT_NE(tool_result_text(session_log(*s), "c1").find("plugin call failed"), std::string::npos) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "s1").find("shell-ran"), std::string::npos) << session_log(*s);
  EXPECT_EQ(tool_result_text(session_log(*s), "s1").find("blocked by hook"), std::string::npos) << session_log(*s);
  ASSERT_TRUE(tmux.wait_for(std::regex("plugin notes: plugin slot invalidated after a failed call; its hooks are "
                                       "skipped until /reload or /clear"),
                            30s))
      << tmux.screen();
  // The invalidated plugin's route names the cause a call would.
  const HttpReply after = request(*s, "GET", "/plugins/notes/http/hello");
  EXPECT_EQ(after.status, 409) << after.body;
  EXPECT_EQ(after.body, R"({"code":"plugin_http_generation_changed"})");
  // A context clear gives it a fresh instance: the route it registered at load answers again.
  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);
  const HttpReply cleared = request(*s, "GET", "/plugins/notes/http/hello");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"hello":"notes"})");
  // The plugin's facet is offered by the /facet picker with the global ones.
  tmux.send_literal("/facet ti");
  ASSERT_TRUE(tmux.wait_for(std::regex("notes:tidy"), 30s)) << tmux.screen();
  stop_daemons();

  // exec reads the recorded approval; the default facet offers the tool to the model.
  configure(
      "        - {matcher: {history_contains: \"hello from notes\"}, response: {text: \"the note said hello in exec\"}}\n" +
      std::string("        - {matcher: {tool_exposed: plugin__notes__lookup}, count: 1, response: {tool_use: {calls: "
                  "[{id: n1, name: plugin__notes__lookup, input: {q: \"x\"}}]}}}\n"));
  const CommandResult ran = ostrawind("exec 'look it up'");
  EXPECT_EQ(ran.status, 0) << last_stderr();
  EXPECT_EQ(ran.out, "the note said hello in exec\n") << last_stderr();
}

// Approved packages that cannot load: each is refused at manager_load with the reason, on exec's
// standard error and under `refused` in GET /plugins.
TEST_F(PluginGuide, APackageThatCannotLoadSaysWhyOnExecStderrAndInThePluginsRoute) {
  const struct {
    const char* name;
    const char* fixture;
    std::string sections;
    const char* reason;
  } rows[] = {
      {"lacking", "notes_guest.wasm",
       R"(--json 'ostrawind.tools.v1=[{"name":"missing","description":"Not exported","input_schema":{"type":"object"}}]')",
       "plugin tool export missing: missing"},
      {"importer", "ungranted_import.wasm", R"(--json 'ostrawind.capabilities.v1=["read_files"]')",
       "plugin instantiation failed: unknown import: extism:host/user.ostrawind_plugin_shell_exec"},
      {"huge", "big_memory.wasm", "",
       "plugin instantiation failed: memory minimum of 2000 pages is above the limit of 1024 pages"},
  };
  for (const auto& row : rows) ASSERT_TRUE(install_guest(row.name, row.fixture, row.sections, "cannot load")) << row.name;

  // Approved in the interactive session, which then fails to load them.
  const CliSession* s = start_answering(R"({"kind":"capability_answer","granted":true})", 3);
  ASSERT_TRUE(s);
  json::object listed = plugins(*s);
  EXPECT_TRUE(listed.at("plugins").as_array().empty()) << listed;
  const json::array refused = listed.at("refused").as_array();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json::object want{{"name", row.name}, {"stage", "manager_load"}, {"reason", row.reason}};
    EXPECT_NE(std::find(refused.begin(), refused.end(), json::value(want)), refused.end()) << listed;
  }
  EXPECT_EQ(refused.size(), 3u) << listed;
  stop_daemons();

  // exec reads the approvals and says why each package did not load.
  (void)ostrawind("exec 'hi'");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(last_stderr().find("exec: plugin " + std::string(row.name) + " not loaded (manager_load): " + row.reason + "\n"),
              std::string::npos)
        << last_stderr();
  }
}

TEST_F(PluginGuide, EachRefusalShowsItsReasonOnExecStderrInTheInterfaceAndInThePluginsRoute) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  OW_SKIP_WITHOUT_PEER(run_shell("command -v wat2wasm >/dev/null").status == 0, "wat2wasm");
  ASSERT_TRUE(build_from_guide()) << last_stderr();

  // Not approved: exec never asks.
  CommandResult ran = ostrawind("exec 'hi'");
  EXPECT_NE(last_stderr().find("exec: plugin notes not loaded (approval): no recorded approval for this package\n"),
            std::string::npos)
      << last_stderr();

  // Approved, then changed: the refusal and the question name both digests.
  ASSERT_TRUE(start_approved());
  stop_daemons();
  const std::string manifest = slurp(project() / "notes/ostrawind.plugin.json");
  spit(project() / "notes/ostrawind.plugin.json",
       std::regex_replace(manifest, std::regex("A note lookup"), "A changed note lookup"));
  ASSERT_EQ(run_shell("cd " + quoted(project() / "notes") + " && " OW_BINARY " plugin-dev pack --out notes.ow-plugin && " +
                      "cd .. && " OW_BINARY " plugin-dev install --force notes/notes.ow-plugin")
                .status,
            0);
  ran = ostrawind("exec 'hi'");
  const std::regex changed(
      "exec: plugin notes not loaded \\(approval\\): package changed since it was approved \\(approved digest "
      "[0-9a-f]{12}, now [0-9a-f]{12}\\)");
  EXPECT_TRUE(std::regex_search(last_stderr(), changed)) << last_stderr();
  const CliSession* asked = start_answering(R"({"kind":"capability_answer","granted":false})", 1);
  ASSERT_TRUE(asked);
  const std::string events = slurp_or_empty(work() / "events.jsonl");
  EXPECT_TRUE(std::regex_search(events, std::regex("\"question\": \"The package of notes changed since it was approved "
                                                   "\\(approved digest [0-9a-f]{12}, now [0-9a-f]{12}\\)\\. Approve notes "
                                                   "v0\\.1\\.0 and its requested capabilities\\?\"")))
      << events;
  json::object listed = plugins(*asked);
  ASSERT_EQ(listed.at("refused").as_array().size(), 1u) << listed;
  EXPECT_EQ(json::serialize(listed.at("refused").as_array()[0]),
            R"({"name":"notes","stage":"approval","reason":"plugin capability approval denied"})");
  stop_daemons();

  // A truncated package: refused at discovery, in exec, the route, the interface and /plugins.
  fs::path installed;
  for (const auto& entry : fs::recursive_directory_iterator(config_dir() / "projects"))
    if (entry.path().filename() == "notes.ow-plugin") installed = entry.path();
  ASSERT_FALSE(installed.empty());
  const std::string bytes = slurp(installed);
  spit(installed, bytes.substr(0, bytes.size() / 2));
  ran = ostrawind("exec 'hi'");
  EXPECT_NE(last_stderr().find("exec: plugin notes not loaded (discovery): "), std::string::npos) << last_stderr();
  const CliSession* s = start_answering(R"({"kind":"capability_answer","granted":true})", 1);
  ASSERT_TRUE(s);
  listed = plugins(*s);
  ASSERT_EQ(listed.at("refused").as_array().size(), 1u) << listed;
  const json::object& refusal = listed.at("refused").as_array()[0].as_object();
  EXPECT_EQ(refusal.at("name"), "notes");
  EXPECT_EQ(refusal.at("stage"), "discovery");
  EXPECT_FALSE(refusal.at("reason").as_string().empty());

  const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " attach " + s->id +
                             "; echo exit=$?; exec sleep 600";
  TmuxSession tmux({{"bash", "--norc", "-c", script}, 160, 40});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  // A reload runs the pass again while the interface listens.
  tmux.send_literal("/reload");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("plugin notes not loaded \\(discovery\\): "), 30s)) << tmux.screen();
  tmux.send_literal("/plugins");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for(std::regex("notes \\[refused: discovery\\] "), 30s)) << tmux.screen();
  tmux.send_keys({"Escape"});
  ASSERT_TRUE(tmux.wait_gone("[refused: discovery]", 30s)) << tmux.screen();

  // A global facet written after the start is offered by the /facet picker after a reload: the
  // picker lists the daemon's catalog.
  spit(config_dir() / "facets/reviewing.md",
       "---\nname: reviewing\ndescription: \"Review\"\nostrawind:\n  tools: [grep]\n---\nReview.\n");
  tmux.send_literal("/reload");
  tmux.send_keys({"Enter"});
  ASSERT_TRUE(eventually([&] { return request(*s, "GET", "/daemon-state").body.find("\"reviewing\"") != std::string::npos; }))
      << request(*s, "GET", "/daemon-state").body;
  tmux.send_literal("/facet rev");
  ASSERT_TRUE(tmux.wait_for(std::regex("reviewing"), 30s)) << tmux.screen();
}

}  // namespace
}  // namespace ow::e2e
