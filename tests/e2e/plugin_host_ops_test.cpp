// A real daemon with an approved C-guest plugin whose tools forward their input to one host
// function each, driven by the scripted model's tool calls: project files, writes the plugin
// must never reach, and shell commands.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

class PluginHostOpsSession : public PluginToolsSession {
 protected:
  PluginHostOpsSession() {
    spit(config_dir() / "permissions.yaml",
         "version: 2\nallow: [{tool: plugin__hostops__file_read}, {tool: plugin__hostops__file_write}, "
         "{tool: plugin__hostops__shell_exec}, {tool: shell_exec}]\n");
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
      std::size_t n = 0;
      for (std::size_t at = log.find("\"text\":\"Done.\""); at != std::string::npos; at = log.find("\"text\":\"Done.\"", at + 1)) ++n;
      return n >= done;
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

}  // namespace
}  // namespace ow::e2e
