// GET /plugins against the real binary in a fresh HOME with the configuration in the user layer:
// the daemon started with `ostrawind new --no-attach`, its capability question answered by a
// python client on /events, the listing read with curl and checked against the schema the
// record layer writes; `/plugins` typed into the terminal interface in tmux.
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "core/wire/plugin_status.hpp"
#include "plugin_tools_session.hpp"
#include "schema_check.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kRules =
    "        - {matcher: {exact: wait}, response: hang}\n"
    "        - {matcher: {exact: \"read it\"}, count: 1, response: {tool_use: {calls: [{id: r1, name: file_read, "
    "input: {path: a.txt}}]}}}\n"
    "        - {matcher: {history_contains: \"read it\"}, response: {text: \"Done.\"}}\n";

class PluginsRoute : public PluginToolsSession {
 protected:
  PluginsRoute() {
    configure(kRules);
    spit(project() / "a.txt", "alpha\n");
  }

  // Installs the C guest `guest` as plugin `name` with `sections`, the quoted `name=value`
  // custom sections that follow add_sections.py's `--json`.
  void install(const std::string& name, const std::string& guest, const std::string& sections) {
    ASSERT_TRUE(install_guest(name, guest + ".wasm", "--json " + sections, "listed")) << last_stderr();
  }

  // GET /plugins, which must answer 200 with a body that validates against the written schema.
  json::object plugins(const CliSession& s) {
    const HttpReply reply = request(s, "GET", "/plugins");
    EXPECT_EQ(reply.status, 200) << reply.body;
    if (have_python_jsonschema()) {
      EXPECT_EQ(written_schema_problems<core::PluginsStatusResponse>(work() / ("schema-" + std::to_string(++checks_)),
                                                                     reply.body),
                "")
          << reply.body;
    }
    boost::system::error_code ec;
    json::value parsed = json::parse(reply.body, ec);
    if (ec || !parsed.is_object()) {
      ADD_FAILURE() << reply.body;
      return {};
    }
    return parsed.as_object();
  }

  // The approval store fingerprint of `dir`, computed apart from the program.
  static std::string fingerprint_of(const fs::path& dir) {
    std::string out = run_shell("python3 -c 'import hashlib,os,sys; print(hashlib.sha256("
                                "b\"ostrawind-plugin-approval-path-v1\\0\" + os.path.realpath(sys.argv[1]).encode()"
                                ").hexdigest())' " +
                                quoted(dir))
                          .out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The whole lines of a follower's output file, each an event object.
  static std::vector<json::object> events_in(const fs::path& file) {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(file))) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      if (!ec && v.is_object() && v.as_object().contains("type")) out.push_back(std::move(v).as_object());
    }
    return out;
  }

  int checks_ = 0;
};

