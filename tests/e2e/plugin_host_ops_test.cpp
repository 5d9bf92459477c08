// A real daemon with an approved C-guest plugin whose tools forward their input to one host
// function each, driven by the scripted model's tool calls: project files, writes the plugin
// must never reach, shell commands, a request to an HTTP server on 127.0.0.1 and the session's
// state, whose active plan is the one the session's write_plan made.
#include "httpc/fake_server.hpp"
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

class PluginHostOpsSession : public PluginToolsSession {
 protected:
  PluginHostOpsSession() {
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__hostops__file_read}, {tool: plugin__hostops__file_write}, "
         "{tool: plugin__hostops__shell_exec}, {tool: plugin__hostops__network_request}, "
         "{tool: plugin__hostops__session_state}, {tool: shell_exec}]\n");
  }

  bool install_hostops() {
    std::string tools = "[";
    for (const char* name : {"file_read", "file_write", "network_request", "shell_exec", "session_state"}) {
      if (tools.size() > 1) tools += ",";
      tools += std::string(R"({"name":")") + name + R"(","description":"Forwards to the host","input_schema":{"type":"object"}})";
    }
    tools += "]";
    return install_guest(
        "hostops", "host_guest.wasm",
        "--json 'ostrawind.tools.v1=" + tools +
            "' --json 'ostrawind.capabilities.v1=[\"read_files\",\"write_files\",\"network\",\"shell\",\"session_state\"]'",
        "Host operations");
  }
};

std::string call(const std::string& id, const std::string& tool, const std::string& input) {
  return "{id: " + id + ", name: " + tool + ", input: " + input + "}";
}

// The number of finished turns ("Done.") in `log`.
std::size_t turns_done(const std::string& log) {
  std::size_t n = 0;
  for (std::size_t at = log.find("\"text\":\"Done.\""); at != std::string::npos; at = log.find("\"text\":\"Done.\"", at + 1)) ++n;
  return n;
}

TEST_F(PluginHostOpsSession, PluginToolsReachProjectFilesAndTheShellThroughTheHost) {
  spit(project() / "b.txt", "bee text\n");
  fs::create_directories(project() / "a");
  fs::create_directories(project() / ".git/hooks");
  // A failed plugin call stops the rest of its batch, so each refusal ends a batch of its own.
  const std::string calls =
      call("r1", "plugin__hostops__file_read", "{path: \"a/../b.txt\"}") + ", " +
      call("c1", "plugin__hostops__file_write", "{path: \"new/dir/f.txt\", content: \"abc\", create_new: true}") + ", " +
      call("x1", "plugin__hostops__shell_exec", "{command: \"export X=1; echo hi\"}") + ", " +
      call("r2", "plugin__hostops__file_read", "{path: \"../x\"}");
  configure("        - {matcher: {history_contains: \"use the host\"}, count: 1, response: {tool_use: {calls: [" + calls +
            "]}}}\n" +
            plugin_tool_rule("write the config", "w1", "plugin__hostops__file_write",
                             "{path: \".ostrawind/hooks.json\", content: \"{}\"}") +
            plugin_tool_rule("write the hook", "w2", "plugin__hostops__file_write",
                             "{path: \".git/hooks/pre-commit\", content: \"x\"}") +
            plugin_tool_rule("check the shell", "m1", "shell_exec", "{command: \"echo X=${X:-unset}\"}"));
  ASSERT_TRUE(install_hostops()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__hostops__file_read\"") != std::string::npos;
  })) << request(*s, "GET", "/daemon-state").body;

  std::size_t done = 0;
  const auto turn = [&](const std::string& text, std::initializer_list<const char*> ids) {
    prompt(*s, text);
    for (const char* id : ids) {
      ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), id).empty(); })) << id << session_log(*s);
    }
    ++done;
    ASSERT_TRUE(eventually([&] {
      const std::string log = session_log(*s);
      return turns_done(log) >= done;
    })) << session_log(*s);
  };
  turn("use the host", {"r1", "c1", "x1", "r2"});
  turn("write the config", {"w1"});
  turn("write the hook", {"w2"});

  const std::string log = session_log(*s);
  EXPECT_NE(tool_result_text(log, "r1").find("bee text"), std::string::npos) << tool_result_text(log, "r1");
  EXPECT_NE(tool_result_text(log, "r2").find("permission denied"), std::string::npos) << tool_result_text(log, "r2");
  EXPECT_NE(tool_result_text(log, "c1").find("created 3 bytes at new/dir/f.txt"), std::string::npos)
      << tool_result_text(log, "c1");
  EXPECT_EQ(slurp_or_empty(project() / "new/dir/f.txt"), "abc");
  EXPECT_NE(tool_result_text(log, "x1").find(R"(stdout:\nhi)"), std::string::npos) << tool_result_text(log, "x1");
  EXPECT_NE(tool_result_text(log, "w1").find("permission denied"), std::string::npos) << tool_result_text(log, "w1");
  EXPECT_NE(tool_result_text(log, "w2").find("permission denied"), std::string::npos) << tool_result_text(log, "w2");
  EXPECT_FALSE(fs::exists(project() / ".ostrawind/hooks.json"));
  EXPECT_FALSE(fs::exists(project() / ".git/hooks/pre-commit"));

  // The plugin's export never reaches the session's shell environment.
  prompt(*s, "check the shell");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "m1").empty(); })) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "m1").find("X=unset"), std::string::npos)
      << tool_result_text(session_log(*s), "m1");
}

