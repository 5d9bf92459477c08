// The `tool_flow` tool in the real daemon that `ostrawind new --no-attach` starts, its model the
// offline scripted provider configured in the user's layer: each scripted flow runs real worker
// processes from the daemon's own executable and real nested tools, and its answer is read from
// GET /history over a real socket with curl.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using session_history::testing::slurp;

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string read_or_empty(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) ? slurp(p) : std::string();
}

// A prompt holding `word` is answered once with a tool_flow call of this input (JSON is YAML).
std::string flow_rule(std::string_view word, const boost::json::value& input, std::string_view tool = "tool_flow") {
  std::string text = boost::json::serialize(input);
  std::string escaped;
  for (char c : text) escaped += c == '$' ? std::string("$$") : std::string(1, c);
  return "        - {matcher: {substring: \"" + std::string(word) + "\"}, count: 1, response: {tool_use: {calls: [{id: " +
         std::string(word) + ", name: " + std::string(tool) + ", input: " + escaped + "}]}}}\n";
}

boost::json::value flow(std::string_view name, std::string_view code, std::initializer_list<std::string_view> tools,
                        std::optional<std::uint64_t> timeout = std::nullopt, bool background = false) {
  boost::json::object o{{"name", name}, {"code", code}};
  boost::json::array list;
  for (auto t : tools) list.emplace_back(t);
  o["tools"] = std::move(list);
  if (timeout) o["timeout_seconds"] = *timeout;
  if (background) o["background"] = true;
  return o;
}

constexpr std::string_view kExample = "a = file_read(path=\"README.md\")\nb = file_read(path=\"AGENTS.md\")\n[a, b]";

// The daemon's children that run as tool-flow workers: their environment carries the marker
// (other checkouts' tests may run workers of their own on the same machine).
std::vector<pid_t> worker_pids(pid_t daemon) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_or_empty(fs::path("/proc") / name / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    if (parent != daemon) continue;
    const std::string env = read_or_empty(fs::path("/proc") / name / "environ");
    if (env.find(std::string("OSTRAWIND_TOOL_FLOW_WORKER=1") + '\0') != std::string::npos ||
        env.starts_with("OSTRAWIND_TOOL_FLOW_WORKER=1"))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(dir);
  return out;
}