// The approval store moved by the environment names its root; otherwise the field is absent.
TEST_F(PluginsRoute, NoPluginListsNothingAndTheFingerprintFollowsTheApprovalStore) {
  const fs::path store = work() / "approvals";
  fs::create_directories(store);
  const struct {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> fingerprint;
  } rows[] = {
      {"unset", std::nullopt, std::nullopt},
      {"relative", "relative/approvals", std::nullopt},
      {"empty", "", std::nullopt},
      {"directory", store.string(), fingerprint_of(store)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string env = row.env ? "OSTRAWIND_PLUGIN_APPROVALS_DIR=" + quoted(fs::path(*row.env)) : std::string();
    auto s = CliSession::start(project(), sessions(), env);
    ASSERT_TRUE(s) << (s ? "" : s.error());
    sessions_.push_back(*s);
    const json::object body = plugins(*s);
    EXPECT_TRUE(body.at("plugins").as_array().empty()) << body;
    if (row.fingerprint) {
      ASSERT_TRUE(body.contains("approval_path_fingerprint")) << body;
      EXPECT_EQ(body.at("approval_path_fingerprint").as_string(), *row.fingerprint);
    } else {
      EXPECT_EQ(json::serialize(body), R"({"plugins":[]})");
    }
    terminate(*s);
  }
  EXPECT_NE(logs().find("ostrawind_daemon::routes::plugins"), std::string::npos);
}

// Nothing is published while the capability question is open; once it is granted the plugin is
// listed ready with what it declared, and the listing still answers while a turn runs.
TEST_F(PluginsRoute, AnApprovedPluginIsListedReadyAndAnswersDuringATurn) {
  install("notes", "notes_guest",
          "'ostrawind.capabilities.v1=[\"read_files\",\"shell\"]' 'ostrawind.tools.v1=["
          R"({"name":"lookup","description":"Looks a note up","input_schema":{"type":"object"}},)"
          R"({"name":"spin","description":"Never returns","input_schema":{"type":"object"}}]')");
  auto s = CliSession::start(project(), sessions());
  ASSERT_TRUE(s) << (s ? "" : s.error());
  sessions_.push_back(*s);
  const fs::path out = work() / "events.jsonl";
  std::jthread answering([&] {
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                    " --out " + quoted(out) + " --stop-after 1 --timeout 60");
  });
  // The question is open: nothing is published yet.
  ASSERT_TRUE(eventually([&] { return slurp_or_empty(out).find("\"capability\"") != std::string::npos; }))
      << slurp_or_empty(out);
  EXPECT_EQ(json::serialize(plugins(*s)), R"({"plugins":[]})");
  std::string id;
  for (const json::object& event : events_in(out))
    if (event.at("type") == "interrogative" && event.at("interrogative_type") == "capability")
      id = std::string(event.at("interrogative_id").as_string());
  ASSERT_FALSE(id.empty()) << slurp_or_empty(out);
  EXPECT_EQ(request(*s, "POST", "/interrogative/" + id + "/respond", R"({"kind":"capability_answer","granted":true})")
                .status,
            200);
  answering.join();   // the follower ends once the plugin registered
  ASSERT_NE(slurp_or_empty(out).find("\"plugin_registered\""), std::string::npos) << slurp_or_empty(out);

  const json::object body = plugins(*s);
  ASSERT_EQ(body.at("plugins").as_array().size(), 1u) << body;
  const json::object& notes = body.at("plugins").as_array()[0].as_object();
  EXPECT_EQ(notes.at("name"), "notes");
  EXPECT_EQ(notes.at("version"), "1.0.0");
  EXPECT_EQ(notes.at("state"), "ready");
  EXPECT_EQ(notes.at("package_digest").as_string().size(), 64u);
  EXPECT_EQ(json::serialize(notes.at("capabilities")), R"(["read_files","shell"])");
  EXPECT_EQ(json::serialize(notes.at("provenance")), R"({"kind":"unsigned_local"})");
  EXPECT_EQ(json::serialize(notes.at("tool_names")), R"(["plugin__notes__lookup","plugin__notes__spin"])");
  EXPECT_FALSE(body.contains("approval_path_fingerprint"));

  // A turn that never ends holds the slot; the listing does not wait for it.
  prompt(*s, "wait");
  auto busy = [&] {
    const HttpReply summary = request(*s, "GET", "/sync/summary");
    return summary.status == 200 && json::parse(summary.body).at("busy") == true;
  };
  ASSERT_TRUE(eventually(busy));
  EXPECT_EQ(plugins(*s), body);
  EXPECT_TRUE(busy());
  EXPECT_EQ(request(*s, "POST", "/turn/cancel", "{}").status, 202);
}

