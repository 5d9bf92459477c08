// POST /interrogative/{id}/respond against the real daemon: a scripted `shell_exec` raises a
// permission question on /events, a python3 stdlib client (answer_interrogative.py) answers
// it, and an approval kept for the project lands in the rule file the next daemon reads, so
// that a restart on the same session runs the command without asking.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "config/loader/permission_files.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

const fs::path kClient = fs::path(OW_SOURCE_DIR) / "tests/e2e/answer_interrogative.py";

bool have_peers() {
  return run_shell("/usr/bin/python3 -c 'import yaml' 2>/dev/null && echo yes").out == "yes\n";
}

// Two prompts that each run the same `touch` once (a command the seed asks about); every other
// turn ends with a text.
const std::string kConfig = scripted_config(
    "        - {matcher: {exact: \"run one\"}, count: 1, response: {tool_use: {calls: [{id: call-1, name: shell_exec, "
    "input: {command: touch made-here}}]}}}\n"
    "        - {matcher: {exact: \"run two\"}, count: 1, response: {tool_use: {calls: [{id: call-2, name: shell_exec, "
    "input: {command: touch made-here}}]}}}\n",
    {}, "{ignore: {text: \"done\"}}");

struct Outcome {
  int prompt_status = 0;
  std::size_t questions = 0;
  std::vector<std::pair<int, std::string>> answers;
  std::string outcome;   // of the turn; empty when none came
  std::string raw;
};

class interrogative_route : public ::testing::Test, public SpawnTree {
 protected:
  interrogative_route() {
    spit(project() / ".ostrawind" / "config.yaml", kConfig);
  }
  ~interrogative_route() override { stop(); }

  void start(bool resume = false) {
    if (!resume) {
      daemon_ = spawn_daemon();
      return;
    }
    daemon_ = resume_daemon(daemon_.id);
  }
  void stop() {
    if (daemon_.pid <= 0) return;
    ::kill(daemon_.pid, SIGTERM);
    const int status = reap(daemon_.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << daemon_log(daemon_.pid);
    daemon_.pid = -1;
  }

  Outcome run_prompt(const std::string& prompt, const std::string& answer) {
    std::string command = "/usr/bin/python3 " + quoted(kClient) + " --port " + std::to_string(daemon_.port) +
                          " --token=" + daemon_.token + " --timeout 60 --prompt '" + prompt + "'";
    if (!answer.empty()) command += " --answer '" + answer + "'";
    Outcome out;
    out.raw = run_shell(command + " 2>&1").out;
    boost::system::error_code ec;
    const boost::json::value summary = boost::json::parse(out.raw, ec);
    if (ec || !summary.is_object()) return out;
    const auto& o = summary.as_object();
    if (o.at("prompt").is_array()) out.prompt_status = static_cast<int>(o.at("prompt").as_array()[0].as_int64());
    out.questions = o.at("questions").as_array().size();
    for (const auto& a : o.at("answers").as_array())
      out.answers.emplace_back(static_cast<int>(a.as_array()[0].as_int64()), std::string(a.as_array()[1].as_string()));
    if (o.at("outcome").is_string()) out.outcome = std::string(o.at("outcome").as_string());
    return out;
  }
  std::string history() const {
    std::error_code ec;
    const fs::path log = session_dir(daemon_.id) / "log.jsonl";
    return fs::exists(log, ec) ? slurp(log) : std::string();
  }
  // The command ran: its result is in the history, it made its file, and nothing was denied.
  void expect_ran(std::string_view call) const {
    const std::string log = history();
    EXPECT_NE(log.find("\"tool_use_id\":\"" + std::string(call) + "\""), std::string::npos) << log;
    EXPECT_NE(log.find("exit_code=0"), std::string::npos) << log;
    EXPECT_EQ(log.find("denied by user"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(project() / "made-here"));
  }

  Daemon daemon_;
};

constexpr std::string_view kKeepForProject =
    R"({"kind":"permission_answer","granted":true,"persistence_target":"project_local"})";

TEST_F(interrogative_route, AProjectApprovalOutlivesTheDaemon) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "python3 with PyYAML");
  start();
  const Outcome first = run_prompt("run one", std::string(kKeepForProject));
  ASSERT_EQ(first.prompt_status, 202) << first.raw << daemon_log(daemon_.pid);
  ASSERT_EQ(first.questions, 1u) << first.raw << daemon_log(daemon_.pid);
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0], (std::pair<int, std::string>{200, ""}));
  EXPECT_EQ(first.outcome, "completed") << first.raw;
  expect_ran("call-1");

  const fs::path file = project() / ".ostrawind" / "permissions.local.yaml";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(run_shell("/usr/bin/python3 -c 'import sys,yaml; d=yaml.safe_load(open(sys.argv[1])); "
                      "print(d[\"allow\"][0][\"tool\"])' " + quoted(file) + " 2>&1").out,
            "shell_exec\n")
      << slurp(file);
  auto loaded = config::load_permissions_from_explicit_files(std::nullopt, project() / ".ostrawind");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->rules.allow.size(), 1u);

  // The same session, a new daemon: the rule comes from the file, and nothing is asked.
  stop();
  start(true);
  const Outcome again = run_prompt("run one", "");
  ASSERT_EQ(again.prompt_status, 202) << again.raw << daemon_log(daemon_.pid);
  EXPECT_EQ(again.questions, 0u) << again.raw;
  EXPECT_EQ(again.outcome, "completed") << again.raw << daemon_log(daemon_.pid);
}

// The loader reads `.yml` too: the approval joins that file, and the next start reads it.
TEST_F(interrogative_route, AnExistingYmlFileReceivesTheRule) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "python3 with PyYAML");
  const fs::path yml = project() / ".ostrawind" / "permissions.local.yml";
  spit(yml, "version: 2\nallow:\n  - tool: lsp\n");
  start();
  const Outcome first = run_prompt("run one", std::string(kKeepForProject));
  ASSERT_EQ(first.questions, 1u) << first.raw << daemon_log(daemon_.pid);
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0].first, 200) << first.answers[0].second;
  EXPECT_FALSE(fs::exists(project() / ".ostrawind" / "permissions.local.yaml"));
  auto loaded = config::load_permissions_from_explicit_files(std::nullopt, project() / ".ostrawind");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->rules.allow.size(), 2u) << slurp(yml);

  stop();
  start(true);
  const Outcome again = run_prompt("run one", "");
  ASSERT_EQ(again.prompt_status, 202) << again.raw << daemon_log(daemon_.pid);
  EXPECT_EQ(again.questions, 0u) << again.raw;
}

TEST_F(interrogative_route, ASessionApprovalWritesNoFileAndIsNotAskedAgain) {
  OW_SKIP_WITHOUT_PEER(have_peers(), "python3 with PyYAML");
  start();
  const Outcome first =
      run_prompt("run one", R"({"kind":"permission_answer","granted":true,"persistence_target":"session"})");
  ASSERT_EQ(first.questions, 1u) << first.raw << daemon_log(daemon_.pid);
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0].first, 200) << first.answers[0].second;
  expect_ran("call-1");
  const Outcome second = run_prompt("run two", "");
  EXPECT_EQ(second.questions, 0u) << second.raw;
  EXPECT_EQ(second.outcome, "completed") << second.raw;
  expect_ran("call-2");
  for (const auto& entry : fs::directory_iterator(project() / ".ostrawind"))
    EXPECT_EQ(entry.path().filename(), "config.yaml");
}

}  // namespace
}  // namespace ow::e2e
