// Sub-agents as background jobs through the real binary: `ostrawind exec` with the scripted
// provider in a temporary git project. The parent starts a sub-agent with `subagent`, waits
// for it with `job_block` and answers only once its report reached the parent's history; the
// sub-agent reads a real file with its own tools and ends with `exit_tool`. The `model`
// matcher tells the two conversations apart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

constexpr std::string_view kMarker = "MARK-5a1c";
constexpr std::string_view kGuidance =
    "\n\nGuidance: if the failure looks transient and this is the first occurrence, retry the subagent once. Do not "
    "keep retrying indefinitely; if it recurs or looks non-transient, surface it as a concern for the operator.";

// The text of every tool result of a log, by call id.
std::map<std::string, std::string> tool_results(const std::string& log) {
  std::map<std::string, std::string> out;
  for (const std::string& line : lines_of(log)) {
    const boost::json::value record = boost::json::parse(line);
    const boost::json::object& object = record.as_object();
    const boost::json::value* message = object.if_contains("message");
    const boost::json::object& m = message ? message->as_object() : object;
    if (m.at("type").as_string() != "tool_result") continue;
    for (const auto& result : m.at("results").as_array()) {
      const auto& content = result.at("content").as_object();
      if (const auto* text = content.if_contains("text"))
        out[std::string(result.at("tool_use_id").as_string())] = std::string(text->as_string());
    }
  }
  return out;
}

// The parent runs on `tiny`, the reviewer on `small`; the reviewer's rules come first so that
// the parent's marker rule never answers the reviewer.
std::string scripted_config(std::string_view rules) {
  return e2e::scripted_config(rules, "  small: {provider: scripted, provider_name: small-1, class: mini, context_window: 100000}\n");
}

std::string reviewer_rules() {
  return "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: r1, name: file_read, "
         "input: {path: notes.txt}}]}}}\n"
         "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: x1, name: exit_tool, "
         "input: {success: true, summary: \"" +
         std::string(kMarker) + "\"}}]}}}\n";
}

std::string parent_call(std::string_view id, std::string_view name, std::string_view input) {
  return "        - {matcher: {model: tiny}, count: 1, response: {tool_use: {calls: [{id: " + std::string(id) +
         ", name: " + std::string(name) + ", input: " + std::string(input) + "}]}}}\n";
}

struct ExecRun {
  int status = -1;
  std::string out, err;
};

