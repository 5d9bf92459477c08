#include "cli/exec/shell_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/log/log.hpp"
#include "rt/rt.hpp"

namespace ow::cli::exec {
namespace {

TEST(ShellDumpTest, SectionsBetweenTheMarkers) {
  struct Row {
    const char* name;
    std::string dump;
    std::map<std::string, std::string> vars;
    std::string aliases, functions, shopt;
  };
  const Row rows[] = {
      {"all four sections",
       "declare -x HOME=\"/h\"\ndeclare -x EMPTY\ndeclare -ax ARR=([0]=\"a\")\n__ALIAS_BOUNDARY__\n  alias ll='ls -l'\n\n"
       "__FUNC_BOUNDARY__\nf () \n{ \n    echo hi\n}\n__SHOPT_BOUNDARY__\nshopt -u dotglob\n",
       {{"HOME", "/h"}, {"EMPTY", ""}}, "alias ll='ls -l'", "f () \n{ \n    echo hi\n}", "shopt -u dotglob"},
      {"ends at the option marker", "declare -x A=\"1\"\n__ALIAS_BOUNDARY__\n__FUNC_BOUNDARY__\n__SHOPT_BOUNDARY__",
       {{"A", "1"}}, "", "", ""},
      {"no option marker", "declare -x A=\"1\"\n__ALIAS_BOUNDARY__\nalias a=b\n__FUNC_BOUNDARY__\ng () { :; }\n",
       {{"A", "1"}}, "alias a=b", "g () { :; }", ""},
      {"no alias marker", "declare -x A=\"1\"\ndeclare -x BASH_ENV=\"/x\"\n", {{"A", "1"}}, "", "", ""},
  };
  for (const Row& row : rows) {
    const core::SessionShellEnv env = shell_env_from_output_result(ShellCaptureRun{std::nullopt, std::nullopt, row.dump});
    EXPECT_EQ(env.env_vars, row.vars) << row.name;
    EXPECT_EQ(env.aliases, row.aliases) << row.name;
    EXPECT_EQ(env.functions, row.functions) << row.name;
    EXPECT_EQ(env.shopt, row.shopt) << row.name;
  }
}

TEST(ShellDumpTest, AFailedCaptureFallsBackToTheProcessEnvironment) {
  base::log::Capture capture;
  ::setenv("OW_EXEC_CAPTURE_PROBE", "probe", 1);
  const core::SessionShellEnv env =
      shell_env_from_output_result(ShellCaptureRun{std::nullopt, "exit status: 1", "declare -x ONLY=\"x\"\n"});
  EXPECT_EQ(env.env_vars.at("OW_EXEC_CAPTURE_PROBE"), "probe");
  EXPECT_FALSE(env.env_vars.contains("ONLY"));
  EXPECT_EQ(capture.lines_with_message("bash env capture failed; using process environment").size(), 1u);
  ::unsetenv("OW_EXEC_CAPTURE_PROBE");
}

rt::Task<core::SessionShellEnv> capture(std::filesystem::path dir, daemon::shell_process::ShellBehavior behavior) {
  co_return co_await capture_startup_shell_env(std::move(dir), std::move(behavior), std::chrono::seconds(30));
}

TEST(ShellCaptureTest, RealBashWithTheInitScriptAndWithoutExportedFunctions) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ow-exec-shell-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "init.sh") << "export FROM_INIT=yes\nalias gs='git status'\nhelper() { echo hi; }\n";
  ::setenv("BASH_FUNC_leak%%", "() { echo leaked; }", 1);
  base::log::Capture logged;
  daemon::shell_process::ShellBehavior behavior = daemon::shell_process::ShellBehavior::from_process_env();
  behavior.init_script = "init.sh";
  rt::Runtime runtime;
  const core::SessionShellEnv env = runtime.block_on(capture(dir, behavior));
  ::unsetenv("BASH_FUNC_leak%%");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(env.env_vars.at("FROM_INIT"), "yes");
  EXPECT_FALSE(env.env_vars.contains("BASH_ENV"));
  EXPECT_NE(env.aliases.find("alias gs='git status'"), std::string::npos) << env.aliases;
  EXPECT_NE(env.functions.find("helper"), std::string::npos);
  EXPECT_EQ(env.functions.find("leaked"), std::string::npos) << "an inherited exported function is not imported";
  EXPECT_FALSE(env.shopt.empty());
  const auto stripped = logged.lines_with_message("stripped bash exported-function entries from capture subprocess inheritance");
  ASSERT_EQ(stripped.size(), 1u);
  EXPECT_NE(stripped[0].find("BASH_FUNC_leak%%"), std::string::npos) << stripped[0];
}

}  // namespace
}  // namespace ow::cli::exec
