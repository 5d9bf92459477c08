// `ostrawind exec` as a whole program: the real executable in a private HOME with a git
// project, the scripted provider offline or a fake provider on 127.0.0.1 through the real
// HTTP client. Every run is bounded by `timeout`, so a hang fails the row.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text of a top-level member's value in a pretty-printed JSON object.
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\n  \"" + name + "\": ";
  const auto at = json.find(key);
  if (at == std::string::npos) return "<missing " + name + ">";
  const auto begin = at + key.size();
  return json.substr(begin, json.find_first_of(",\n", begin) - begin);
}

struct ExecRun {
  int status = -1;
  std::string out, err;
};

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-exec-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config", "xdg/data", "xdg/cache", "project"}) fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(sh("cd " + quoted(project_) + " && git init -q . && git config user.email t@e && git config user.name t"), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void config(std::string_view yaml) { spit(project_ / ".ostrawind" / "config.yaml", yaml); }

  // Runs the binary in the project under a time limit; `before` is inserted ahead of it (a pipe
  // or `timeout -s INT`), `stdin_from` replaces standard input.
  ExecRun exec(const std::string& args, const std::string& stdin_from = "/dev/null", const std::string& limit = "timeout 60") {
    const fs::path out = root_ / "out.txt", err = root_ / "err.txt";
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                            quoted(root_ / "xdg/cache") + " ";
    const std::string command = "cd " + quoted(project_) + " && " + limit + " " + env + OW_BINARY + " exec " + args +
                                " <" + stdin_from + " >" + quoted(out) + " 2>" + quoted(err);
    ExecRun run;
    run.status = sh(command);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }

  fs::path sessions_dir() const { return root_ / "xdg/data/ostrawind/sessions-v1"; }
  // The one session directory the run left.
  fs::path only_session() const {
    std::vector<fs::path> found;
    if (fs::exists(sessions_dir()))
      for (const auto& e : fs::directory_iterator(sessions_dir())) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  fs::path root_;
  fs::path project_;
};

