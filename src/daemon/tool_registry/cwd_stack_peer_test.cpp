// pushd and popd against the tools whose relative paths they move: real directories, the
// session file access rebuilt for the directory on top of the stack, and real bash.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/test_temp_dir.hpp"
#include "base/timestamp.hpp"
#include "daemon/shell_exec/shell_exec.hpp"
#include "daemon/tools/cwd_stack_tools.hpp"
#include "daemon/tools/file_read.hpp"
#include "daemon/tools/glob.hpp"
#include "daemon/tools/grep.hpp"
#include "daemon/tools/test_project.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::tool_registry {
namespace {

namespace fs = std::filesystem;

struct Session {
  tools::TestProject project;
  base::TempDir sessions;
  std::shared_ptr<rt::Locked<core::DurableSessionState>> state = std::make_shared<rt::Locked<core::DurableSessionState>>();
  allowed_paths::SharedAllowedPaths allowed = allowed_paths::make_shared_allowed_paths(project.root());
  tools::PushdTool pushd{state};
  tools::PopdTool popd{state};
  tools::FileReadTool file_read;
  std::shared_ptr<core::Tool> glob = tools::make_glob_tool();
  std::shared_ptr<core::Tool> grep = tools::make_grep_tool();
  shell_exec::ShellExecTool shell{sessions.path(), core::SessionId::random(), shell_exec::ShellBehavior::from_process_env()};
  rt::Runtime runtime;

  Session() {
    project.write("top.txt", "needle at the top\n");
    project.write("sub/inner.txt", "needle inside\n");
    state->with([&](core::DurableSessionState& s) { s.cwd = core::CwdStack(project.root()); });
  }
  // What the call builder gives a call: the directory on top of the stack, also for file access.
  core::ToolContext context() {
    const fs::path cwd = state->with([](const core::DurableSessionState& s) { return s.cwd.current(); });
    core::ToolContext c(project.root(), {}, nullptr, "s", "a");
    c.working_dir = cwd;
    c.environment.env_vars = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", "/root"}};
    c.tool_use_id = "call";
    c.file_access = std::make_shared<allowed_paths::SessionFileAccess>(
        project.root(), cwd, allowed_paths::NoCallGrants{}, allowed, std::make_shared<allowed_paths::CwdExternalCache>());
    return c;
  }
  std::string call(const core::Tool& tool, std::string_view input) {
    core::ToolOutput out = runtime.block_on(tool.execute(boost::json::parse(input), context()));
    // What the turn runner does with the call's deltas.
    state->with([&](core::DurableSessionState& s) {
      for (const auto& d : out.deltas) {
        if (std::holds_alternative<core::StateDelta::Pushd>(d.v) || std::holds_alternative<core::StateDelta::Popd>(d.v))
          core::apply_delta(s, d, base::now_utc());
      }
    });
    return tools::text_of(out);
  }
};

TEST(CwdStackPeers, RelativePathsFollowThePushedDirectory) {
  Session s;
  const std::string sub = fs::canonical(s.project.root() / "sub").string();
  ASSERT_EQ(s.call(s.pushd, R"({"path":"sub"})"), "Changed directory to sub (stack depth 1)");

  EXPECT_NE(s.call(s.file_read, R"({"path":"inner.txt"})").find("needle inside"), std::string::npos);
  const std::string globbed = s.call(*s.glob, R"({"pattern":"*.txt"})");
  EXPECT_NE(globbed.find("inner.txt"), std::string::npos) << globbed;
  EXPECT_EQ(globbed.find("top.txt"), std::string::npos) << globbed;
  const std::string grepped = s.call(*s.grep, R"({"pattern":"needle"})");
  EXPECT_NE(grepped.find("inner.txt"), std::string::npos) << grepped;
  EXPECT_EQ(grepped.find("top.txt"), std::string::npos) << grepped;
  EXPECT_NE(s.call(s.shell, R"({"command":"pwd"})").find("stdout:\n" + sub + "\n"), std::string::npos);

  ASSERT_EQ(s.call(s.popd, "{}"), "Popped directory (stack depth 0)");
  EXPECT_NE(s.call(s.file_read, R"({"path":"top.txt"})").find("needle at the top"), std::string::npos);
  EXPECT_NE(s.call(*s.glob, R"({"pattern":"*.txt"})").find("top.txt"), std::string::npos);
  EXPECT_NE(s.call(s.shell, R"({"command":"pwd"})").find("stdout:\n" + s.project.root().string() + "\n"),
            std::string::npos);
  EXPECT_EQ(s.call(s.popd, "{}"), "Already at the top level (" + s.project.root().string() + "); nothing to pop.");
}

}  // namespace
}  // namespace ow::daemon::tool_registry
