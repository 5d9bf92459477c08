// The daemon block: reading with its bounded keys and two goal-driver defaults, the written
// form that leaves defaults out, normalization, the effective checks and the reminder table.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "base/record/yaml_writer.hpp"
#include "config/daemon.hpp"
#include "config/test_support.hpp"

namespace ow::config {
namespace {

// Each row reads YAML and writes the block back (or expects the reader's error).
TEST(DaemonBlock, ReadsAndWritesBack) {
  struct Row {
    std::string yaml;
    std::string written;   // compact JSON; empty when the read fails
    std::string error = {};
  };
  const std::vector<Row> rows = {
      {"{}", "{}"},
      {"spice_level: 2", R"({"spice_level":2})"},
      {"spice_level: 1", "{}"},
      {"spice_level: 3", "", "invalid value: 3, expected one of: 0, 1, 2"},
      {"spice_level: '1'", "", "invalid type: string \"1\", expected u8"},
      {"plugin_hook_queue_capacity: 0", "", "daemon.plugin_hook_queue_capacity must be between 1 and 10000, got 0"},
      {"plugin_hook_queue_capacity: 10000", R"({"plugin_hook_queue_capacity":10000})"},
      {"plugin_hook_queue_capacity: 10001", "", "daemon.plugin_hook_queue_capacity must be between 1 and 10000, got 10001"},
      {"plugin_hook_queue_capacity: null", "", "invalid type: null, expected u64"},
      {"max_tool_turns: 0", R"({"max_tool_turns":0})"},
      {"max_tool_turns: null", "{}"},
      {"follow_symlinks_for_configs: null", "", "invalid type: null, expected a boolean"},
      {"cache_warming: sometimes", "", "unknown variant `sometimes`, expected one of `always`, `when_waiting`, `never`"},
      {"cache_warming: never\nsend_session_header: false", R"({"send_session_header":false,"cache_warming":"never"})"},
      {"web: {}", R"({"web":{"web_fetch_disallow_http":false}})"},
      {"web: {http_proxy: 'http://proxy:8080'}", R"({"web":{"http_proxy":"http://proxy:8080","web_fetch_disallow_http":false}})"},
      {"tls: {}", R"({"tls":{}})"},
      {"logging: {rotation_max_bytes: 1048575}", "", "daemon.logging.rotation_max_bytes must be 0 or at least 1048576"},
      {"logging: {rotation_max_bytes: 0, rotation_keep: 1}", R"({"logging":{"rotation_max_bytes":0,"rotation_keep":1}})"},
      {"logging: {rotation_max_bytes: null}", "{}"},
      {"logging: {rotation_keep: 0}", "", "daemon.logging.rotation_keep must be at least 1"},
      {"retry: {}", "{}"},
      {"retry: {max_retries: 3}", R"({"retry":{"max_retries":3,"base_delay_ms":5000,"max_computed_delay_ms":300000}})"},
      {"retry: {base_delay_ms: 600000}",
       R"({"retry":{"max_retries":20,"base_delay_ms":600000,"max_computed_delay_ms":600000}})"},
      {"retry: {base_delay_ms: 20000000}",
       R"({"retry":{"max_retries":20,"base_delay_ms":20000000,"max_computed_delay_ms":14400000}})"},
      {"retry: 3", "", "invalid type: integer `3`, expected struct RetryConfigRaw"},
      {"lsp: {enabled: false}", R"({"lsp":{"enabled":false}})"},
      {"lsp: {servers: {rust: {disabled: true}}}", R"({"lsp":{"servers":{"rust":{"disabled":true}}}})"},
      {"goal_driver: {agent_goal_auto_accept: true}",
       R"({"goal_driver":{"plan_handoff_activate_goal":false,"agent_goal_auto_accept":true,)"
       R"("max_continuations_per_goal":50,"max_agent_resumes_per_goal":3}})"},
      {"goal_driver: {plan_handoff_activate_goal: true}", "{}"},
      {"file_catalog: {exclude_generated: false}",
       R"({"file_catalog":{"max_files":250000,"max_duration_ms":15000,"exclude_generated":false,"cache_ttl_secs":30}})"},
      {"file_catalog: {cache_ttl_secs: 60}",
       R"({"file_catalog":{"max_files":250000,"max_duration_ms":15000,"cache_ttl_secs":60}})"},
      {"tool_flow: {}", "{}"},
      {"system_reminders: {disabled: []}", "{}"},
      {"discovery: {extra_skills_dirs: [~/skills]}", R"({"discovery":{"extra_skills_dirs":["~/skills"]}})"},
  };
  for (const Row& row : rows) {
    auto read = read_yaml<DaemonConfig>(row.yaml);
    if (!row.error.empty()) {
      ASSERT_FALSE(read) << row.yaml;
      EXPECT_EQ(read.error(), row.error) << row.yaml;
      continue;
    }
    ASSERT_TRUE(read) << row.yaml << ": " << read.error();
    const std::string written = rl::to_json(*read);
    EXPECT_EQ(written, row.written) << row.yaml;
    EXPECT_EQ(rl::from_json<DaemonConfig>(written), *read) << row.yaml;
    EXPECT_EQ(read_yaml<DaemonConfig>(rl::to_yaml(*read)), *read) << rl::to_yaml(*read);
  }
}

TEST(DaemonBlock, GoalDriverDefaultsDependOnPresence) {
  EXPECT_TRUE(read_yaml<DaemonConfig>("{}")->goal_driver.plan_handoff_activate_goal);
  EXPECT_FALSE(read_yaml<DaemonConfig>("goal_driver: {agent_goal_auto_accept: true}")->goal_driver.plan_handoff_activate_goal);
}

TEST(DaemonBlock, Normalization) {
  DaemonConfig d;
  d.compaction_max_retries = 9;
  d.tool_flow.max_timeout_seconds = 0;
  d.disabled_tools = {"web_search", "web_fetch", "web_search"};
  DaemonConfig n = DaemonConfig::normalized(d);
  EXPECT_EQ(n.compaction_max_retries, 5u);
  EXPECT_EQ(n.tool_flow.max_timeout_seconds, 1u);
  EXPECT_EQ(n.disabled_tools, (std::vector<std::string>{"web_fetch", "web_search"}));
  d.compaction_max_retries = 0;
  d.tool_flow.max_timeout_seconds = 100000;
  n = DaemonConfig::normalized(d);
  EXPECT_EQ(n.compaction_max_retries, 0u);
  EXPECT_EQ(n.tool_flow.max_timeout_seconds, 86400u);
  d.compaction_max_retries.reset();
  EXPECT_EQ(DaemonConfig::normalized(d).compaction_max_retries, std::nullopt);
}

TEST(DaemonBlock, EffectiveChecks) {
  struct Row {
    std::string yaml;
    std::vector<std::string> expected;   // "path: message"
  };
  const std::vector<Row> rows = {
      {"{}", {}},
      {"cache_warming_max_refreshes: 0\ncache_warming_max_refreshes_subagent: 0",
       {"daemon.cache_warming_max_refreshes: cache-warming refresh limit must be at least 1",
        "daemon.cache_warming_max_refreshes_subagent: subagent cache-warming refresh limit must be at least 1"}},
      {"provider_stream_idle_timeout_secs: 86401",
       {"daemon.provider_stream_idle_timeout_secs: provider_stream timeout must be <= 86400 seconds"}},
      {"provider_stream_max_lifetime_secs: 86400", {}},
      {"max_http_connections: 0", {"daemon.max_http_connections: max_http_connections must be at least 1"}},
      {"max_http_connections: 2", {}},
      {"empty_stream_failover_threshold: 101", {"daemon.empty_stream_failover_threshold: empty_stream_failover_threshold must be <= 100"}},
      {"retry: {max_computed_delay_ms: 100}", {"daemon.retry.max_computed_delay_ms: max_computed_delay_ms must be >= base_delay_ms"}},
      {"retry: {base_delay_ms: 20000000}", {"daemon.retry.max_computed_delay_ms: max_computed_delay_ms must be >= base_delay_ms"}},
      {"retry: {base_delay_ms: 0, max_retries: 101}",
       {"daemon.retry.base_delay_ms: base_delay_ms must be greater than 0", "daemon.retry.max_retries: max_retries must be <= 100"}},
      {"lsp: {idle_timeout_secs: 0}", {"daemon.lsp.idle_timeout_secs: idle timeout must be greater than zero when set"}},
      {"lsp: {servers: {a: {command: '  '}}}", {"daemon.lsp.servers.a.command: command must not be empty when set"}},
      {"lsp: {servers: {a: {command: ra}, b: {command: ra, args: [x]}}}",
       {"daemon.lsp.servers.b: server \"b\" shares command \"ra\" with \"a\" but has a different launch or routing "
        "configuration; differentiate the command, cwd, or settings (cwd is not configurable yet)"}},
      {"lsp: {servers: {a: {command: ra}, b: {command: ra}}}", {}},
      {"tool_flow: {max_calls: 0, mcp_tools_deny: ['mcp__*', 'a[']}",
       {"daemon.tool_flow.max_calls: max_calls must be at least 1",
        "daemon.tool_flow.mcp_tools_deny[1]: invalid tool name glob: error parsing glob 'a[': unclosed character class; "
        "missing ']'"}},
      {"system_reminders: {disabled: [Context-Pressure, context-pressures, goal-reminder]}",
       {"daemon.system_reminders.disabled[0]: system reminder slug \"Context-Pressure\" is invalid; use lowercase ASCII "
        "letters, digits, and dashes",
        "daemon.system_reminders.disabled[1]: unknown system reminder slug \"context-pressures\""}},
      {"web: {http_proxy: 'socks5://proxy:1080', https_proxy: 'https://proxy:8443'}",
       {"daemon.web.http_proxy: proxy URL must be a valid http:// or https:// URL"}},
      {"web: {https_proxy: 'not a url'}", {"daemon.web.https_proxy: proxy URL must be a valid http:// or https:// URL"}},
  };
  for (const Row& row : rows) {
    auto read = read_yaml<DaemonConfig>(row.yaml);
    ASSERT_TRUE(read) << row.yaml << ": " << read.error();
    std::vector<ConfigDiagnostic> out;
    validate_daemon_config(*read, out);
    std::vector<std::string> got;
    for (const auto& d : out) got.push_back(d.display());
    EXPECT_EQ(got, row.expected) << row.yaml;
  }
}

TEST(SystemReminders, SlugsAndTable) {
  for (std::string_view ok : {"goal-reminder", "a", "a1-b2"}) EXPECT_TRUE(is_valid_system_reminder_slug(ok)) << ok;
  for (std::string_view bad : {"", "-goal", "goal-", "goal--reminder", "Goal-reminder", "goal_reminder", "goal reminder"})
    EXPECT_FALSE(is_valid_system_reminder_slug(bad)) << bad;
  ASSERT_NE(system_reminder_definition("lsp-server-missing"), nullptr);
  EXPECT_EQ(system_reminder_definition("lsp-server-missing")->display_name, "Language server missing");
  EXPECT_EQ(system_reminder_definition("LSP-server-missing"), nullptr);
  EXPECT_EQ(system_reminder_definition("lsp-server-missing "), nullptr);
  SystemRemindersConfig c{{"context-pressure", "context-pressure"}};
  EXPECT_FALSE(c.is_enabled("context-pressure"));
  EXPECT_TRUE(c.is_enabled("goal-reminder"));
}

}  // namespace
}  // namespace ow::config