class SubagentJobsExec : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-subagent-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(sh("cd " + quoted(project_) + " && git init -q . && git config user.email t@e && git config user.name t"), 0);
    spit(project_ / "AGENTS.md", "Project rules AGMD-77: be brief.\n");
    spit(project_ / "notes.txt", "the note says " + std::string(kMarker) + "\n");
    spit(project_ / ".ostrawind/subagents/reviewer.md",
         "---\nname: reviewer\ndescription: Reviews notes.\nostrawind:\n  tools: [file_read]\n  model: small\n---\n"
         "Review what the task names.\n");
  }
  void TearDown() override {
    if (std::getenv("OW_KEEP_E2E_DIR")) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void config(std::string_view yaml) { spit(project_ / ".ostrawind" / "config.yaml", yaml); }
  ExecRun exec(const std::string& args) {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                            quoted(root_ / "xdg/cache") + " ";
    const std::string command = "cd " + quoted(project_) + " && timeout 90 " + env + OW_BINARY + " exec " + args +
                                " </dev/null >" + quoted(out) + " 2>" + quoted(err);
    ExecRun run;
    run.status = sh(command);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }
  fs::path only_session() const {
    const fs::path sessions = root_ / "xdg/data/ostrawind/sessions-v1";
    std::vector<fs::path> found;
    if (fs::exists(sessions))
      for (const auto& e : fs::directory_iterator(sessions)) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  fs::path root_;
  fs::path project_;
};

TEST_F(SubagentJobsExec, TheParentReceivesTheReportOfASubagentThatReadARealFile) {
  config(scripted_config(
      reviewer_rules() +
      parent_call("s1", "subagent", R"({subagent_type: reviewer, prompt: "Read notes.txt and report its marker.", name: scout})") +
      parent_call("b1", "job_block", R"({job_id: "reviewer:scout", wait_seconds: 30, timeout_seconds: 60})") +
      "        - {matcher: {history_contains: \"" + std::string(kMarker) + "\"}, response: {text: \"parent saw " +
      std::string(kMarker) + "\"}}\n"));
  const ExecRun run = exec(quoted("review the notes"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "parent saw " + std::string(kMarker) + "\n") << run.err;

  const fs::path session = only_session();
  // The sub-agent's own log: the chain reminder, the task, then its read and its exit.
  const std::vector<std::string> own = lines_of(slurp(session / "subagent-reviewer_scout.jsonl"));
  ASSERT_GE(own.size(), 4u) << slurp(session / "subagent-reviewer_scout.jsonl");
  EXPECT_NE(own[0].find("agents-md-chain"), std::string::npos) << own[0];
  EXPECT_NE(own[0].find("AGMD-77"), std::string::npos) << own[0];
  EXPECT_NE(own[1].find("Read notes.txt and report its marker."), std::string::npos) << own[1];
  const std::string rest = slurp(session / "subagent-reviewer_scout.jsonl");
  const auto read = rest.find("\"r1\"");
  const auto exit = rest.find("\"x1\"");
  ASSERT_NE(read, std::string::npos) << rest;
  ASSERT_NE(exit, std::string::npos) << rest;
  EXPECT_LT(read, exit);
  EXPECT_NE(rest.find("the note says"), std::string::npos) << "the read's result is in the sub-agent's log";

  // The parent's log: the admission, then the completion carrying the YAML report.
  const std::string parent = slurp(session / "log.jsonl");
  const auto spawn = parent.find("\"subagent_spawn_v2\"");
  const auto complete = parent.find("\"subagent_complete\"");
  ASSERT_NE(spawn, std::string::npos) << parent;
  ASSERT_NE(complete, std::string::npos) << parent;
  EXPECT_LT(spawn, complete);
  EXPECT_EQ(count_of(parent, "\"subagent_spawn_v2\""), 1u);
  const std::string completion = parent.substr(complete, parent.find('\n', complete) - complete);
  EXPECT_NE(completion.find("success: true"), std::string::npos) << completion;
  EXPECT_NE(completion.find("summary: " + std::string(kMarker)), std::string::npos) << completion;
  EXPECT_NE(completion.find("reviewer:scout"), std::string::npos) << completion;
}

// Input the call itself got wrong comes back as the tool's invalid-input result with the retry
// guidance; nothing is admitted and the parent's turn goes on.
TEST_F(SubagentJobsExec, BadInputAnswersWithItsTextAndTheTurnGoesOn) {
  config(scripted_config(parent_call("u1", "subagent", "{subagent_type: nobody, prompt: go}") +
                         parent_call("c1", "subagent", "{subagent_type: reviewer, prompt: go, count: 65}") +
                         parent_call("n1", "subagent", "{subagent_type: reviewer, prompt: go, name: \"bad name!\"}") +
                         "        - {matcher: {model: tiny}, response: {text: \"went on\"}}\n"));
  const ExecRun run = exec(quoted("start them"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "went on\n") << run.err;
  const std::string log = slurp(only_session() / "log.jsonl");
  const std::map<std::string, std::string> results = tool_results(log);
  struct Row {
    const char* id;
    std::string message;
  };
  const Row rows[] = {
      {"u1", "unknown subagent 'nobody'"},
      {"c1", "count must be an integer in the valid range 1..=64 (received \"65\")"},
      {"n1", "subagent name must be 1\u201364 characters of letters, digits, hyphens, or underscores"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(results.contains(row.id)) << row.id << "\n" << log;
    const std::string& text = results.at(row.id);
    EXPECT_TRUE(text.starts_with("subagent invalid input: " + row.message)) << row.id << ": " << text;
    EXPECT_TRUE(text.ends_with(kGuidance)) << row.id << ": " << text;
  }
  EXPECT_EQ(log.find("\"subagent_spawn_v2\""), std::string::npos) << "nothing was admitted";
}

// A process that is neither gone nor a zombie (nothing may reap orphans in a container).
bool running(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(") ");
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Cancelling a sub-agent cancels its turn: the shell command it is running is stopped with it
// instead of running on, detached, after its job reads cancelled. ("$$" is the configuration's
// escape of "$".)
TEST_F(SubagentJobsExec, CancellingASubagentStopsTheCommandItRuns) {
  spit(project_ / ".ostrawind/subagents/runner.md",
       "---\nname: runner\ndescription: Runs commands.\nostrawind:\n  tools: [shell_exec]\n  model: small\n---\n"
       "Run what the task names.\n");
  spit(project_ / ".ostrawind" / "permissions.yaml",
       "version: 2\nallow: [{tool: shell_exec}, {tool: job_cancel}, {tool: subagent}]\n");
  config(scripted_config(
      "        - {matcher: {model: small}, count: 1, response: {tool_use: {calls: [{id: q1, name: shell_exec, input: "
      "{command: \"echo $$$$ > sub.pid; exec sleep 600\"}}]}}}\n" +
      parent_call("s1", "subagent", R"({subagent_type: runner, prompt: "Run the long command.", name: scout})") +
      parent_call("w1", "shell_exec", R"({command: "for i in $$(seq 300); do [ -s sub.pid ] && break; sleep 0.1; done"})") +
      parent_call("c1", "job_cancel", R"({job_id: "runner:scout"})") +
      parent_call("k1", "shell_exec",
                  R"({command: "sleep 2; s=$$(cut -d' ' -f3 /proc/$$(cat sub.pid)/stat 2>/dev/null); if [ -n \"$$s\" ] && [ \"$$s\" != Z ]; then echo AL''IVE; else echo GO''NE; fi"})") +
      "        - {matcher: {history_contains: \"GONE\"}, response: {text: \"gone\"}}\n"
      "        - {matcher: {history_contains: \"ALIVE\"}, response: {text: \"alive\"}}\n"));
  const ExecRun run = exec(quoted("run and cancel"));
  // Whatever the outcome, no sleep of ours outlives the test.
  const std::string pid_text = slurp(project_ / "sub.pid");
  const pid_t pid = pid_text.empty() ? 0 : static_cast<pid_t>(std::stol(pid_text));
  const bool alive = pid > 0 && running(pid);
  if (alive) ::kill(pid, SIGKILL);
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_GT(pid, 0) << run.err;
  EXPECT_EQ(run.out, "gone\n") << run.err;
  EXPECT_FALSE(alive);
  const std::map<std::string, std::string> results = tool_results(slurp(only_session() / "log.jsonl"));
  ASSERT_TRUE(results.contains("c1"));
  EXPECT_EQ(results.at("c1").find("error"), std::string::npos) << results.at("c1");
}

}  // namespace
}  // namespace ow::e2e
