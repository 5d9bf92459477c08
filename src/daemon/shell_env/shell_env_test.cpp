#include "daemon/shell_env/shell_env.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "daemon/shell_process/shell_process.hpp"
#include "rt/runtime.hpp"

extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::daemon::shell_env {
namespace {

using namespace std::chrono_literals;

TEST(Script, ExactBytes) {
  EXPECT_EQ(compose_shell_exec_script_for_policy("", "", EnvCapturePolicy::Skip).size(), 65u);
  EXPECT_EQ(compose_shell_exec_script("", "").size(), 149u);
  SessionShellEnv env;
  env.aliases = "alias ll='ls -l'";
  env.shopt = "shopt -s extglob";
  const std::string preamble = compose_shell_preamble_from_env(env);
  EXPECT_EQ(preamble, "alias ll='ls -l'\nshopt -s extglob\n");
  EXPECT_EQ(compose_shell_exec_script(preamble, "ll"),
            "{\nalias ll='ls -l'\nshopt -s extglob\nll\n}\n__ostrawind_shell_status=$?\n"
            "if [ \"$__ostrawind_shell_status\" -eq 0 ]; then\necho __ENV_BOUNDARY__\ndeclare -px\nfi\n"
            "exit \"$__ostrawind_shell_status\"");
  EXPECT_EQ(compose_shell_exec_script_for_policy("", "true", EnvCapturePolicy::Skip),
            "{\ntrue\n}\n__ostrawind_shell_status=$?\nexit \"$__ostrawind_shell_status\"");
}

TEST(Parse, DeclareLines) {
  struct Row {
    const char* text;
    EnvMap expected;
  };
  const Row rows[] = {
      {"declare -x A=\"1\"", {{"A", "1"}}},
      {"declare -x Q=\"say \\\"hi\\\" \\$HOME \\` \\\\ \\n\"", {{"Q", "say \"hi\" $HOME ` \\ \\n"}}},
      {"declare -x T=$'a\\tb\\x41\\u00e9\\'\\E'", {{"T", "a\tb\\x41\\u00e9'\x1b"}}},
      // What bash writes for bytes it does not print raw: octal, form feed, vertical tab.
      {"declare -x O=$'h\\303\\251llo\\f\\v\\0019'", {{"O", "h\xc3\xa9llo\f\v\x01" "9"}}},
      {"declare -x NOVALUE", {{"NOVALUE", ""}}},
      {"declare -ax ARR=([0]=\"a\")\ndeclare -Ax M=([k]=\"v\")", {}},
      {"declare -rx R=\"r\"\n-- D=\"d\"\nplain=p", {{"R", "r"}, {"D", "d"}, {"plain", "p"}}},
      {"declare -x", {}},
      {"declare -x A=\"1\"\ndeclare -x A=\"2\"", {{"A", "2"}}},
      {"declare -x U=$'open", {{"U", "$'open"}}},
      {"declare -x M=\"first\nsecond\"", {{"M", "\"first"}, {"second\"", ""}}},
      {"declare -x E=\"\"\n\n", {{"E", ""}}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_declare_px_output(row.text), row.expected) << row.text;
}

TEST(Parse, RealBashRoundTrip) {
  rt::Runtime runtime;
  shell_process::ScriptDispatch dispatch;
  dispatch.script =
      "export TAB=$'a\\tb' QUOTES='he said \"$x\" `y` \\\\' MULTI=$'one\\ntwo' UNI='héllo' EMPTY=; "
      "declare -a notexported=(1); declare -px";
  auto result = runtime.block_on(shell_process::run_bash(std::move(dispatch), std::nullopt, 10s,
                                                         EnvMap{{"PATH", "/usr/bin:/bin"}}, "/",
                                                         shell_process::resolve_bash_path_from_process_env()));
  ASSERT_TRUE(result);
  const EnvMap parsed = parse_declare_px_output(result->stdout_bytes);
  EXPECT_EQ(parsed.at("TAB"), "a\tb");
  EXPECT_EQ(parsed.at("QUOTES"), "he said \"$x\" `y` \\\\");
  EXPECT_EQ(parsed.at("MULTI"), "one\ntwo");
  EXPECT_EQ(parsed.at("UNI"), "héllo");
  EXPECT_EQ(parsed.at("EMPTY"), "");
  EXPECT_EQ(parsed.at("PATH"), "/usr/bin:/bin");
}

TEST(Split, Cases) {
  const FlowbackEnvCapture skip =
      split_stdout_bytes_and_env_capture_for_policy("out\n__ENV_BOUNDARY__\nA=1", EnvCapturePolicy::Skip);
  EXPECT_EQ(skip.stdout_bytes, "out\n__ENV_BOUNDARY__\nA=1");
  EXPECT_FALSE(skip.boundary_found);
  ASSERT_TRUE(skip.env);
  EXPECT_TRUE(skip.env->empty());

  const FlowbackEnvCapture none = split_stdout_bytes_and_env_capture("out\n__ENV_BOUNDARY__");
  EXPECT_EQ(none.stdout_bytes, "out\n__ENV_BOUNDARY__");
  EXPECT_FALSE(none.boundary_found);
  EXPECT_FALSE(none.env);

  const FlowbackEnvCapture found = split_stdout_bytes_and_env_capture(
      "hi\n__ENV_BOUNDARY__\nlater\n__ENV_BOUNDARY__\ndeclare -x A=\"1\"\ndeclare -x SHLVL=\"1\"\n"
      "declare -x BASH_ENV=\"x\"\n");
  EXPECT_EQ(found.stdout_bytes, "hi\n");
  EXPECT_TRUE(found.boundary_found);
  EXPECT_EQ(found.parsed_count, 5u);
  EXPECT_EQ(found.removed, (std::vector<std::string>{"BASH_ENV", "SHLVL"}));
  EXPECT_EQ(found.env, (EnvMap{{"A", "1"}, {"__ENV_BOUNDARY__", ""}, {"later", ""}}));

  const FlowbackEnvCapture only_startup = split_stdout_bytes_and_env_capture(
      "__ENV_BOUNDARY__\ndeclare -x ENV=\"e\"\ndeclare -x BASH_FUNC_f%%=\"() { :; }\"\ndeclare -x SHLVL=\"2\"\n");
  EXPECT_EQ(only_startup.parsed_count, 3u);
  EXPECT_EQ(only_startup.removed, (std::vector<std::string>{"BASH_FUNC_f%%", "ENV", "SHLVL"}));
  EXPECT_FALSE(only_startup.env);
  EXPECT_EQ(strip_env_section_from_stdout("a__ENV_BOUNDARY__\nb"), "a");
}

// Each run's boundary is its own, and only its last occurrence (the wrapper's, printed after
// everything the command wrote) starts the capture.
TEST(Split, TheRunsOwnBoundaryIsTheLast) {
  const std::string boundary = fresh_env_boundary_line();
  ASSERT_EQ(boundary.size(), 16u + 32u + 1u);
  EXPECT_TRUE(boundary.starts_with("__ENV_BOUNDARY__"));
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 16), 48u);
  EXPECT_NE(fresh_env_boundary_line(), boundary);

  const std::string b(boundary);
  struct Row {
    const char* name;
    std::string output;
    std::string visible;
    std::optional<EnvMap> env;
  };
  const std::vector<Row> rows = {
      {"the fixed text is output", "__ENV_BOUNDARY__\ndeclare -x X=\"1\"\n", "__ENV_BOUNDARY__\ndeclare -x X=\"1\"\n",
       std::nullopt},
      {"a forged copy before the wrapper's", "a\n" + b + "declare -x X=\"1\"\n" + b + "declare -x A=\"2\"\n",
       "a\n" + b + "declare -x X=\"1\"\n", EnvMap{{"A", "2"}}},
      {"after output without a line feed", "tail" + b + "declare -x A=\"2\"\n", "tail", EnvMap{{"A", "2"}}},
      {"the wrapper's boundary alone (the command exited)", "x\n" + b + "declare -x X=\"1\"\n" + b,
       "x\n" + b + "declare -x X=\"1\"\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const FlowbackEnvCapture c =
        split_stdout_bytes_and_env_capture_with_boundary(row.output, EnvCapturePolicy::Capture, boundary);
    EXPECT_EQ(c.stdout_bytes, row.visible);
    EXPECT_EQ(c.env, row.env);
  }
  const std::string script = compose_shell_exec_script_with_boundary("", "true", EnvCapturePolicy::Capture, boundary);
  const std::string echo = "echo " + b.substr(0, b.size() - 1) + "\n";
  EXPECT_EQ(script, "trap '" + echo.substr(0, echo.size() - 1) + "' EXIT\n{\ntrue\n}\n__ostrawind_shell_status=$?\n" +
                        "trap - EXIT\nif [ \"$__ostrawind_shell_status\" -eq 0 ]; then\n" + echo +
                        "declare -px\nfi\nexit \"$__ostrawind_shell_status\"");
  EXPECT_EQ(compose_shell_exec_script_with_boundary("", "true", EnvCapturePolicy::Skip, boundary),
            compose_shell_exec_script_for_policy("", "true", EnvCapturePolicy::Skip));
}

TEST(Flowback, UpdateLogsAndDeltas) {
  base::log::Capture logs;
  FlowbackEnvCapture empty_capture;
  empty_capture.boundary_found = true;
  FlowbackEnvUpdate update = std::move(empty_capture).into_env_update("c1", "shell_exec");
  EXPECT_FALSE(update.env);
  EXPECT_TRUE(std::move(update).deltas().empty());
  EXPECT_EQ(logs.lines_with_message("skipped shell_exec EnvUpdate because environment capture parsed empty").size(), 1u);

  FlowbackEnvCapture with_env;
  with_env.boundary_found = true;
  with_env.removed = {"SHLVL"};
  with_env.env = EnvMap{{"A", "1"}};
  FlowbackEnvUpdate present = std::move(with_env).into_env_update("c2", "shell_exec");
  EXPECT_EQ(logs.lines_with_message("stripped bash startup keys from shell_exec EnvUpdate").size(), 1u);
  const auto deltas = std::move(present).deltas();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0], (core::StateDelta{core::StateDelta::EnvUpdate{EnvMap{{"A", "1"}}}}));
}