class tool_flow_tool : public ::testing::Test {
 protected:
  void SetUp() override { OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3"); }
  void start(const std::string& rules, const std::string& daemon_extra, const std::string& permissions) {
    spit(tree_.dir_.path() / "xdg/config/ostrawind/config.yaml",
         scripted_config(rules,
                         "daemon:\n  cache_warming: never\n  logging: {persist_system_prompts: true}\n" + daemon_extra +
                             "notifications: {auto_drain_notifications: false}\n",
                         "{ignore: {text: \"done\"}}"));
    spit(tree_.project() / ".ostrawind" / "config.yaml", "{}\n");
    spit(tree_.project() / ".ostrawind" / "permissions.local.yaml", permissions);
    spit(tree_.project() / "README.md", "readme text\n");
    spit(tree_.project() / "AGENTS.md", "agents text\n");
    spit(tree_.project() / "denied.txt", "nope\n");
    spit(tree_.project() / "fenced.txt", "fenced\n");
    spit(tree_.project() / ".agentblock", "fenced.txt\n");

    const CommandResult ran = run("new --no-attach");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
        << ran.out << read_or_empty(tree_.logs() / "stderr.txt");
    id_ = m[1];
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions(), *core::SessionId::parse(id_)).value();
    port_ = record.port;
    pid_ = static_cast<pid_t>(record.pid);
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  void TearDown() override {
    if (follower_ > 0) {
      ::kill(follower_, SIGKILL);
      SpawnTree::reap(follower_);
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    SpawnTree::reap(pid_);
  }

  CommandResult run(const std::string& args) {
    return run_shell("cd " + quoted(tree_.project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>" +
                     quoted(tree_.logs() / "stderr.txt"));
  }
  fs::path sessions() const { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string curl(const std::string& path, const std::string& method = "GET", const std::string& body = {}) const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data '" + body + "'";
    return run_shell(command + " http://127.0.0.1:" + std::to_string(port_) + path).out;
  }

  struct Answer {
    std::string text;
    bool is_error = false;
    boost::json::value item;
  };
  std::optional<Answer> answer_in_history(std::string_view call_id) const {
    boost::system::error_code ec;
    const boost::json::value history = boost::json::parse(curl("/history"), ec);
    if (ec || !history.is_object()) return std::nullopt;
    for (const auto& item : history.at("items").as_array()) {
      const auto& o = item.as_object();
      if (o.at("type").as_string() != "tool_result" || o.at("call_id").as_string() != call_id) continue;
      const auto* error = o.if_contains("is_error");
      const auto* text = o.at("content").as_object().if_contains("text");
      return Answer{text && text->is_string() ? std::string(text->as_string()) : std::string(),
                    error && error->is_bool() && error->as_bool(), item};
    }
    return std::nullopt;
  }
  void post_prompt(const std::string& word) {
    core::PromptRequest request;
    request.content = "please " + word;
    const fs::path body = tree_.dir_.path() / "body.json";
    spit(body, rl::to_json(request));
    std::string status;
    for (int i = 0; i < 500; ++i) {
      status = run_shell("curl -s --http1.1 -o /dev/null -X POST --data-binary @" + quoted(body) +
                         " -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token_ +
                         "' -w '%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/prompt")
                   .out;
      if (status != "409") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(status == "200" || status == "202") << status;
  }
  Answer wait_answer(const std::string& word) {
    std::optional<Answer> answer;
    EXPECT_TRUE(wait_until([&] { return (answer = answer_in_history(word)).has_value(); }, 120)) << curl("/history");
    return answer.value_or(Answer{});
  }
  Answer call(const std::string& word) {
    const std::size_t ended = count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"");
    post_prompt(word);
    Answer answer = wait_answer(word);
    EXPECT_TRUE(wait_until(
        [&] { return count_of(read_or_empty(session_dir() / "log.jsonl"), "\"turn_outcome_v1\"") > ended; }));
    return answer;
  }
  static boost::json::value doc(const Answer& a) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(a.text, ec);
    return ec ? boost::json::value(a.text) : v;
  }
  // The run's error text inside an error document's result.
  static std::string run_error(const Answer& a) {
    const boost::json::value d = doc(a);
    if (!d.is_object() || !d.as_object().contains("result")) return a.text;
    const boost::json::value result = boost::json::parse(d.at("result").as_string());
    const boost::json::value inner = boost::json::parse(result.at("error").as_string());
    return std::string(inner.at("error").as_string());
  }

  // Every data payload of /events on its own line of the returned file.
  fs::path follow_events() {
    static constexpr std::string_view kFollower =
        "import os, sys\n"
        "sys.path.insert(0, sys.argv[4])\n"
        "from sse_client import SseReader, open_stream\n"
        "conn, response = open_stream(int(sys.argv[1]), sys.argv[2], '/events', timeout=120)\n"
        "out = open(sys.argv[3], 'a')\n"
        "out.write('connected %d\\n' % response.status); out.flush()\n"
        "reader = SseReader(response)\n"
        "while True:\n"
        "    frame = reader.next_frame()\n"
        "    if frame is None: break\n"
        "    if frame.get('data'):\n"
        "        out.write(frame['data'].replace('\\n', ' ') + '\\n'); out.flush()\n";
    const fs::path events = tree_.dir_.path() / "events.txt";
    spit(tree_.dir_.path() / "follow.py", std::string(kFollower));
    follower_ = ::fork();
    if (follower_ == 0) {
      const std::string port = std::to_string(port_);
      const std::string e2e_dir = std::string(OW_SOURCE_DIR) + "/tests/e2e";
      ::execl("/usr/bin/python3", "python3", (tree_.dir_.path() / "follow.py").c_str(), port.c_str(), token_.c_str(),
              events.c_str(), e2e_dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_TRUE(wait_until([&] { return read_or_empty(events).starts_with("connected 200"); }));
    return events;
  }

  SpawnTree tree_;
  pid_t follower_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string token_;
};

constexpr std::string_view kAllowFlow =
    "version: 2\nallow: [{tool: tool_flow}]\ndeny: [{tool: file_read, args: {path: denied.txt}}]\n";

TEST_F(tool_flow_tool, FlowsRunNestedToolsUnderTheSessionsRules) {
  std::string rules;
  rules += flow_rule("example", flow("read-context", kExample, {"file_read"}));
  rules += flow_rule("unknown", flow("u", "try:\n    r = nope()\nexcept NameError as e:\n    r = str(e)\nr", {"file_read"}));
  rules += flow_rule("denied", flow("d", "try:\n    file_read(path=\"denied.txt\")\n    r = 'read'\nexcept RuntimeError as e:\n    r = str(e)\nr", {"file_read"}));
  rules += flow_rule("fenced", flow("f", "try:\n    file_read(path=\"fenced.txt\")\n    r = 'read'\nexcept PermissionError as e:\n    r = str(e)\nr", {"file_read"}));
  rules += flow_rule("writer", flow("w", "1", {"file_write"}));
  rules += flow_rule("shell", flow("s", "1", {"shell_exec"}));
  rules += flow_rule("globbed", flow("g", "1", {"glob"}));
  rules += flow_rule("budget", flow("b", "for i in range(101):\n    file_read(path=\"README.md\")", {"file_read"}));
  rules += flow_rule("raises", flow("r", "raise ValueError(\"x\")", {"file_read"}));
  rules += flow_rule("printer", flow("p", "print(\"x\" * 4999)\n1", {"file_read"}));
  rules += flow_rule("endless", flow("e", "while True:\n    pass", {"file_read"}, 1));
  rules += flow_rule("hungry", flow("h", "s = \"a\" * 200000000\nlen(s)", {"file_read"}));
  start(rules, "  tool_flow: {mcp_tools_deny: [\"gl*\"]}\n", std::string(kAllowFlow));

  const std::string tools = curl("/tools/effective");
  EXPECT_NE(tools.find("\"tool_flow\""), std::string::npos) << tools.substr(0, 500);

  const fs::path events = follow_events();
  const Answer example = call("example");
  ASSERT_FALSE(example.is_error) << example.text;
  const boost::json::value model = doc(example);
  EXPECT_EQ(model.at("status"), "ok") << example.text;
  EXPECT_EQ(model.at("calls").as_array().size(), 2u);
  EXPECT_EQ(model.at("stats").at("calls"), 2);
  EXPECT_NE(model.at("result").as_string().find("readme text"), boost::json::string::npos);
  // The display carries the full document, whose result is the list itself.
  std::string shown;
  EXPECT_TRUE(wait_until([&] {
    shown = read_or_empty(events);
    return shown.find(R"(\"result\":[{\"text\")") != std::string::npos;
  })) << shown.substr(0, 3000);
  std::string prompts;
  for (const auto& entry : fs::recursive_directory_iterator(session_dir()))
    if (entry.path().parent_path().filename() == "system-prompts") prompts += read_or_empty(entry.path());
  EXPECT_NE(prompts.find("## Scripted tool flows"), std::string::npos);

  EXPECT_EQ(doc(call("unknown")).at("result"), "\"name 'nope' is not defined\"");
  const std::string denied(doc(call("denied")).at("result").as_string());
  EXPECT_NE(denied.find("[ToolCallError] tool 'file_read' denied by permission policy"), std::string::npos) << denied;
  const std::string fenced(doc(call("fenced")).at("result").as_string());
  EXPECT_NE(fenced.find("[AgentBlockError]"), std::string::npos) << fenced;

  struct Refused {
    const char* word;
    const char* message;
  } refused[] = {{"writer", "tool 'file_write' is not eligible for tool_flow"},
                 {"shell", "tool 'shell_exec' is not callable from tool_flow"},
                 {"globbed", "tool 'glob' is denied by daemon.tool_flow.mcp_tools_deny"}};
  for (const Refused& r : refused) {
    const Answer a = call(r.word);
    EXPECT_TRUE(a.is_error) << r.word;
    EXPECT_NE(a.text.find(r.message), std::string::npos) << a.text;
  }

  struct Failed {
    const char* word;
    const char* error;
  } failed[] = {
      {"budget", "tool flow exceeded the call budget: 101 calls, maximum is 100"},
      {"raises", "tool flow worker failed: tool-flow worker failed: tool flow script raised ValueError: x"},
      {"endless", "exceeded its time limit of 1 s"},
      {"hungry", "MemoryError"},
  };
  for (const Failed& f : failed) {
    const Answer a = call(f.word);
    EXPECT_TRUE(a.is_error) << f.word;
    EXPECT_NE(run_error(a).find(f.error), std::string::npos) << f.word << ": " << a.text;
  }

  const Answer printed = call("printer");
  const boost::json::value printed_doc = doc(printed);
  EXPECT_EQ(printed_doc.at("prints").as_string().size(), 2048u);
  EXPECT_EQ(printed_doc.at("truncation").at("truncated"), true);
  EXPECT_TRUE(worker_pids(pid_).empty());
}

TEST_F(tool_flow_tool, CancellingTheTurnEndsTheFlowAndItsWorker) {
  start(flow_rule("spin", flow("spin", "while True:\n    pass", {"file_read"})), "", std::string(kAllowFlow));
  post_prompt("spin");
  ASSERT_TRUE(wait_until([&] { return !worker_pids(pid_).empty(); })) << curl("/history");
  std::string cancelled;
  for (int i = 0; i < 250; ++i) {
    cancelled = curl("/turn/cancel", "POST", "{}");
    if (cancelled.find("no_active_turn") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Answer a = wait_answer("spin");
  EXPECT_NE(a.text.find("tool flow cancelled"), std::string::npos) << a.text;
  EXPECT_TRUE(wait_until([&] { return worker_pids(pid_).empty(); }, 30));
}


TEST_F(tool_flow_tool, BackgroundFlowsBecomeJobsWithTheFlowsDocument) {
  std::string rules;
  rules += flow_rule("later", flow("read-context", kExample, {"file_read"}, std::nullopt, true));
  // About three seconds of work, ended by its own time limit; backgrounded while it runs.
  rules += flow_rule("slow", flow("slow-flow", "n = 0\nwhile True:\n    n += 1", {"file_read"}, 3));
  start(rules, "", std::string(kAllowFlow));

  const Answer handed = call("later");
  ASSERT_FALSE(handed.is_error) << handed.text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(handed.text, m,
                                std::regex("^tool_flow backgrounded as job (tool_flow:read-context-[^ ]+)\\. Use job_status or "
                                           "job_result to check on it\\.$")))
      << handed.text;
  const std::string job = m[1];
  EXPECT_NE(curl("/jobs/window").find(job), std::string::npos) << curl("/jobs/window");
  std::string result;
  ASSERT_TRUE(wait_until([&] { return (result = curl("/job/" + job + "/result")).find("readme text") != std::string::npos; }))
      << result;
  EXPECT_NE(result.find("agents text"), std::string::npos) << result;

  post_prompt("slow");
  ASSERT_TRUE(wait_until([&] { return !worker_pids(pid_).empty(); })) << curl("/history");
  std::string promoted;
  for (int i = 0; i < 250; ++i) {
    promoted = curl("/turn/background-current-tool", "POST", "{}");
    if (promoted.find("no_backgroundable_tool") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Answer moved = wait_answer("slow");
  ASSERT_TRUE(std::regex_search(moved.text, m, std::regex("tool promoted to background job (tool_flow:slow-flow-[^ ]+)")))
      << moved.text << " / " << promoted;
  const std::string slow_job = m[1];
  ASSERT_TRUE(wait_until(
      [&] { return (result = curl("/job/" + slow_job + "/result")).find("time limit") != std::string::npos; }, 60))
      << result;
  EXPECT_NE(result.find("\\\"status\\\":\\\"error\\\""), std::string::npos) << result;
}

TEST_F(tool_flow_tool, TheQuestionCarriesTheReviewPayload) {
  start(flow_rule("ask", flow("ask", "1", {"file_read"})), "", "version: 2\n");
  post_prompt("ask");
  std::string sync;
  ASSERT_TRUE(wait_until([&] { return (sync = curl("/sync")).find("Review payload") != std::string::npos; })) << sync;
  EXPECT_NE(sync.find("\\n\\nReview payload: file_read (file_read) | timeout: 1200s cap, 100 calls max\""),
            std::string::npos)
      << sync;
}

TEST_F(tool_flow_tool, DenyGlobsReachBuiltInTools) {
  start(flow_rule("denyread", flow("d", "1", {"file_read"})), "  tool_flow: {mcp_tools_deny: [\"file_*\"]}\n",
        std::string(kAllowFlow));
  const Answer a = call("denyread");
  EXPECT_TRUE(a.is_error);
  EXPECT_NE(a.text.find("tool 'file_read' is denied by daemon.tool_flow.mcp_tools_deny"), std::string::npos) << a.text;
}

}  // namespace
}  // namespace ow::e2e