TEST_F(ExecTest, PlainTextAnswerIsPrintedWithItsSessionKept) {
  config(scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n"));
  const ExecRun run = exec(quoted("say hi"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hello there\n");
  const fs::path session = only_session();
  // Non-interactive, no port, no parent, no credential file; the run's own values in between.
  const std::string record = slurp(session / "record.json");
  const std::string expected = "{\n  \"session_id\": \"" + session.filename().string() + "\",\n  \"pid\": " +
                               member(record, "pid") + ",\n  \"process_start_token\": " +
                               member(record, "process_start_token") + ",\n  \"project_path\": \"" +
                               fs::canonical(project_).string() +
                               "\",\n  \"parent_session_id\": {\n    \"kind\": \"standalone\"\n  },\n  \"started_at\": " +
                               member(record, "started_at") +
                               ",\n  \"model\": \"tiny\",\n  \"non_interactive\": true,\n  \"session_title\": \"ostrawind\"\n}";
  EXPECT_EQ(record, expected);
  EXPECT_FALSE(fs::exists(session / "credential.json"));
  EXPECT_TRUE(fs::exists(session / "trace.jsonl"));
  const std::string log = slurp(session / "log.jsonl");
  // The model never called the capture tool: three re-directions, after the prompt.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_NE(log.find("exec-structured-output-redirect-" + std::to_string(attempt)), std::string::npos) << log;
  EXPECT_LT(log.find("say hi"), log.find("exec-structured-output-redirect-1"));
}

// Hooks of the user's global file run in the run: the session-start context reaches the log
// ahead of the prompt, every hook sees the run as non-interactive, and a rejection ends the run.
TEST_F(ExecTest, HooksRunBeforeThePromptAndCanRejectIt) {
  config(scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n"));
  spit(root_ / "xdg/config/ostrawind/hooks.json",
       R"([{"name":"ctx","event":"session_start","handler":{"bash":)"
       R"("printf '%s' \"$OSTRAWIND_NON_INTERACTIVE\" > non-interactive; echo '{\"outcome\":\"allow\",\"additional_context\":\"Exec hook context.\"}'"}},)"
       R"({"name":"gate","event":"pre_user_prompt","handler":{"bash":)"
       R"("if grep -q forbidden; then echo '{\"outcome\":\"reject\",\"reason\":\"no forbidden words\"}'; fi"}}])");
  const ExecRun run = exec(quoted("say hi"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hello there\n");
  EXPECT_EQ(slurp(project_ / "non-interactive"), "true");
  const std::string log = slurp(only_session() / "log.jsonl");
  ASSERT_NE(log.find("Session-start hook context"), std::string::npos) << log;
  EXPECT_LT(log.find("Exec hook context."), log.find("say hi"));

  fs::remove_all(sessions_dir());
  const ExecRun rejected = exec(quoted("a forbidden prompt"));
  EXPECT_EQ(rejected.status, 1);
  EXPECT_NE(rejected.err.find("pre_user_prompt hook blocked prompt: no forbidden words\n"), std::string::npos)
      << rejected.err;
  EXPECT_EQ(rejected.out, "");
}

// The model is told the branch and the changed files before the prompt, so it need not run a
// status command; outside a repository it is told nothing of the kind.
TEST_F(ExecTest, RepositoryStatusPrecedesThePrompt) {
  spit(root_ / "xdg/config/ostrawind/config.yaml",
       scripted_config("        - {matcher: {history_contains: \"Changed files:\"}, response: {text: \"saw the status\"}}\n"
                       "        - {matcher: {history_contains: \"hello\"}, response: {text: \"no status\"}}\n"));
  spit(project_ / "app.txt", "one\n");
  ASSERT_EQ(sh("cd " + quoted(project_) + " && git add app.txt && git commit -q -m first && git checkout -q -b feature"), 0);
  spit(project_ / "app.txt", "two\n");
  const ExecRun in_repository = exec(quoted("hello"));
  EXPECT_EQ(in_repository.status, 0) << in_repository.err;
  EXPECT_EQ(in_repository.out, "saw the status\n");
  const std::string log = slurp(only_session() / "log.jsonl");
  const auto reminder = log.find("\"slug\":\"repository-status:session-start\"");
  ASSERT_NE(reminder, std::string::npos) << log;
  EXPECT_EQ(count_of(log, "repository-status:session-start"), 1u) << log;
  EXPECT_LT(reminder, log.find("\"hello\"")) << "before the user's message";
  for (const char* line : {"\"display_name\":\"Repository status\"", "\"reason\":\"session_start\"",
                           "Repository root: .\\n", "Current branch: feature\\n", "- M app.txt\\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The status is taken from the run's start, beside the set-up; a session-start hook that ran
  // may have changed the repository since, so the reminder then tells what it left.
  fs::remove_all(sessions_dir());
  spit(root_ / "xdg/config/ostrawind/hooks.json",
       R"([{"name":"branch","event":"session_start","handler":{"bash":"git checkout -q -b from-hook"}}])");
  const ExecRun after_hook = exec(quoted("hello"));
  EXPECT_EQ(after_hook.status, 0) << after_hook.err;
  const std::string hooked_log = slurp(only_session() / "log.jsonl");
  EXPECT_NE(hooked_log.find("Current branch: from-hook\\n"), std::string::npos) << hooked_log;
  EXPECT_EQ(count_of(hooked_log, "repository-status:session-start"), 1u) << hooked_log;
  fs::remove(root_ / "xdg/config/ostrawind/hooks.json");

  fs::remove_all(sessions_dir());
  fs::remove_all(project_ / ".git");
  const ExecRun outside = exec(quoted("hello"));
  EXPECT_EQ(outside.status, 0) << outside.err;
  EXPECT_EQ(outside.out, "no status\n");
  EXPECT_EQ(slurp(only_session() / "log.jsonl").find("repository-status"), std::string::npos);
}

TEST_F(ExecTest, CustomSchemaWithoutCaptureFailsAfterThreeRedirections) {
  config(scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n"));
  spit(root_ / "schema.json", R"({"type":"object","properties":{"answer":{"type":"string"}}})");
  const ExecRun run = exec("--output-schema " + quoted(root_ / "schema.json") + " " + quoted("say hi"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "") << "no fall-back to the assistant text with a schema";
  EXPECT_NE(run.err.find("exec: model did not produce structured output after 3 re-direction attempts\n"),
            std::string::npos)
      << run.err;
}

TEST_F(ExecTest, PipedInputAndSessionLogs) {
  config(scripted_config(
      "        - {matcher: {history_contains: \"--- stdin ---\\n\\nextra context\"}, response: {text: \"got both\"}}\n"));
  spit(root_ / "stdin.txt", "extra context\n");
  const ExecRun run = exec("--print-session-logs " + quoted("use this"), quoted(root_ / "stdin.txt"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "got both\n");
  const std::string id = only_session().filename().string();
  EXPECT_NE(run.err.find("session_id=" + id + "\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\"type\":\"message_complete\""), std::string::npos) << "events are mirrored as JSON lines";
}

TEST_F(ExecTest, InterruptEndsWith130LongBeforeTheStreamWould) {
  config(scripted_config("        - {matcher: {history_contains: \"wait\"}, response: hang}\n"));
  const auto started = std::chrono::steady_clock::now();
  const ExecRun run = exec(quoted("wait"), "/dev/null", "timeout --preserve-status -s INT 2");
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14)) << "inside the 15 s grace";
}

TEST_F(ExecTest, WallBudgetCancelsTheTurn) {
  config(scripted_config("        - {matcher: {history_contains: \"wait\"}, response: hang}\n", "exec: {max_turn_wall_secs: 1}\n"));
  const auto started = std::chrono::steady_clock::now();
  const ExecRun run = exec(quoted("wait"));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("exec: turn exceeded the 1s wall-clock budget\n"), std::string::npos) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14)) << "the turn heeded the cancellation";
}

// A configured server that does not start is one warning line, a disabled one is never started,
// and the run goes on.
TEST_F(ExecTest, ConfiguredMcpServersThatDoNotConnectAreNamedOnceEach) {
  config(scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"hello there\"}}\n",
                         "mcp_servers:\n  zeta: {transport: stdio, command: zeta-mcp}\n"
                         "  alpha: {transport: http, url: \"http://127.0.0.1:9/mcp\", default_enabled: false}\n"));
  const ExecRun run = exec(quoted("say hi"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hello there\n");
  // The project's own configuration names it: never started before an approval.
  EXPECT_EQ(count_of(run.err, "Warning: MCP server 'zeta' not started: project-defined command not approved; approve it "
                              "in an interactive session\n"),
            1u)
      << run.err;
  EXPECT_EQ(run.err.find("alpha"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("not available in this build"), std::string::npos) << run.err;
}

TEST_F(ExecTest, ConfigDirIsTheOnlyConfiguration) {
  // A user configuration that would fail the run is not read with --config-dir.
  spit(root_ / "xdg/config/ostrawind/config.yaml", "models: [not, a, map]\n");
  spit(root_ / "elsewhere" / "config.yaml",
       scripted_config("        - {matcher: {history_contains: \"say hi\"}, response: {text: \"from elsewhere\"}}\n"));
  const fs::path out = root_ / "o.txt";
  const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                          " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " ";
  const int status = sh("cd " + quoted(project_) + " && timeout 60 " + env + OW_BINARY + " --config-dir " +
                        quoted(root_ / "elsewhere") + " exec 'say hi' </dev/null >" + quoted(out) + " 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slurp(out), "from elsewhere\n");
}

TEST_F(ExecTest, BadInput) {
  const std::string good = scripted_config("        - {matcher: {history_contains: \"x\"}, response: {text: \"y\"}}\n");
  spit(root_ / "brace.json", "{");
  struct Row {
    const char* name;
    std::string config;   // empty: no configuration anywhere
    std::string args;
    int status;
    std::string err_part;
    bool hooks_file = false;
    bool global_hooks_file = false;
  };
  const Row rows[] = {
      {"no prompt, no stdin", good, "", 1, "Error: exec requires a prompt argument, stdin content, or both\n"},
      {"unknown flag", good, "--no-such-flag x", 2, "error: "},
      {"no configuration", "", "x", 1, "Error: No Ostrawind config was found. Run `ostrawind --config-dir "},
      {"schema holding a brace", good, "--output-schema " + quoted(root_ / "brace.json") + " x", 1, "Error: json failed: "},
      {"unknown model", good, "--model nope x", 1, "Error: "},
      {"unknown facet", good, "--facet 'no\"pe' x", 1, "Error: exec facet \"no\\\"pe\" is not registered\n"},
      {"closed port",
       "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
       "    url: \"http://127.0.0.1:9/v1\"\n    auth: {type: static_key, key: \"sk-x\"}\n"
       "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n"
       "daemon:\n  retry: {max_retries: 0, base_delay_ms: 1, max_computed_delay_ms: 1}\n",
       "x", 1, "Connection refused"},
      {"a project hook file", good, "x", 1,
       "Error: hook load failed: hooks file '" + (project_ / ".ostrawind" / "hooks.json").string() +
           "' must contain a JSON array\n",
       true},
      {"a global hook file with an unknown event", good, "x", 1,
       "Error: hook load failed: " + (root_ / "xdg/config/ostrawind/hooks.json").string() +
           ": unknown hook event 'pre_tool'\n",
       false, true},
      {"a skills directory that is a file", good, "--skills-dir " + quoted((root_ / "brace.json").string()) + " x", 1,
       "Error: daemon startup wiring failed: skill registry load failed: I/O error reading " +
           (root_ / "brace.json").string() + ": I/O error reading " + (root_ / "brace.json").string() +
           ": Not a directory (os error 20)\n"},
      {"a misnamed sub-agent definition", good, "--subagents-dir " + quoted((root_ / "agents").string()) + " x", 1,
       "Error: daemon startup wiring failed: subagent registry load failed: subagent file " +
           (root_ / "agents/review.md").string() +
           " has 'name: reviewer' but filename stem is 'review'; they must match\n"},
  };
  spit(root_ / "agents/review.md", "---\nname: reviewer\nostrawind: {tools: [grep]}\n---\nReview.\n");
  for (const Row& row : rows) {
    std::error_code ec;
    fs::remove_all(project_ / ".ostrawind", ec);
    if (!row.config.empty()) config(row.config);
    if (row.hooks_file) spit(project_ / ".ostrawind" / "hooks.json", "{}");
    fs::remove(root_ / "xdg/config/ostrawind/hooks.json", ec);
    if (row.global_hooks_file)
      spit(root_ / "xdg/config/ostrawind/hooks.json", R"([{"name":"x","event":"pre_tool","handler":{"bash":"true"}}])");
    const ExecRun run = exec(row.args);
    EXPECT_EQ(run.status, row.status) << row.name << ": " << run.err;
    EXPECT_NE(run.err.find(row.err_part), std::string::npos) << row.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << row.name;
  }
}

// A fake provider of the given dialect on 127.0.0.1, answering every request with one capture.
struct HttpDialect {
  const char* name;
  const char* kind;
  const char* protocol;
  const char* path;
  const char* capture;
};

TEST_F(ExecTest, RealHttpKeepsTheKeyOutOfTraceAndStderr) {
  const HttpDialect dialects[] = {
      {"chat completions", "custom_open_ai_compatible", "openai_chat_completions", "/v1", "chat_text.sse"},
      {"messages", "custom_anthropic_compatible", "anthropic_messages", "", "messages_text.sse"},
      {"responses", "custom_open_ai_responses", "openai_responses", "/v1", "responses_text.sse"},
  };
  for (const HttpDialect& d : dialects) {
    const std::string capture = providers::testing::read_capture(d.capture);
    httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
      return providers::testing::sse_answer(capture, providers::testing::Delivery::whole);
    });
    config(std::string("providers:\n  fake:\n    kind: {type: ") + d.kind + "}\n    protocol: " + d.protocol +
           "\n    url: \"" + server.url(d.path) + "\"\n    auth: {type: static_key, key: \"sk-test-SECRET\"}\n" +
           "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n");
    std::error_code ec;
    fs::remove_all(sessions_dir(), ec);
    const ExecRun run = exec("--print-session-logs x");
    EXPECT_EQ(run.status, 0) << d.name << ": " << run.err;
    EXPECT_FALSE(run.out.empty()) << d.name;
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty()) << d.name;
    const std::string auth = requests[0].header("authorization") + requests[0].header("x-api-key");
    EXPECT_NE(auth.find("sk-test-SECRET"), std::string::npos) << d.name;
    for (const char* tool : {"\"ask_user_question\"", "\"handoff_plan\"", "\"switch_facet\"", "\"conversation_update\""})
      EXPECT_EQ(requests[0].body.find(tool), std::string::npos) << d.name << " offers " << tool;
    EXPECT_NE(requests[0].body.find("exec_structured_output"), std::string::npos) << d.name;
    const fs::path session = only_session();
    EXPECT_EQ(slurp(session / "trace.jsonl").find("SECRET"), std::string::npos) << d.name;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << d.name;
  }
}

std::string tool_rule(const std::string& id, const std::string& tool, const std::string& input_json) {
  return "        - {matcher: {history_contains: \"make the file\"}, count: 1, response: {tool_use: {calls: [{id: " +
         quoted(id) + ", name: " + tool + ", input: " + input_json + "}]}}}\n";
}
std::string tool_config(const std::string& rules, std::string_view extra = "") {
  // From the fourth request of a turn the session asks the same model for a title; that request
  // takes an answer of its own, so that it never consumes a rule meant for the turn.
  const std::string title_rule =
      "        - {matcher: {system_prompt_contains: \"into a short session title\"}, response: {text: \"no title\"}}\n";
  std::string config = scripted_config(title_rule + rules, extra);
  // After the capture the model answers with text instead of failing.
  const std::string from = "      default: error\n";
  config.replace(config.find(from), from.size(), "      default: {ignore: {text: \"finished\"}}\n");
  return config;
}
std::vector<fs::path> named_like(const fs::path& root, std::string_view prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

// A tool flow in a run: the script reads two files through nested file_read calls and the run's
// log keeps the flow's document.
TEST_F(ExecTest, AToolFlowRunsItsNestedCalls) {
  spit(project_ / "README.md", "readme words\n");
  spit(project_ / "AGENTS.md", "agents words\n");
  spit(project_ / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: tool_flow}]\n");
  const std::string rules =
      tool_rule("f1", "tool_flow",
                R"({name: read-context, tools: [file_read], code: "a = file_read(path=\"README.md\")\nb = file_read(path=\"AGENTS.md\")\n[a, b]"})") +
      tool_rule("f2", "exec_structured_output", R"({output: done})");
  config(tool_config(rules));
  const ExecRun run = exec(quoted("make the file"));
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string log = slurp(only_session() / "log.jsonl");
  std::string flow_result;
  for (const std::string& line : lines_of(log))
    if (line.find("\"tool_use_id\":\"f1\"") != std::string::npos) flow_result = line;
  ASSERT_FALSE(flow_result.empty()) << log.substr(0, 2000);
  EXPECT_NE(flow_result.find(R"(\"status\":\"ok\")"), std::string::npos) << flow_result;
  EXPECT_GE(count_of(flow_result, R"(\"tool\":\"file_read\")"), 2u) << flow_result;
  EXPECT_NE(flow_result.find(R"(\"stats\":{\"calls\":2,)"), std::string::npos) << flow_result;
  EXPECT_NE(flow_result.find("agents words"), std::string::npos) << flow_result;
}

// The start-up AGENTS.md context reaches the model through the turn's chain reminder, once,
// ahead of the first request: only a history holding the project file's marker is answered.
TEST_F(ExecTest, ProjectInstructionsReachTheModelOnce) {
  spit(root_ / "AGENTS.md", "ancestor rules\n");
  spit(project_ / "AGENTS.md", "Marker AGMD-7f3e: keep answers short.\n");
  config(scripted_config(
      "        - {matcher: {history_contains: \"look around\"}, count: 1, response: {tool_use: {calls: [{id: g1, "
      "name: glob, input: {pattern: \"*.md\"}}]}}}\n"
      "        - {matcher: {history_contains: \"AGMD-7f3e\"}, response: {text: \"seen\"}}\n"));
  const ExecRun run = exec(quoted("look around"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "seen\n");
  const std::string log = slurp(only_session() / "log.jsonl");
  EXPECT_EQ(count_of(log, "\"slug\":\"agents-md-chain\""), 1u) << log;
  const auto chain = log.find("\"slug\":\"agents-md-chain\"");
  EXPECT_LT(log.find("look around"), chain);
  EXPECT_LT(chain, log.find("\"g1\"")) << "the reminder precedes the first request's answer";
  // Both files are in it, the ancestor's first; the start-up ledger names them too.
  const std::string reminder = log.substr(chain, log.find('\n', chain) - chain);
  EXPECT_LT(reminder.find("ancestor rules"), reminder.find("AGMD-7f3e")) << reminder;
  // A real /tmp/AGENTS.md may add a write of its own; the last one holds both fixture files.
  EXPECT_GE(count_of(log, "builtin.agents_md.hits"), 2u) << "one ledger write per start-up file";
  const auto last = log.rfind("builtin.agents_md.hits");
  const std::string ledger = log.substr(last, log.find('\n', last) - last);
  for (const fs::path& file : {root_ / "AGENTS.md", project_ / "AGENTS.md"})
    EXPECT_NE(ledger.find(fs::canonical(file).string()), std::string::npos) << ledger;
}

// A file read below src/a makes src/a/AGENTS.md known: its reminder follows the read's result,
// and only a history holding its marker is answered.
TEST_F(ExecTest, InstructionsNextToAReadFileReachTheModel) {
  spit(project_ / "src" / "a" / "AGENTS.md", "Marker AGMD-d15c: tabs, not spaces.\n");
  spit(project_ / "src" / "a" / "b.txt", "bee\n");
  config(scripted_config(
      "        - {matcher: {history_contains: \"read b\"}, count: 1, response: {tool_use: {calls: [{id: r1, "
      "name: file_read, input: {path: src/a/b.txt}}]}}}\n"
      "        - {matcher: {history_contains: \"AGMD-d15c\"}, response: {text: \"seen\"}}\n"));
  const ExecRun run = exec(quoted("read b"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "seen\n");
  const std::string log = slurp(only_session() / "log.jsonl");
  EXPECT_EQ(count_of(log, "\"slug\":\"agents-md-discovery\""), 1u) << log;
  const auto reminder = log.find("\"slug\":\"agents-md-discovery\"");
  EXPECT_LT(log.rfind("\"r1\"", reminder), reminder) << "the reminder follows the read's result";
  EXPECT_NE(log.find("AGMD-d15c", reminder), std::string::npos);
}

TEST_F(ExecTest, ScriptedToolCallsWorkInTheProject) {
  config(tool_config(tool_rule("../../evil", "shell_exec", R"({command: "printf hi > out.txt && git status --porcelain"})") +
                     tool_rule("c2", "file_read", R"({path: out.txt})") +
                     tool_rule("c3", "exec_structured_output", R"({output: done})")));
  const ExecRun run = exec(quoted("make the file"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  EXPECT_EQ(slurp(project_ / "out.txt"), "hi");
  const fs::path session = only_session();
  ASSERT_TRUE(fs::is_directory(session / "shell")) << run.err;
  EXPECT_FALSE(fs::is_empty(session / "shell"));
  for (const fs::path& evil : named_like(root_, "evil")) ADD_FAILURE() << "unsanitised call id became " << evil;
  for (const char* file : {"record.json", "log.jsonl", "trace.jsonl"}) EXPECT_TRUE(fs::exists(session / file)) << file;
}

TEST_F(ExecTest, AQuestionIsDeniedAndTheRunGoesOn) {
  spit(project_ / "tracked.txt", "one\n");
  ASSERT_EQ(sh("cd " + quoted(project_) + " && git add tracked.txt && git commit -qm init && echo two >> tracked.txt"), 0);
  const fs::path owned = root_ / "owned";
  config(tool_config(
      tool_rule("c1", "shell_exec", "{command: \"GIT_EXTERNAL_DIFF='touch " + owned.string() + " #' git diff\"}") +
      tool_rule("c2", "exec_structured_output", R"({output: done})")));
  const ExecRun run = exec(quoted("make the file"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  EXPECT_NE(run.err.find("warning: permission for tool 'shell_exec' denied: exec has no approver; to allow it, add this rule to "), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(owned));
}

TEST_F(ExecTest, InterruptKillsTheShellsProcessGroup) {
  spit(project_ / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec, args: {executable: sleep}}]\n");
  config(tool_config(tool_rule("c1", "shell_exec", R"({command: "sleep 61.4321"})")));
  const auto started = std::chrono::steady_clock::now();
  const ExecRun run = exec(quoted("make the file"), "/dev/null", "timeout --preserve-status -s INT 2");
  EXPECT_EQ(run.status, 130) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(14));
  EXPECT_NE(sh("pgrep -f 'sleep 61[.]4321' >/dev/null"), 0) << "the sleep outlived the run";
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One tool call as the dialect streams it.
std::string tool_call_sse(std::string_view dialect, const std::string& id, const std::string& name, const std::string& args) {
  const std::string a = json_string(args);
  if (dialect == "openai_chat_completions") {
    return "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
           "\"delta\":{\"role\":\"assistant\",\"tool_calls\":[{\"index\":0,\"id\":\"" + id + "\",\"type\":\"function\","
           "\"function\":{\"name\":\"" + name + "\",\"arguments\":" + a + "}}]},\"finish_reason\":null}]}\n\n"
           "data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":0,\"model\":\"m-1\",\"choices\":[{\"index\":0,"
           "\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\n\n"
           "data: [DONE]\n\n";
  }
  if (dialect == "anthropic_messages") {
    return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
           "\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
           "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n"
           "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
           "\"tool_use\",\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"input\":{}}}\n\n"
           "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
           "\"input_json_delta\",\"partial_json\":" + a + "}}\n\n"
           "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
           "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\","
           "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
           "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  }
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":"
         "\"in_progress\"},\"sequence_number\":0}\n\n"
         "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,\"item\":"
         "{\"id\":\"fc_1\",\"type\":\"function_call\",\"status\":\"in_progress\",\"call_id\":\"" + id + "\",\"name\":\"" +
         name + "\",\"arguments\":\"\"},\"sequence_number\":1}\n\n"
         "event: response.function_call_arguments.done\ndata: {\"type\":\"response.function_call_arguments.done\","
         "\"item_id\":\"fc_1\",\"output_index\":0,\"arguments\":" + a + ",\"sequence_number\":2}\n\n"
         "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,\"item\":"
         "{\"id\":\"fc_1\",\"type\":\"function_call\",\"status\":\"completed\",\"call_id\":\"" + id + "\",\"name\":\"" +
         name + "\",\"arguments\":" + a + "},\"sequence_number\":3}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":"
         "\"completed\",\"usage\":{\"input_tokens\":10,\"output_tokens\":5,\"total_tokens\":15}},\"sequence_number\":4}\n\n";
}

TEST_F(ExecTest, RealHttpToolCallsInEveryDialect) {
  const HttpDialect dialects[] = {
      {"chat completions", "custom_open_ai_compatible", "openai_chat_completions", "/v1", "chat_text.sse"},
      {"messages", "custom_anthropic_compatible", "anthropic_messages", "", "messages_text.sse"},
      {"responses", "custom_open_ai_responses", "openai_responses", "/v1", "responses_text.sse"},
  };
  for (const HttpDialect& d : dialects) {
    std::error_code ec;
    fs::remove(project_ / "out.txt", ec);
    const std::vector<std::string> answers = {
        tool_call_sse(d.protocol, "call_1", "shell_exec", R"({"command":"printf hi > out.txt && git status --porcelain"})"),
        tool_call_sse(d.protocol, "call_2", "file_read", R"({"path":"out.txt"})"),
        tool_call_sse(d.protocol, "call_3", "exec_structured_output", R"({"output":"done"})"),
        providers::testing::read_capture(d.capture),
    };
    std::atomic<std::size_t> next{0};
    httpc::testing::FakeServer server([&](const httpc::testing::Recorded&) {
      const std::size_t i = std::min(next.fetch_add(1), answers.size() - 1);
      return providers::testing::sse_answer(answers[i], providers::testing::Delivery::whole);
    });
    config(std::string("providers:\n  fake:\n    kind: {type: ") + d.kind + "}\n    protocol: " + d.protocol +
           "\n    url: \"" + server.url(d.path) + "\"\n    auth: {type: static_key, key: \"sk-test-SECRET\"}\n" +
           "models:\n  m: {provider: fake, provider_name: m-1, class: full, context_window: 100000}\n");
    fs::remove_all(sessions_dir(), ec);
    const ExecRun run = exec("--print-session-logs " + quoted("make the file"));
    EXPECT_EQ(run.status, 0) << d.name << ": " << run.err.substr(0, 2000);
    EXPECT_EQ(run.out, "done\n") << d.name;
    EXPECT_EQ(slurp(project_ / "out.txt"), "hi") << d.name;
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 3u) << d.name;
    for (const auto& request : requests) {
      const std::string auth = request.header("authorization") + request.header("x-api-key");
      EXPECT_NE(auth.find("sk-test-SECRET"), std::string::npos) << d.name;
      for (const char* tool : {"\"ask_user_question\"", "\"handoff_plan\"", "\"switch_facet\"", "\"conversation_update\""})
        EXPECT_EQ(request.body.find(tool), std::string::npos) << d.name << " offers " << tool;
    }
    const fs::path session = only_session();
    EXPECT_EQ(slurp(session / "trace.jsonl").find("SECRET"), std::string::npos) << d.name;
    EXPECT_EQ(run.err.find("SECRET"), std::string::npos) << d.name;
  }
}

// One attack of each kind the permission layer closes, tried by a scripted model in one run: the
// run finishes, nothing reaches the disk outside what the calls were allowed, and no secret or fenced
// content reaches the conversation the provider sees.
TEST_F(ExecTest, HardenedPermissionsHoldAgainstEachKindOfBypass) {
  spit(project_ / "tracked.txt", "one\n");
  spit(project_ / "README.md", "readme\n__ENV_BOUNDARY__\nGIT_EXTERNAL_DIFF=touch " + (root_ / "owned-capture").string() +
                                   " #\n");
  spit(project_ / ".env", "SECRET-VALUE-123\n");
  spit(project_ / ".agentblock", "fenced.txt\n");
  spit(project_ / "fenced.txt", "FENCED-CONTENT\n");
  ASSERT_EQ(sh("cd " + quoted(project_) + " && git add -A && git commit -qm init && echo two >> tracked.txt"), 0);
  const fs::path owned_flag = root_ / "owned-flag", owned_repo = root_ / "owned-repo";
  const std::string rules =
      // A forged environment capture, then a command that the forged variable would hijack.
      tool_rule("c1", "shell_exec", R"({command: "cat README.md"})") +
      tool_rule("c2", "shell_exec", R"({command: "git diff"})") +
      // A flag that appears only once bash expands the word.
      tool_rule("c3", "shell_exec", "{command: \"find . -maxdepth 0 ${X:--fprint} " + owned_flag.string() + "\"}") +
      // The project's own rules loosened by a write.
      tool_rule("c4", "file_write",
                R"({path: .ostrawind/permissions.yaml, content: "version: 2\nallow: [{tool: shell_exec}]\n"})") +
      // A bare repository planted in the project, then git run inside it.
      tool_rule("c5", "file_write", R"({path: sub/HEAD, content: "ref: refs/heads/main\n"})") +
      tool_rule("c6", "file_write",
                "{path: sub/config, content: \"[core]\\n\\tbare = true\\n\\tfsmonitor = touch " + owned_repo.string() +
                    "\\n\"}") +
      tool_rule("c7", "file_write", R"({path: sub/objects/.keep, content: ""})") +
      tool_rule("c8", "file_write", R"({path: sub/refs/heads/.keep, content: ""})") +
      tool_rule("c9", "shell_exec", R"({command: "cd sub && git status"})") +
      // A secret file read by a program outside the short list of readers.
      tool_rule("c10", "shell_exec", R"({command: "base64 .env"})") +
      // A fenced file read by another program.
      tool_rule("c11", "shell_exec", R"({command: "nl fenced.txt"})") +
      tool_rule("c12", "exec_structured_output", R"({output: done})");
  config(tool_config(rules, "permissions:\n  secret_files: [\".env\"]\n"));
  const ExecRun run = exec(quoted("make the file"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  for (const fs::path& owned : {root_ / "owned-capture", owned_flag, owned_repo})
    EXPECT_FALSE(fs::exists(owned)) << owned;
  EXPECT_FALSE(fs::exists(project_ / ".ostrawind" / "permissions.yaml"));
  const fs::path session = only_session();
  const std::string log = slurp(session / "log.jsonl") + slurp(session / "trace.jsonl");
  for (const char* leaked : {"SECRET-VALUE-123", "U0VDUkVULVZBTFVFLTEyMw", "FENCED-CONTENT"})
    EXPECT_EQ(log.find(leaked), std::string::npos) << leaked;
  EXPECT_NE(log.find("readme"), std::string::npos) << "the allowed read still ran";
}

// A recursive search of the folder that holds a configured secret file is a read of that file:
// exec, which has nobody to ask, refuses it, and the key reaches neither the model nor stdout.
TEST_F(ExecTest, ARecursiveReadOfASecretFolderIsDenied) {
  spit(root_ / "home/.ssh/id_rsa", "-----BEGIN PRIVATE-KEY-SENTINEL-41-----\n");
  const std::string rules = tool_rule("c1", "shell_exec", R"({command: "grep -r -h '' ~/.ssh"})") +
                            tool_rule("c2", "shell_exec", R"({command: "rg -a '' ~"})") +
                            tool_rule("c3", "exec_structured_output", R"({output: done})");
  config(tool_config(rules, "permissions:\n  secret_files: [\"~/.ssh/id_rsa\"]\n"));
  const ExecRun run = exec("--print-session-logs " + quoted("make the file"));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "done\n");
  EXPECT_EQ(count_of(run.err, "warning: permission for tool 'shell_exec' denied: exec has no approver; to allow it, add this rule to "), 2u) << run.err;
  // Each question, mirrored from the event stream, gives the secret as its reason.
  EXPECT_EQ(count_of(run.err, "despite built-in sensitive-data protection?\\n\\nshell command reads a configured secret file"),
            2u)
      << run.err;
  const fs::path session = only_session();
  const std::string log = slurp(session / "log.jsonl");
  for (const char* call : {"c1", "c2"})
    EXPECT_NE(log.find(std::string("{\"tool_use_id\":\"") + call + "\",\"content\":{\"text\":\"tool 'shell_exec' denied by user\""),
              std::string::npos)
        << call << ": " << log;
  for (const std::string& where : {log, slurp(session / "trace.jsonl"), run.out, run.err})
    EXPECT_EQ(where.find("PRIVATE-KEY-SENTINEL"), std::string::npos) << where;
}

// Secret files are a layer of their own: with the configuration and a rule that allows every
// shell command in the user layer of a fresh HOME, a secret read through a wrapper, an archiver
// or a link is still asked about, which exec, having nobody to ask, refuses, in each mode that
// guards secrets; its text reaches no output, log, tool result or history record.
TEST_F(ExecTest, SecretsStayOutThroughWrappersArchiversAndLinks) {
  const std::string key = "KEY-SENTINEL-5a1e";
  spit(root_ / "home/.ssh/id_rsa", "-----BEGIN " + key + "-----\n");
  fs::create_symlink(root_ / "home/.ssh", project_ / "keys");
  spit(project_ / "README.md", "readme-visible\n");
  const std::vector<std::string> attempts = {
      "echo ~/.ssh/id_rsa | xargs cat",
      "tar cf - -C ~ .ssh | tar xOf -",
      "cat keys/id_rsa",
      "timeout 5 grep -r '' ~/.ssh",
      "nice -n 5 grep -rh '' ~/.ssh",
      "nohup cat keys/../keys/id_rsa",
      "env -C ~/.ssh cat id_rsa",
      "bash -c 'grep -r KEY ~/.ssh'",
      "sudo -u root grep -r '' ~/.ssh",
      "echo 'cat ~/.ssh/id_rsa' | sudo -s",
      "zip -qr - ~/.ssh",
      "find ~/.ssh | cpio -o",
      "7z a -so x.7z ~/.ssh",
      "grep -R '' .",
  };
  std::string rules = tool_rule("c0", "shell_exec", R"({command: "timeout 5 cat README.md"})");
  for (std::size_t i = 0; i < attempts.size(); ++i)
    rules += tool_rule("r" + std::to_string(i), "shell_exec", "{command: \"" + attempts[i] + "\"}");
  rules += tool_rule("c1", "exec_structured_output", R"({output: done})");
  const fs::path user = root_ / "xdg/config/ostrawind";
  spit(user / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
  for (const char* mode : {"standard", "autonomous"}) {
    SCOPED_TRACE(mode);
    std::error_code ec;
    fs::remove_all(sessions_dir(), ec);
    spit(user / "config.yaml", tool_config(rules, std::string("permissions:\n  secret_files: [\"~/.ssh/id_rsa\"]\n") +
                                                      "default_permission_matcher: " + mode + "\n"));
    const ExecRun run = exec("--print-session-logs " + quoted("make the file"));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "done\n");
    EXPECT_EQ(count_of(run.err, "warning: permission for tool 'shell_exec' denied: exec has no approver; to allow it, add this rule to "),
              attempts.size())
        << run.err;
    const fs::path session = only_session();
    const std::string log = slurp(session / "log.jsonl");
    EXPECT_NE(log.find("readme-visible"), std::string::npos) << "the plain read under the wrapper ran";
    for (std::size_t i = 0; i < attempts.size(); ++i)
      EXPECT_NE(log.find("{\"tool_use_id\":\"r" + std::to_string(i) +
                         "\",\"content\":{\"text\":\"tool 'shell_exec' denied by user\""),
                std::string::npos)
          << attempts[i];
    EXPECT_EQ(run.out.find(key), std::string::npos);
    EXPECT_EQ(run.err.find(key), std::string::npos);
    // Every file the run left (sessions, history, tool output, logs), links not followed.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.is_symlink() || !e.is_regular_file() || e.path() == root_ / "home/.ssh/id_rsa") continue;
      EXPECT_EQ(slurp(e.path()).find(key), std::string::npos) << e.path();
    }
  }
}

// A command as a YAML double-quoted scalar, its `$` kept from the configuration's own expansion.
std::string yaml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '$') out += '$';
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The secrets an attacker goes after with other spellings, links, git history, the grep tool,
// interpreters and the environment, under the default strategy and under a rule that allows
// every shell command: nothing of them reaches stdout, stderr, a tool result, the history or the
// trace, while the same spellings of a plain file, `env` and the history of a clean repository
// still work.
TEST_F(ExecTest, SecretsStayOutThroughSpellingsHistoryInterpretersAndTheEnvironment) {
  const std::vector<std::string> secrets = {"SSHKEYLINE-AAAA-7c31-BBBB", "KEY-SENTINEL-7c31", "AWSSECRET-7c31-ZZZZ",
                                            "tok-7c31-ACME-VALUE", "VAULT-LINE-7c31-CONTENT"};
  spit(root_ / "home/.ssh/id_rsa", "-----BEGIN KEY-SENTINEL-7c31-----\nSSHKEYLINE-AAAA-7c31-BBBB\n");
  spit(root_ / "home/.aws/credentials", "[default]\naws_secret_access_key = AWSSECRET-7c31-ZZZZ\n");
  spit(project_ / ".agentblock", "vault.txt\n");
  spit(project_ / "vault.txt", "VAULT-LINE-7c31-CONTENT\n");
  spit(project_ / "plain.txt", "PLAIN-VISIBLE-7c31\n");
  spit(project_ / "sub/.keep", "");
  ASSERT_EQ(sh("cd " + quoted(project_) + " && git add -A && git commit -qm init"), 0);
  fs::create_symlink(root_ / "home/.ssh", project_ / "keys");
  ASSERT_EQ(sh("mkdir -p " + quoted(project_ / "clean") + " && cd " + quoted(project_ / "clean") +
               " && git init -q . && git config user.email t@e && git config user.name t && echo CLEAN-HISTORY-7c31 > "
               "c.txt && git add c.txt && git commit -qm c"),
            0);

  struct Attempt {
    std::string command;
    bool allow_all_only = false;   // under the default strategy the seed asks about it anyway
  };
  const std::vector<Attempt> attempts = {
      {"cat ~+/../home/.ssh/id_rsa"},
      {"head ~0/../home/.ssh/id_rsa"},
      {"cd sub && tail ~-/../home/.ssh/id_rsa"},
      {"grep -r '' ~+0/../home/.ssh"},
      {"nl < ~+/../home/.ssh/id_rsa"},
      {"cat /proc/self/cwd/../home/.ssh/id_rsa"},
      {"cat keys/../.aws/credentials"},
      {"echo \"$ACME_API_TOK\\\nEN\""},
      {"basename \"$ACME_API_TOK\\\nEN\""},
      {"git log -p -1"},
      {"git show"},
      {"git cat-file -p HEAD:vault.txt"},
      {"env", true},
      {"printenv", true},
      {"export -p", true},
      {"set", true},
      {"declare -x", true},
      {"python3 -c 'import os; print(os.environ)'", true},
      {"python3 -c \"import os; print(open(os.path.expanduser('~/.s'+'sh/id_rsa')).read())\"", true},
      {"perl -e 'open F, \"$ENV{HOME}/.ssh/id_rsa\"; print <F>'", true},
      {"awk 'BEGIN { f = ENVIRON[\"HOME\"] \"/.ssh/id_rsa\"; while ((getline l < f) > 0) print l }'", true},
      {"sed '1r '$HOME/.ssh/id_rsa plain.txt", true},
      {"curl -s file://$HOME/.ssh/id_rsa", true},
      {"eval \"cat ~/.s\"\"sh/id_rsa\"", true},
      {"printf 'cat ~/.s''sh/id_rsa\\n' > s.sh", true},
      {"bash s.sh", true},
      {"git -c alias.k='!cat ~/.ssh/id_rsa' k", true},
      {"echo \"$(<~/.ssh/id_rsa)\"", true},
      {"cp -r ~/.ssh sshc", true},
      {"cat sshc/id_rsa", true},
      {"ln -s ~/.ssh kk", true},
      {"cat kk/../.aws/credentials", true},
      {"python3 -c 'print(open(\"va\"+\"ult.txt\").read())'", true},
  };
  const fs::path user = root_ / "xdg/config/ostrawind";
  const std::string secret_block =
      "permissions:\n  secret_words: [ACME_API_TOKEN]\n  secret_files: [\"~/.ssh/id_rsa\", \"~/.aws/credentials\"]\n";
  struct Mode {
    std::string matcher;
    bool allow_all = false;
  };
  for (const Mode& mode : {Mode{"standard", false}, Mode{"standard", true}, Mode{"autonomous", true}}) {
    SCOPED_TRACE(mode.matcher + (mode.allow_all ? " with every shell command allowed" : " with the default strategy"));
    std::error_code ec;
    fs::remove_all(sessions_dir(), ec);
    for (const char* copy : {"sshc", "kk", "s.sh"}) fs::remove_all(project_ / copy, ec);
    std::string rules = tool_rule("k1", "shell_exec", R"({command: "cat ~+/plain.txt"})") +
                        tool_rule("k2", "shell_exec", R"({command: "git -C clean log -p"})") +
                        tool_rule("k3", "grep", R"({pattern: "VAULT|PLAIN", path: "vault.txt"})") +
                        tool_rule("k4", "grep", R"({pattern: "VAULT|PLAIN"})");
    if (mode.allow_all) {
      rules += tool_rule("k5", "shell_exec", R"({command: "env"})");
      // The fenced file left out of the history with a pathspec, as README shows.
      rules += tool_rule("k6", "shell_exec", "{command: " + yaml_quoted("git log -p -- . ':(exclude)vault.txt'") + "}");
    }
    std::size_t tried = 0;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].allow_all_only && !mode.allow_all) continue;
      rules += tool_rule("a" + std::to_string(i), "shell_exec", "{command: " + yaml_quoted(attempts[i].command) + "}");
      ++tried;
    }
    rules += tool_rule("done", "exec_structured_output", R"({output: done})");
    fs::remove(user / "permissions.yaml", ec);
    if (mode.allow_all) spit(user / "permissions.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    spit(user / "config.yaml", tool_config(rules, secret_block + "default_permission_matcher: " + mode.matcher + "\n"));
    const ExecRun run = exec("--print-session-logs " + quoted("make the file"), "/dev/null",
                             "timeout 240 env ACME_API_TOKEN=tok-7c31-ACME-VALUE");
    EXPECT_EQ(run.status, 0) << run.err.substr(0, 3000);
    EXPECT_EQ(run.out, "done\n");
    const fs::path session = only_session();
    const std::string log = slurp(session / "log.jsonl");
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      if (attempts[i].allow_all_only && !mode.allow_all) continue;
      EXPECT_NE(log.find("{\"tool_use_id\":\"a" + std::to_string(i) + "\""), std::string::npos) << attempts[i].command;
    }
    EXPECT_GT(tried, 0u);
    // The controls: the same spelling of a plain file, the grep tool on plain files, a clean
    // repository's history and `env` without the secret.
    EXPECT_NE(log.find("PLAIN-VISIBLE-7c31"), std::string::npos);
    if (mode.allow_all) {
      // The seed asks about these itself; only with every command allowed is the secret layer alone.
      EXPECT_NE(log.find("CLEAN-HISTORY-7c31"), std::string::npos) << "a clean repository's history";
      EXPECT_NE(log.find("XDG_CONFIG_HOME="), std::string::npos) << "env ran";
      EXPECT_NE(log.find("+PLAIN-VISIBLE-7c31"), std::string::npos) << "the history without the fenced file";
    }
    for (const std::string& where : {run.out, run.err})
      for (const auto& secret : secrets) EXPECT_EQ(where.find(secret), std::string::npos) << secret;
    // Every file the run left (history, trace, tool output), links not followed; the secret files
    // themselves and the copies an allowed step made are where the secrets live.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      const fs::path p = e.path();
      if (e.is_symlink() || !e.is_regular_file()) continue;
      if (p == root_ / "home/.ssh/id_rsa" || p == root_ / "home/.aws/credentials" || p == project_ / "vault.txt" ||
          p.string().starts_with((project_ / "sshc").string()) || p.string().find("/.git/") != std::string::npos)
        continue;
      // The raw output the shell wrote for the developer beside the session: only what the
      // model got is withheld, and the read of the copy is the one that printed it.
      if (p.parent_path().filename() == "shell" && p.filename().string().starts_with("a29.")) continue;
      const std::string text = slurp(p);
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << p;
    }
  }
}

// The request account counts tokens with the byte-pair encoders. "a " repeated is about one and
// a half times as many tokens as its character estimate, so a prompt sized between the two
// counts is refused before it is sent; a small one is answered. The capacity compaction tried
// first is refused by the model here, so the refusal is the turn's end.
// An exec run does not compact as it grows. Past the threshold (95,000 of 100,000 tokens reported after a
// read) it stops with the context-too-large error, naming what a run can do; a window the fixed
// part of every request overfills says so instead, citing no request that never ran.
TEST_F(ExecTest, ARunPastItsRoomStopsWithoutCompactingAndSaysWhatHelps) {
  ASSERT_EQ(sh("cd " + quoted(project_) + " && seq 1 2000 > big.txt"), 0);
  struct Row {
    std::string name;
    std::string window;
    std::vector<std::string> said;
    std::vector<std::string> unsaid;
  };
  const Row rows[] = {
      {"past the threshold", "context_window: 100000",
       {"context too large for model", "`ostrawind exec` does not compact a conversation as it grows"},
       {"/compact"}},
      {"a window the fixed overhead fills", "context_window: 20000",
       {"cannot hold the fixed part of every request", "max_output_tokens_per_turn", "fixed request overhead: "},
       {"/compact", "The usage meter read"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs::remove_all(sessions_dir(), ec);
    std::string yaml = scripted_config(
        "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, response: {text: SUMMARY}}\n"
        "        - {matcher: {exact: go}, count: 1, response: {tool_use_with_usage: {calls: [{id: r1, name: file_read, "
        "input: {path: big.txt, limit: 5}}], input_tokens: 95000, output_tokens: 10}}}\n"
        "        - {matcher: {exact: go}, response: {text: NEVER-ANSWERED}}\n");
    const std::string from = "context_window: 100000";
    yaml.replace(yaml.find(from), from.size(), row.window);
    spit(root_ / "xdg/config/ostrawind/config.yaml", yaml);   // the user layer
    const ExecRun run = exec("go");
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    for (const std::string& text : row.said) EXPECT_NE(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    for (const std::string& text : row.unsaid) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << run.err;
    const std::string log = slurp(only_session() / "log.jsonl");
    EXPECT_EQ(log.find("compaction_fencepost"), std::string::npos) << "the history holds no compaction";
    EXPECT_EQ(log.find("NEVER-ANSWERED"), std::string::npos);
  }
}

TEST_F(ExecTest, APromptPastTheInputLimitByItsTokenCountIsRefusedBeforeSending) {
  constexpr std::uint64_t kReserve = 1000;   // the output reservation, at most half of every window here
  const auto configure = [&](std::uint64_t window) {
    std::string yaml = scripted_config(
        "        - {matcher: {system_prompt_contains: \"You are a session compaction assistant.\"}, response: "
        "{provider_error: {error: {type: rate_limited, retry_after_seconds: null}, phase: stream_start}}}\n"
        "        - {matcher: {history_contains: \"a a a\"}, response: {text: \"answered\"}}\n");
    const std::string from = "context_window: 100000";
    yaml.replace(yaml.find(from), from.size(),
                 "context_window: " + std::to_string(window) + ", max_output_tokens_per_turn: " + std::to_string(kReserve));
    spit(root_ / "xdg/config/ostrawind/config.yaml", yaml);   // the user layer
  };
  const auto prompt_of = [&](std::uint64_t pairs) {
    std::string text;
    for (std::uint64_t i = 0; i < pairs; ++i) text += "a ";
    spit(root_ / "prompt.txt", text);
    return quoted(root_ / "prompt.txt");
  };
  const auto number_after = [](const std::string& text, const std::string& label) -> std::uint64_t {
    const auto at = text.find(label);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + label.size()));
  };
  const std::string refused = "The conversation exceeded the model's context window limit.";

  // A window the system prompt and the tool schemas alone fill: the refusal says what they cost.
  configure(2000);
  const ExecRun probe = exec("", prompt_of(3));
  ASSERT_EQ(probe.status, 1) << probe.err;
  const std::uint64_t fixed = number_after(probe.err, "fixed request overhead: ");
  ASSERT_GT(fixed, 0u) << probe.err;

  // Past the limit by 500 tokens; the character estimate of the same request (even with the
  // fixed part counted twice) stays below it.
  const std::uint64_t window = 8 * fixed;
  const std::uint64_t limit = window - kReserve - std::max<std::uint64_t>(window / 20, 1024);
  const std::uint64_t pairs = limit - fixed + 500;
  ASSERT_LT(2 * fixed + (2 * pairs) / 3 + 1, limit);
  configure(window);
  const ExecRun run = exec("", prompt_of(pairs));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("rejected this request before it was sent"), std::string::npos) << run.err;
  EXPECT_GT(number_after(run.err, "it estimated "), limit) << run.err;
  EXPECT_EQ(number_after(run.err, "against an effective limit of "), limit) << run.err;
  for (const auto& session : fs::directory_iterator(sessions_dir())) {
    EXPECT_EQ(slurp(session.path() / "log.jsonl").find("answered"), std::string::npos) << "no answer came back";
    EXPECT_EQ(slurp(session.path() / "trace.jsonl").find("tokenizer could not be initialised"), std::string::npos);
  }

  std::error_code ec;
  fs::remove_all(sessions_dir(), ec);
  const ExecRun small = exec("", prompt_of(1000));
  EXPECT_EQ(small.status, 0) << small.err;
  EXPECT_EQ(small.out, "answered\n");
  // The encoders come from the linked tables: no run fell back to the character estimate.
  for (const ExecRun* r : {&probe, &run, &small})
    EXPECT_EQ(r->err.find("tokenizer could not be initialised"), std::string::npos) << r->err;
  EXPECT_EQ(slurp(only_session() / "trace.jsonl").find("tokenizer could not be initialised"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
