// The tools of an approved plugin against the real binary: listed in the daemon's catalog,
// called by the scripted model in a daemon session and in `exec`, and ended at once by a turn
// cancellation while the guest spins, after which the session goes on.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

TEST_F(PluginToolsSession, TheModelCallsAPluginToolAndACancelEndsASpinningOne) {
  configure(plugin_tool_rule("look it up", "n1", "plugin__notes__lookup", "{q: \"x\"}") +
            plugin_tool_rule("spin now", "s1", "plugin__notes__spin", "{}") +
            plugin_tool_rule("look again", "n2", "plugin__notes__lookup", "{q: \"y\"}"));
  ASSERT_TRUE(install_notes()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);

  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__notes__lookup\"") != std::string::npos;
  })) << request(*s, "GET", "/daemon-state").body;

  prompt(*s, "look it up");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "n1").empty(); })) << session_log(*s);
  const std::string found = tool_result_text(session_log(*s), "n1");
  EXPECT_NE(found.find(R"({\"q\":\"x\"})"), std::string::npos) << found;
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("\"text\":\"Done.\"") != std::string::npos; }));

  prompt(*s, "spin now");
  // Cancelled while the guest runs (it said so on stderr, which the daemon logs): the call ends
  // with the cancellation and the slot goes invalid.
  ASSERT_TRUE(eventually([&] { return logs().find("spin started") != std::string::npos; })) << logs();
  ASSERT_TRUE(eventually([&] { return request(*s, "POST", "/turn/cancel").status / 100 == 2; })) << session_log(*s);
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "s1").empty(); }, std::chrono::seconds(20)))
      << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "s1").find("plugin call cancelled"), std::string::npos)
      << tool_result_text(session_log(*s), "s1");
  // Once the turn has ended, the next call finds the slot invalidated.
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("\"outcome\":\"cancelled\"") != std::string::npos; }));
  prompt(*s, "look again");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "n2").empty(); })) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "n2").find("plugin slot invalidated; reload or clear required"),
            std::string::npos)
      << tool_result_text(session_log(*s), "n2");
}

// A cancelled call invalidates a plugin that also has a pre_tool_use hook: the turn ends
// cancelled, and the session's next turn runs a built-in tool (the hook is skipped) and finds
// the plugin's tool invalidated.
TEST_F(PluginToolsSession, ACancelledPluginCallLeavesTheSessionUsable) {
  spit(config_dir() / "permissions.yaml", "version: 2\nallow: [{tool: plugin__guard__spin}, {tool: shell_exec}]\n");
  configure(plugin_tool_rule("spin now", "s1", "plugin__guard__spin", "{}") +
            plugin_tool_rule("shell now", "m1", "shell_exec", "{command: \"echo shell-ran\"}") +
            plugin_tool_rule("spin again", "s2", "plugin__guard__spin", "{}"));
  ASSERT_TRUE(install_guest("guard", "guarded_spin_guest.wasm",
                            R"(--json 'ostrawind.tools.v1=[{"name":"spin","description":"Never returns",)"
                            R"("input_schema":{"type":"object"}}]')",
                            "Guard"))
      << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/daemon-state").body.find("\"plugin__guard__spin\"") != std::string::npos;
  })) << request(*s, "GET", "/plugins").body;

  prompt(*s, "spin now");
  ASSERT_TRUE(eventually([&] { return logs().find("guarded spin started") != std::string::npos; })) << logs();
  ASSERT_TRUE(eventually([&] { return request(*s, "POST", "/turn/cancel").status / 100 == 2; })) << session_log(*s);
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "s1").empty(); })) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "s1").find("plugin call cancelled"), std::string::npos)
      << tool_result_text(session_log(*s), "s1");
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("\"outcome\":\"cancelled\"") != std::string::npos; }))
      << session_log(*s);

  prompt(*s, "shell now");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "m1").empty(); })) << session_log(*s);
  const std::string ran = tool_result_text(session_log(*s), "m1");
  EXPECT_NE(ran.find("shell-ran"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("blocked by hook"), std::string::npos) << ran;
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("\"text\":\"Done.\"") != std::string::npos; }))
      << session_log(*s);

  ASSERT_TRUE(eventually([&] {
    return request(*s, "GET", "/sync/summary").body.find("\"busy\":false") != std::string::npos;
  }));
  prompt(*s, "spin again");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "s2").empty(); })) << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "s2").find("plugin slot invalidated; reload or clear required"),
            std::string::npos)
      << tool_result_text(session_log(*s), "s2");
}

TEST_F(PluginToolsSession, ExecCallsTheApprovedPluginTool) {
  ASSERT_TRUE(install_notes()) << last_stderr();
  ASSERT_TRUE(start_approved());  // records the approval exec reads
  terminate(sessions_.back());
  sessions_.clear();
  configure(plugin_tool_rule("look it up", "n1", "plugin__notes__lookup", "{q: \"from exec\"}") +
            "        - {matcher: {history_contains: \"from exec\"}, response: {text: \"the note said from exec\"}}\n");
  const CommandResult ran = ostrawind("exec 'look it up'");
  EXPECT_EQ(ran.status, 0) << last_stderr();
  EXPECT_EQ(ran.out, "the note said from exec\n") << last_stderr();
}

}  // namespace
}  // namespace ow::e2e
