#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "daemon/permissions/permission_monitor/evaluation.hpp"
#include "daemon/permissions/permission_monitor/tool_paths.hpp"
#include "daemon/permissions/shell_requirements.hpp"

namespace ow::daemon::permissions::evaluation_subjects_test {
namespace {

using R = OpaqueShellReason;

const config::MapEnvironment& env() {
  static const config::MapEnvironment e(std::map<std::string, std::string, std::less<>>{{"HOME", "/w/h"}});
  return e;
}

// `{"command":"ls"} DynamicChdirTarget`, `{"path":"a"} -`.
std::vector<std::string> described(const std::vector<MonitorSubject>& subjects) {
  std::vector<std::string> out;
  for (const auto& s : subjects)
    out.push_back(boost::json::serialize(s.value) + " " +
                  (s.opaque_reason ? std::string(debug_name(*s.opaque_reason)) : std::string("-")));
  return out;
}

// What the command parser itself makes of `command`, in order.
std::vector<std::string> parsed(std::string_view command) {
  std::vector<MonitorSubject> subjects;
  for (const auto& s : parse_shell_command_subjects(command))
    subjects.push_back(MonitorSubject{boost::json::value(s.to_evaluator_input()), s.opaque_reason, false});
  return described(subjects);
}

std::string command_subject(std::string_view command, R reason) {
  boost::json::object o;
  o["command"] = command;
  return boost::json::serialize(o) + " " + std::string(debug_name(reason));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> subjects_of(std::string_view tool, std::string_view input_json,
                                     const std::vector<ShellCommandRequirements>* shell = nullptr) {
  const boost::json::value input = boost::json::parse(input_json);
  const MonitorToolCall call{"t1", tool, input, {}};
  return described(monitor_subjects(call, "/w/p", env(), shell));
}

TEST(EvaluationSubjects, ShellCommandsThroughTheirOwnParses) {
  struct Row {
    const char* what;
    const char* tool;
    const char* input;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"no command text", "shell_exec", R"({})", {}},
      {"an unparsable command is its one opaque subject", "shell_exec", R"({"command":"echo 'open"})",
       {command_subject("echo 'open", R::ParseFailed)}},
      {"an analysable command gives its subjects alone", "shell_exec", R"({"command":"ls -la && git status"})",
       parsed("ls -la && git status")},
      {"a dynamic cd target not carried by a parsed subject", "shell_exec", R"({"command":"cd \"$D\" && ls"})",
       concat(parsed("cd \"$D\" && ls"), {command_subject("cd \"$D\" && ls", R::DynamicChdirTarget)})},
      {"shell_monitor takes the shell road", "shell_monitor", R"({"command":"echo 'open"})",
       {command_subject("echo 'open", R::ParseFailed)}},
      {"shell_service takes the shell road", "shell_service", R"({"action":"start","name":"web","command":"ls"})",
       parsed("ls")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(subjects_of(row.tool, row.input), row.expected);
  }
  // The command text is kept as written, not trimmed.
  EXPECT_EQ(subjects_of("shell_exec", R"({"command":"  cd \"$D\"  "})").back(),
            command_subject("  cd \"$D\"  ", R::DynamicChdirTarget));
}

TEST(EvaluationSubjects, RequirementReasonsAddAtMostOneSubjectEach) {
  auto requirements = [](std::string command, std::optional<R> chdir, std::optional<R> redirect) {
    ShellCommandRequirements r;
    r.command = std::move(command);
    r.chdir.stop_reason = chdir;
    r.redirects.stop_reason = redirect;
    return r;
  };
  struct Row {
    const char* what;
    std::vector<ShellCommandRequirements> commands;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"both parses report the same reason: one subject",
       {requirements("ls", R::DynamicChdirTarget, R::DynamicChdirTarget)},
       concat(parsed("ls"), {command_subject("ls", R::DynamicChdirTarget)})},
      {"two different reasons: two subjects, the directory change first",
       {requirements("ls", R::DynamicChdirTarget, R::OutputRedirect)},
       concat(parsed("ls"), {command_subject("ls", R::DynamicChdirTarget), command_subject("ls", R::OutputRedirect)})},
      {"a reason a parsed subject carries adds nothing", {requirements("echo 'open", R::ParseFailed, R::ParseFailed)},
       {command_subject("echo 'open", R::ParseFailed)}},
      {"the presence test looks at the current command only",
       {requirements("echo 'open", R::ParseFailed, R::ParseFailed), requirements("ls", R::ParseFailed, std::nullopt)},
       concat({command_subject("echo 'open", R::ParseFailed)},
              concat(parsed("ls"), {command_subject("ls", R::ParseFailed)}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(subjects_of("shell_exec", R"({})", &row.commands), row.expected);
  }
}

TEST(EvaluationSubjects, PathsGiveTheirRawTextThenTheirExpandedOne) {
  const boost::json::value input = boost::json::parse(R"({})");
  const MonitorToolCall call{"t1", "file_read", input,
                             {EvaluatorPath::with_expanded("~/a", "/w/h/a"), EvaluatorPath::from_raw("b"),
                              EvaluatorPath::with_expanded("c", "c")}};
  EXPECT_EQ(described(monitor_subjects(call, std::nullopt, env())),
            (std::vector<std::string>{R"({"path":"~/a"} -)", R"({"path":"/w/h/a"} -)", R"({"path":"b"} -)",
                                      R"({"path":"c"} -)", R"({"path":"c"} -)"}));
}

}  // namespace
}  // namespace ow::daemon::permissions::evaluation_subjects_test