// A reload that asks for two new packages: the one refused first stays listed as refused after
// the pass that follows the other's approval.
TEST_F(PluginsRoute, APackageRefusedDuringAReloadStaysListedAfterTheNextApproval) {
  auto s = CliSession::start(project(), sessions());
  ASSERT_TRUE(s) << (s ? "" : s.error());
  sessions_.push_back(*s);
  install("alpha", "notes_guest", "'ostrawind.capabilities.v1=[\"read_files\"]'");
  install("beta", "notes_guest", "'ostrawind.capabilities.v1=[\"read_files\"]'");
  const fs::path out = work() / "events.jsonl";
  const fs::path ready = work() / "ready";
  std::jthread answering([&] {
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                    " --out " + quoted(out) + " --ready " + quoted(ready) +
                    R"( --stop-after 2 --timeout 90 --deny-first 1 --answer '{"kind":"capability_answer","granted":true}')");
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_EQ(request(*s, "POST", "/reload", "{}").status, 200);
  answering.join();
  // The questions come one after another, in the pass's order.
  std::vector<std::string> asked;
  for (const json::object& event : events_in(out))
    if (event.at("type") == "interrogative") asked.emplace_back(event.at("extension_context").at("extension_name").as_string());
  ASSERT_EQ(asked.size(), 2u) << slurp_or_empty(out);
  ASSERT_NE(slurp_or_empty(out).find("\"plugin_registered\""), std::string::npos) << slurp_or_empty(out);

  const json::object body = plugins(*s);
  ASSERT_EQ(body.at("plugins").as_array().size(), 1u) << body;
  EXPECT_EQ(body.at("plugins").as_array()[0].at("name").as_string(), asked[1]);
  ASSERT_TRUE(body.contains("refused")) << body;
  EXPECT_EQ(json::serialize(body.at("refused")),
            R"([{"name":")" + asked[0] + R"(","stage":"approval","reason":"plugin capability approval denied"}])");
}

// A hook export that traps leaves its plugin's health where the health event put it.
TEST_F(PluginsRoute, AHookThatTrapsReportsTheHealthOfItsEvent) {
  install("tripwire", "trap_hook_guest", "'ostrawind.capabilities.v1=[\"read_files\"]'");
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  const fs::path events = work() / "health.jsonl";
  std::jthread following([&] {
    (void)run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                    " --out " + quoted(events) + " --ready " + quoted(work() / "ready") +
                    " --timeout 60 --stop-after 1");
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(work() / "ready"); }));
  prompt(*s, "read it");
  // The last health the stream reported once the lane failed.
  auto last_health = [&]() -> std::optional<json::value> {
    std::optional<json::value> last;
    for (const json::object& event : events_in(events))
      if (event.at("type") == "plugin_health_changed") last = event.at("health");
    if (!last || last->at("state") != "unhealthy") return std::nullopt;
    return last;
  };
  ASSERT_TRUE(eventually([&] { return last_health().has_value(); })) << slurp_or_empty(events);
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("Done.") != std::string::npos; })) << session_log(*s);
  const json::object body = plugins(*s);
  ASSERT_EQ(body.at("plugins").as_array().size(), 1u) << body;
  const json::object& tripwire = body.at("plugins").as_array()[0].as_object();
  EXPECT_EQ(tripwire.at("name"), "tripwire");
  ASSERT_TRUE(tripwire.contains("health")) << body;
  EXPECT_EQ(tripwire.at("health"), *last_health()) << body;
  EXPECT_FALSE(tripwire.at("health").at("last_error").as_string().empty());
  (void)request(*s, "POST", "/terminate", "{}");
  following.join();
}

// `/plugins` in the terminal interface lists the published plugin with its status words.
TEST_F(PluginsRoute, ThePluginsCommandShowsThePlugin) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  ASSERT_TRUE(install_notes()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " attach " + s->id +
                             "; echo exit=$?; exec sleep 600";
  TmuxSession tmux({{"bash", "--norc", "-c", script}, 160, 40});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  tmux.send_literal("/plugins");
  tmux.send_keys({"Enter"});
  const std::regex line(R"(notes v1\.0\.0 \[ready\] digest [0-9a-f]{12}… · 2 tool\(s\), 0 skill\(s\))");
  ASSERT_TRUE(tmux.wait_for(line, 30s)) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Plugins"), std::string::npos) << tmux.screen();
  tmux.send_keys({"Escape"});
  EXPECT_TRUE(tmux.wait_gone("[ready] digest", 30s)) << tmux.screen();
}

}  // namespace
}  // namespace ow::e2e
