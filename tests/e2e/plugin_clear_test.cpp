// A context clear against the real binary, in a fresh HOME with the configuration in the user
// layer: plugins that do not persist across clears start again with empty guest memory, a
// persisting one keeps its count unless its instance was invalidated, the lifecycle trace
// reaches the daemon log in order, and the hook lanes start afresh (a refusing pre_tool_use
// hook still refuses, a post_clear hook answers from its new lane). Through POST /clear and
// through `/clear` typed into the interface in tmux.
#include <regex>

#include "base/test_peers.hpp"
#include "plugin_clear_session.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Counts = std::pair<std::string, std::string>;

TEST_F(PluginClearSession, ClearingGivesFreshInstancesToPluginsThatDoNotPersist) {
  ASSERT_TRUE(install_counters()) << last_stderr();
  const CliSession* s = start_all_approved(2);
  ASSERT_TRUE(s);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(round(*s, n), Counts(std::to_string(n), std::to_string(n)));

  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);
  EXPECT_EQ(round(*s, 4), Counts("1", "4"));
  EXPECT_EQ(clear_trace(), (std::vector<std::string>{"before_clear", "before_clear counter 1", "before_clear keeper 1",
                                                     "scheduler_clear_invoked", "after_clear", "after_clear counter 2",
                                                     "after_clear keeper 1"}))
      << logs();

  // keeper's slot invalidated by a cancelled call: a clear brings it back although it persists.
  prompt(*s, "spin keeper");
  ASSERT_TRUE(eventually([&] { return logs().find("spin started") != std::string::npos; })) << logs();
  ASSERT_TRUE(eventually([&] { return request(*s, "POST", "/turn/cancel").status / 100 == 2; })) << session_log(*s);
  ASSERT_TRUE(eventually([&] { return !result_of(session_log(*s), "s1").empty() && idle(*s); })) << session_log(*s);
  EXPECT_NE(result_of(session_log(*s), "s1").find("plugin call cancelled"), std::string::npos) << session_log(*s);
  EXPECT_EQ(round(*s, 5), Counts("2", "plugin slot invalidated; reload or clear required"));

  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);
  EXPECT_EQ(round(*s, 6), Counts("1", "1"));
  const std::vector<std::string> trace = clear_trace();
  ASSERT_EQ(trace.size(), 14u) << logs();
  EXPECT_EQ(std::vector<std::string>(trace.begin() + 7, trace.end()),
            (std::vector<std::string>{"before_clear", "before_clear counter 2", "before_clear keeper 1",
                                      "scheduler_clear_invoked", "after_clear", "after_clear counter 3",
                                      "after_clear keeper 2"}));
}

TEST_F(PluginClearSession, TheInterfacesClearResetsThePluginsToo) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  ASSERT_TRUE(install_counters()) << last_stderr();
  const CliSession* s = start_all_approved(2);
  ASSERT_TRUE(s);
  const std::string script = "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " attach " + s->id +
                             "; echo exit=$?; exec sleep 600";
  TmuxSession tmux({{"bash", "--norc", "-c", script}, 160, 40});
  ASSERT_TRUE(tmux.wait_for(std::regex("perms: "), 30s)) << tmux.screen();
  auto type = [&](const std::string& text) {
    tmux.send_literal(text);
    tmux.send_keys({"Enter"});
  };
  for (int n = 1; n <= 3; ++n) {
    type("count round " + std::to_string(n));
    EXPECT_EQ(wait_round(*s, n), Counts(std::to_string(n), std::to_string(n)));
  }
  type("/clear");
  ASSERT_TRUE(tmux.wait_for(std::regex("CONTEXT CLEARED BY USER"), 30s)) << tmux.screen();
  ASSERT_TRUE(eventually([&] { return clear_trace().size() == 7; })) << logs();
  type("count round 4");
  EXPECT_EQ(wait_round(*s, 4), Counts("1", "4"));
  EXPECT_EQ(tmux.screen().find("Context clear failed"), std::string::npos) << tmux.screen();
}

// The hook lanes after a clear: each reports itself fresh once, the refusing pre_tool_use hook
// of `guard` still refuses (no lane is left marked as clearing), and `reset`'s post_clear hook
// answers the first clear's count from its new lane.
TEST_F(PluginClearSession, HookLanesStartAfreshAndServeThePostClearHook) {
  configure(plugin_tool_rule("shell please", "m1", "shell_exec", "{command: \"echo hi > shell-ran\"}"),
            "daemon:\n  log_level: debug\n");
  ASSERT_TRUE(install_guest("guard", "hook_guest.wasm", "", "Guard")) << last_stderr();
  ASSERT_TRUE(install_guest("reset", "clear_hook_guest.wasm", "", "Reset")) << last_stderr();
  const CliSession* s = start_all_approved(2);
  ASSERT_TRUE(s);
  // Both lanes are registered once GET /plugins reports their health.
  ASSERT_TRUE(eventually([&] {
    const json::value listed = json::parse(request(*s, "GET", "/plugins").body);
    std::size_t lanes = 0;
    for (const auto& plugin : listed.at("plugins").as_array())
      if (plugin.as_object().contains("health") && !plugin.at("health").is_null()) ++lanes;
    return lanes == 2;
  })) << request(*s, "GET", "/plugins").body;

  // GET /events followed from here on, one event a line.
  const fs::path events = work() / "events.jsonl", ready = work() / "events.ready";
  const CommandResult streaming =
      run_shell("python3 " + quoted(kPluginEvents) + " --port " + std::to_string(s->port) + " --token=" + s->token +
                " --out " + quoted(events) + " --ready " + quoted(ready) +
                " --stop-after 1000 --timeout 180 >/dev/null 2>&1 & echo $!");
  struct StopFollowing {
    pid_t pid;
    ~StopFollowing() { ::kill(pid, SIGTERM); }
  } following{std::stoi(streaming.out)};
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  ASSERT_EQ(request(*s, "POST", "/clear").status, 200);

  // The lane snapshots the clear sent: fresh (no call recorded yet), one per lane.
  auto fresh_lanes = [&] {
    std::map<std::string, std::vector<json::object>> out;
    for (const std::string& line : lines_of(slurp_or_empty(events))) {
      if (line.find("\"plugin_health_changed\"") == std::string::npos) continue;
      const json::object health = json::parse(line).at("health").as_object();
      if (!health.contains("last_call_duration_ms") || health.at("last_call_duration_ms").is_null())
        out[std::string(health.at("plugin_name").as_string())].push_back(health);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return fresh_lanes().size() == 2; })) << slurp_or_empty(events);
  for (const auto& [plugin, snapshots] : fresh_lanes()) {
    SCOPED_TRACE(plugin);
    ASSERT_EQ(snapshots.size(), 1u) << slurp_or_empty(events);
    EXPECT_EQ(snapshots[0].at("state"), "healthy");
    EXPECT_EQ(snapshots[0].at("queue_depth").to_number<std::int64_t>(), 0);
  }
  ASSERT_TRUE(eventually([&] { return session_log(*s).find("cleared 1") != std::string::npos; })) << session_log(*s);

  prompt(*s, "shell please");
  ASSERT_TRUE(eventually([&] { return !result_of(session_log(*s), "m1").empty(); })) << session_log(*s);
  EXPECT_NE(result_of(session_log(*s), "m1").find("no shell here"), std::string::npos) << session_log(*s);
  EXPECT_FALSE(fs::exists(project() / "shell-ran"));
}

}  // namespace
}  // namespace ow::e2e