TEST(Flowback, DiffWithMassDeletionGuard) {
  struct Row {
    EnvMap env;
    EnvMap incoming;
    EnvMap after;
    EnvFlowbackStats stats;
  };
  const Row rows[] = {
      {{{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "3"}, {"C", "4"}}, {{"A", "1"}, {"B", "3"}, {"C", "4"}}, {2, 0, 0}},
      {{{"A", "1"}, {"B", "2"}}, {{"A", "1"}}, {{"A", "1"}}, {0, 1, 0}},
      {{{"A", "1"}, {"B", "2"}, {"C", "3"}}, {{"A", "1"}, {"D", "4"}},
       {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}, {1, 0, 2}},
      {{}, {{"A", "1"}}, {{"A", "1"}}, {1, 0, 0}},
  };
  for (const Row& row : rows) {
    EnvMap env = row.env;
    EXPECT_EQ(apply_env_flowback(env, row.incoming), row.stats);
    EXPECT_EQ(env, row.after);
  }
  EnvMap session{{"PATH", "/q"}};
  EXPECT_EQ(apply_env_floor(session, EnvMap{{"HOME", "/h"}, {"PATH", "/p"}}), 1u);
  EXPECT_EQ(session, (EnvMap{{"HOME", "/h"}, {"PATH", "/q"}}));
}

TEST(Capture, ProcessEnvironmentWithoutStartupNames) {
  ::setenv("BASH_ENV", "/tmp/hook", 1);
  ::setenv("OW_CAPTURE_PROBE", "yes", 1);
  const SessionShellEnv env = capture_shell_env();
  ::unsetenv("BASH_ENV");
  ::unsetenv("OW_CAPTURE_PROBE");
  EXPECT_EQ(env.env_vars.at("OW_CAPTURE_PROBE"), "yes");
  EXPECT_FALSE(env.env_vars.contains("BASH_ENV"));
}

}  // namespace
}  // namespace ow::daemon::shell_env
