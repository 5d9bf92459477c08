// Bash handlers run for real: exit statuses, the stdin document, the reserved variables, the
// output cap and the time-out that kills the hook's whole process group.
#include "daemon/hooks/bash_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/test_temp_dir.hpp"
#include "daemon/hooks/hook_output.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

BashHookRun run(std::string event, std::string command, std::string stdin_json = "{}", DispatchEnv env = {},
                std::chrono::milliseconds timeout = kHookTimeout) {
  rt::Runtime runtime;
  if (env.bash_path.empty()) env.bash_path = "/bin/bash";
  BashHookRequest request{std::move(event), "h", "subject", std::move(command), std::move(stdin_json), std::move(env), timeout};
  return runtime.block_on(run_bash_hook(std::move(request)));
}

std::string message_of(const BashHookRun& r) { return error_message(r.output).value_or("<no error>"); }

TEST(BashHook, ExitStatusesBecomeOutputs) {
  struct Case {
    std::string event, command, expected;
    std::optional<int> exit_code;
  };
  const std::vector<Case> table = {
      {"session_start", "exit 0", R"({"outcome":"allow"})", 0},
      {"session_start", "printf '  \\n'", R"({"outcome":"allow"})", 0},
      {"pre_tool_use", R"(echo '{"outcome":"deny","reason":"no"}')", R"({"outcome":"deny","reason":"no"})", 0},
      {"pre_tool_use", "echo plain; exit 2", R"({"outcome":"deny","stdout":"plain\n"})", 2},
      {"session_start", "echo T >&2; exit 2",
       R"({"outcome":"error","message":"exit 2 on event without blocking semantics: T\n"})", 2},
      {"stop", "exit 3", R"({"outcome":"error","message":"hook exited with code 3: "})", 3},
      {"stop", "kill -9 $$", R"({"outcome":"error","message":"hook exited with code -1: "})", std::nullopt},
  };
  for (const Case& c : table) {
    const BashHookRun r = run(c.event, c.command);
    EXPECT_EQ(boost::json::serialize(r.output), c.expected) << c.command;
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command;
  }
  EXPECT_EQ(run("stop", "exit 3").stderr_text, std::nullopt) << "an empty standard error is absent";
}

TEST(BashHook, StdinIsTheDocumentWithoutANewlineAndNeverTheCommand) {
  base::TempDir dir;
  const fs::path seen = dir / "seen";
  // The payload holds shell syntax; it must arrive as data.
  const std::string doc = R"({"event":"pre_user_prompt","matcher_subject":"pre_user_prompt","prompt":"$(touch pwned); `id`"})";
  DispatchEnv env;
  env.project_dir = dir.path().string();
  const BashHookRun r = run("pre_user_prompt", "cat > seen", doc, env);
  EXPECT_EQ(r.exit_code, 0);
  std::ifstream in(seen);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, doc);
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(BashHook, ReservedVariablesAreTheDispatchersOwn) {
  ::setenv("OSTRAWIND_MODEL_NAME", "stale", 1);
  ::setenv("OSTRAWIND_SESSION_ID", "stale", 1);
  DispatchEnv env;
  env.project_dir = "/tmp";
  env.agent_cwd = "/tmp/sub";
  env.facet_name = "execute";
  env.env = {{"OSTRAWIND_HOOK_EVENT", "forged"}, {"EXTRA", "1"}};
  env.goal_active = true;
  const BashHookRun r = run("stop", R"(env | grep -E '^(OSTRAWIND_|EXTRA=)' | sort >&2; exit 3)", "{}", env);
  ::unsetenv("OSTRAWIND_MODEL_NAME");
  ::unsetenv("OSTRAWIND_SESSION_ID");
  ASSERT_TRUE(r.stderr_text);
  EXPECT_EQ(*r.stderr_text,
            "EXTRA=1\n"
            "OSTRAWIND_AGENT_CWD=/tmp/sub\n"
            "OSTRAWIND_FACET_NAME=execute\n"
            "OSTRAWIND_GOAL_ACTIVE=true\n"
            "OSTRAWIND_HANDLER_NAME=h\n"
            "OSTRAWIND_HOOK_EVENT=stop\n"
            "OSTRAWIND_HOOK_MATCHER_SUBJECT=subject\n"
            "OSTRAWIND_NON_INTERACTIVE=false\n"
            "OSTRAWIND_PROJECT_DIR=/tmp\n"
            "OSTRAWIND_PROJECT_PATH=/tmp\n");
}

TEST(BashHook, StandardErrorKeepsItsLast4096Bytes) {
  const BashHookRun r = run("stop", "head -c 10000 /dev/zero | tr '\\0' x >&2; printf END >&2; exit 1");
  ASSERT_TRUE(r.stderr_text);
  EXPECT_EQ(r.stderr_text->size(), 4096u);
  EXPECT_TRUE(r.stderr_text->ends_with("END"));
}

TEST(BashHook, RunawayStdoutIsCappedAndTheGroupKilled) {
  const BashHookRun r = run("stop", "head -c 5242880 /dev/zero");
  EXPECT_EQ(message_of(r), "hook stdout exceeds 1048576 bytes");
  EXPECT_EQ(r.exit_code, std::nullopt);
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) != "Z";
}

// A background child holds the pipes open: the wait ends at the time-out, which kills the whole
// group, the background child included.
TEST(BashHook, TimeOutKillsTheWholeGroup) {
  base::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const BashHookRun r =
      run("stop", "sleep 1000 & echo $! > " + pid_file.string() + "; wait", "{}", DispatchEnv{}, 1500ms);
  EXPECT_EQ(message_of(r), "hook timed out after 1s");
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  for (int i = 0; i < 100 && process_alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(child)) << "sleep 1000 survived its hook";
}

// The fixed limit itself: a hook that sleeps 31 s and left a `sleep 1000 &` behind.
TEST(BashHook, AHookSleepingPastThirtySecondsIsKilledWithItsGroup) {
  base::TempDir dir;
  const fs::path pid_file = dir / "pid";
  const BashHookRun r = run("pre_tool_use", "sleep 1000 & echo $! > " + pid_file.string() + "; sleep 31");
  EXPECT_EQ(message_of(r), "hook timed out after 30s");
  std::ifstream in(pid_file);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  for (int i = 0; i < 100 && process_alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(child)) << "sleep 1000 survived its hook";
}

TEST(BashHook, AMissingBashIsTheSystemsError) {
  DispatchEnv env;
  env.bash_path = "/nonexistent/bash";
  const BashHookRun r = run("stop", "true", "{}", env);
  EXPECT_NE(message_of(r).find("No such file"), std::string::npos) << message_of(r);
}

}  // namespace
}  // namespace ow::daemon::hooks
