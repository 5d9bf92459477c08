// A plugin tool whose guest spins forever waits out its real 30 s limit; the turn goes on.
#include "plugin_tools_session.hpp"

namespace ow::e2e {
namespace {

TEST_F(PluginToolsSession, ASpinningGuestTimesOutAfterThirtySecondsAndTheTurnGoesOn) {
  configure(plugin_tool_rule("spin now", "s1", "plugin__notes__spin", "{}"));
  ASSERT_TRUE(install_notes()) << last_stderr();
  const CliSession* s = start_approved();
  ASSERT_TRUE(s);
  prompt(*s, "spin now");
  ASSERT_TRUE(eventually([&] { return !tool_result_text(session_log(*s), "s1").empty(); }, std::chrono::seconds(120)))
      << session_log(*s);
  EXPECT_NE(tool_result_text(session_log(*s), "s1").find("plugin call timed out"), std::string::npos)
      << tool_result_text(session_log(*s), "s1");
  EXPECT_TRUE(eventually([&] { return session_log(*s).find("\"text\":\"Done.\"") != std::string::npos; }))
      << session_log(*s);
}

}  // namespace
}  // namespace ow::e2e
