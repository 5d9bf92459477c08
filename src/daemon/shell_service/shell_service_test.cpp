// The tool's checks, each answered before the manager is reached, and the definition's shape;
// the starts that pass them run real bash.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/shell_service/shell_service.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::shell_service {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  base::TempDir tmp;
  core::SessionId session = core::SessionId::random();
  rt::Runtime runtime;
  std::pair<rt::mpsc::Sender<core::DaemonEvent>, rt::mpsc::Receiver<core::DaemonEvent>> events =
      rt::mpsc::channel<core::DaemonEvent>(1024);
  std::shared_ptr<jobs::JobRegistry> registry = jobs::JobRegistry::new_with_max_concurrent_subagents(
      {events.first, nullptr, tmp.path(), session, 660s, std::nullopt, std::nullopt});
  std::shared_ptr<service_manager::ShellServiceManager> manager = service_manager::make_service_manager(
      tmp.path(), session, registry, events.first, shell_process::ShellBehavior{"/bin/bash", {}});
  ShellServiceTool tool{manager};

  std::string run(const std::string& input, core::SessionShellEnv env = {}) {
    core::ToolContext context(tmp.path(), std::move(env), registry, session.as_str(), "a");
    context.working_dir = tmp.path();
    core::ToolOutput out = runtime.block_on(tool.execute(boost::json::parse(input), context));
    return (out.is_error ? "error: " : "") + std::get<std::string>(out.content.value);
  }
};

TEST(ShellServiceTool, InvalidInputStartsNothing) {
  Fixture f;
  const std::string prefix = "error: shell_service invalid input: ";
  const std::string long_match(257, 'm');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"launch"})", "`action` must be one of: start, stop, status, restart"},
      {R"({"action":"status","notification_match":""})",
       "`command`, `cwd`, `env`, `health_check`, `copy_url`, and `notification_match` are only valid for start"},
      {R"({"action":"status","notification_match":null})",
       "`command`, `cwd`, `env`, `health_check`, `copy_url`, and `notification_match` are only valid for start"},
      {R"({"action":"stop"})", "`name` is required"},
      {R"({"action":"restart","name":"w","cwd":"/"})",
       "`cwd`, `env`, `health_check`, `copy_url`, and `notification_match` are only valid for start"},
      {R"({"action":"start","name":"w"})", "`command` is required for start"},
      {R"({"action":"start","name":"w","command":"  "})", "`command` must not be empty"},
      {R"({"action":"start","name":"w","command":"true","env":{"A=B":"x"}})",
       "environment keys must be non-empty and contain no '='; values must contain no NUL"},
      {R"({"action":"start","name":"w","command":"true","copy_url":"ftp://host/x"})",
       "`copy_url` must be an HTTP or HTTPS URL"},
      {R"({"action":"start","name":"w","command":"true","health_check":{"command":" "}})",
       "`health_check.command` must not be empty"},
      {R"({"action":"start","name":"w","command":"true","health_check":{"command":"true","interval_seconds":0}})",
       "`health_check.interval_seconds` must be > 0 and <= 300"},
      {R"({"action":"start","name":"w","command":"true","health_check":{"command":"true","interval_seconds":301}})",
       "`health_check.interval_seconds` must be > 0 and <= 300"},
      {R"({"action":"start","name":"w","command":"true","notification_match":")" + long_match + "\"}",
       "`notification_match` must be at most 256 characters"},
      {R"({"action":"start","name":"w","command":"true","notification_match":"a\rb"})",
       "`notification_match` must not contain line breaks; matching is per output line"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(f.run(input), prefix + message) << input;
  EXPECT_TRUE(f.manager->status(std::nullopt).empty());
  EXPECT_EQ(f.run(R"({"action":"status"})"), "no services");
  EXPECT_EQ(f.run(R"({"action":"status","name":"w"})"), "error: service 'w' not found");
  EXPECT_EQ(f.run(R"({"action":"stop","name":"w","command":"ignored"})"), "error: shell_service error: service not found");
}

TEST(ShellServiceTool, StartDropsStartupFilesFromTheEnvironmentAndStatusListsTheService) {
  Fixture f;
  core::SessionShellEnv env;
  env.env_vars = {{"PATH", "/usr/bin:/bin"}, {"BASH_ENV", "/nonexistent/evil"}, {"KEEP", "session"}};
  const std::string started = f.run(
      R"({"action":"start","name":"envy","command":"env > seen.txt; exec sleep 30",)"
      R"("env":{"ENV":"/x","BASH_FUNC_f%%":"() { :; }","EXTRA":"call"},"health_check":{"command":"true","interval_seconds":300}})",
      env);
  ASSERT_TRUE(started.starts_with("service started\nname: envy\njob_id: shell_service:envy\npid: ")) << started;
  std::string seen;
  for (int i = 0; i < 500 && seen.find("EXTRA=call") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(f.tmp.path() / "seen.txt");
    seen.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(seen.find("KEEP=session"), std::string::npos) << seen;
  EXPECT_NE(seen.find("EXTRA=call"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("BASH_ENV"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("BASH_FUNC_"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("\nENV="), std::string::npos) << seen;
  const std::string status = f.run(R"({"action":"status","name":"envy"})");
  EXPECT_TRUE(status.starts_with("name: envy\njob_id: shell_service:envy\nstate: Running\npid: ")) << status;
  EXPECT_NE(status.find("\nrestarts: 0\nstarted_at: "), std::string::npos) << status;
  EXPECT_TRUE(status.ends_with("+00:00")) << status;
  EXPECT_TRUE(f.run(R"({"action":"stop","name":"envy"})").starts_with("service stopped: envy\nService names are permanent"));
}

TEST(ShellServiceTool, DefinitionOrdersItsPropertiesAndRequiresOnlyTheAction) {
  Fixture f;
  const core::ToolDefinition def = f.runtime.block_on(f.tool.definition());
  EXPECT_EQ(def.name, "shell_service");
  const boost::json::value& schema = def.input_schema;
  std::vector<std::string> keys;
  for (const auto& kv : schema.at("properties").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "name", "command", "cwd", "env", "health_check", "copy_url",
                                            "notification_match"}));
  EXPECT_EQ(schema.at("required"), boost::json::parse(R"(["action"])"));
  EXPECT_TRUE(def.description.starts_with("Manage a named, session-scoped long-running bash process. "));
  EXPECT_FALSE(def.examples.empty());
}

}  // namespace
}  // namespace ow::daemon::shell_service