TEST_F(PluginHostOpsSession, PluginToolsReachTheNetworkAndTheSessionsStateAndPlan) {
  httpc::testing::FakeServer server([](const httpc::testing::Recorded& request) {
    const std::string body = "pong for " + request.header("x-asked");
    return httpc::testing::Script{{httpc::testing::Step{
        httpc::testing::head(200, "OK", {"Content-Length: " + std::to_string(body.size()), "X-Peer: fake"}) + body}}};
  });
  configure(plugin_tool_rule("fetch it", "n1", "plugin__hostops__network_request",
                             "{method: GET, url: \"" + server.url("/ping") + "\", headers: {X-Asked: hostops}}") +
            plugin_tool_rule("state before", "s1", "plugin__hostops__session_state", "{domain: all}") +
            plugin_tool_rule("make a plan", "p1", "write_plan", "{content: \"# Plan\\nplan-marker-seven\\n\"}") +
            plugin_tool_rule("plan written", "s2", "plugin__hostops__session_state", "{domain: active_plan}"));
  ASSERT_TRUE(install_hostops()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__hostops__session_state\"") != std::string::npos;
  })) << request(*s, "GET", "/daemon-state").body;

  std::size_t done = 0;
  const auto turn = [&](const std::string& text, const std::string& id) {
    prompt(*s, text);
    EXPECT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), id).empty(); })) << id << session_log(*s);
    ++done;
    EXPECT_TRUE(eventually([&] { return turns_done(session_log(*s)) >= done; })) << session_log(*s);
    return tool_result_text(session_log(*s), id);
  };

  const std::string fetched = turn("fetch it", "n1");
  EXPECT_NE(fetched.find("pong for hostops"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find(R"(\"status\":200)"), std::string::npos) << fetched;
  EXPECT_NE(fetched.find(R"(\"x-peer\":\"fake\")"), std::string::npos) << fetched;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/ping");

  // Before any plan the snapshot has none.
  const std::string before = turn("state before", "s1");
  EXPECT_NE(before.find(R"(\"active_facet\":\"execute\")"), std::string::npos) << before;
  EXPECT_EQ(before.find("active_plan"), std::string::npos) << before;

  // The plan the session's write_plan made is the snapshot's active plan.
  ASSERT_TRUE(eventually([&] { return request(*s, "POST", "/facet", R"({"facet":"plan"})").status / 100 == 2; }))
      << request(*s, "POST", "/facet", R"({"facet":"plan"})").body;
  prompt(*s, "make a plan");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "s2").empty(); })) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "p1").find("plan written"), std::string::npos) << session_log(*s);
  const std::string planned = tool_result_text(session_log(*s), "s2");
  EXPECT_NE(planned.find(R"(\"active_plan\":\"# Plan\\nplan-marker-seven\\n\")"), std::string::npos) << planned;
}

}  // namespace
}  // namespace ow::e2e
