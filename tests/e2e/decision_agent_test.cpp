// decision_agent end to end: `exec` of the test build ostrawind-e2e (its typesafe host read from
// OW_E2E_DECISION_TYPESAFE_URL) and of the product, in a fresh HOME with the scripted model, the
// permission rule and the decision backend in the user's configuration, against
// tests/peers/decision_backend.py on 127.0.0.1 over a real socket.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "search_services.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

const std::string kNotAvailable = "operation not available in this context: ";

// tests/peers/decision_backend.py for one test, with its request log.
class DecisionBackend {
 public:
  explicit DecisionBackend(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/peers/decision_backend.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), (dir_ / "port").c_str(), (dir_ / "log").c_str(),
              (dir_ / "control").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(dir_ / "port")) port_ = slurp(dir_ / "port");
  }
  ~DecisionBackend() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string origin() const { return "http://127.0.0.1:" + port_; }
  const std::string& port() const { return port_; }
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(fs::exists(dir_ / "log") ? slurp(dir_ / "log") : std::string());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string port_;
};

// The word calls decision_agent with a predicate, a choice and a score question; the model's
// next answer tells whether that request's system prompt carried the tool's guidance.
std::string decision_steps(std::string_view word) {
  const std::string w(word);
  return "        - {matcher: {substring: \"" + w + "\"}, count: 1, response: {tool_use: {calls: [{id: " + w +
         ", name: decision_agent, input: {input: \"  Hello there  \", questions: ["
         "{name: q1, type: predicate, condition: \"the text is polite\"}, "
         "{name: tone, type: choice, prompt: \"Which tone?\", options: [{name: warm, description: friendly}, "
         "{name: cold, description: distant}]}, "
         "{name: quality, type: score, prompt: \"Rate it\", levels: [{name: low, description: poor, value: 1}, "
         "{name: high, description: great, value: 2}]}]}}]}}}\n"
         "        - {matcher: {system_prompt_contains: \"## Asking for a judgement\"}, response: {text: "
         "\"done-guided\"}}\n"
         "        - {matcher: {history_contains: \"" + w + "\"}, response: {text: \"done-unguided\"}}\n";
}

constexpr std::string_view kGolden =
    R"j({"state":"Hello there","model":"m","questions":{)j"
    R"j("q1":{"type":"noul","instructions":"the text is polite","criteria":{"true":"the text is polite","false":"not (the text is polite)"}},)j"
    R"j("tone":{"type":"choice","instructions":"Which tone?","criteria":{"warm":"friendly","cold":"distant"}},)j"
    R"j("quality":{"type":"score","instructions":"Rate it","criteria":["poor","great"]}}})j";

class DecisionAgentExec : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    char tmpl[] = "/tmp/ow-decision-e2e-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/data", "xdg/cache", "project"})
      fs::create_directories(root_ / d);
    project_ = root_ / "project";
    ASSERT_EQ(std::system(("cd " + quoted(project_) + " && git init -q .").c_str()), 0);
    backend_ = std::make_unique<DecisionBackend>(root_ / "backend");
    ASSERT_FALSE(backend_->port().empty());
    spit(root_ / "xdg/config/ostrawind/permissions.yaml", "version: 2\nallow: [{tool: decision_agent}]\n");
  }
  void TearDown() override {
    ::unsetenv("OW_E2E_DECISION_TYPESAFE_URL");
    backend_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  CommandResult exec(const std::string& decisions, const std::string& binary = OW_BINARY) {
    std::error_code ec;
    fs::remove_all(root_ / "xdg/data", ec);   // one session per run
    fs::create_directories(root_ / "xdg/data");
    spit(root_ / "xdg/config/ostrawind/config.yaml", scripted_config(decision_steps("go"), decisions));
    const std::string env = "env HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                            " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                            quoted(root_ / "xdg/cache") + " ";
    return run_shell("cd " + quoted(project_) + " && timeout 120 " + env + binary + " exec 'go'" + " </dev/null 2>" +
                     quoted(root_ / "err.txt"));
  }
  std::string session_log() const {
    for (const auto& e : fs::directory_iterator(root_ / "xdg/data/ostrawind/sessions-v1"))
      if (fs::exists(e.path() / "log.jsonl")) return slurp(e.path() / "log.jsonl");
    return {};
  }
  std::string systemone(const std::string& type = "systemone") const {
    return "integrations:\n  decisions:\n    active: local\n    backends:\n      local: {type: " + type +
           ", base_url: \"" + backend_->origin() + "/\", model: m, key: key-s1}\n";
  }

  fs::path root_, project_;
  std::unique_ptr<DecisionBackend> backend_;
};

TEST_F(DecisionAgentExec, SystemoneBackendJudgesTheText) {
  const CommandResult run = exec(systemone());
  EXPECT_EQ(run.out, "done-guided\n") << slurp(root_ / "err.txt") << session_log();
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path").as_string(), "/v1/systemone");
  EXPECT_EQ(requests[0].at("body").as_string(), kGolden);
  EXPECT_EQ(requests[0].at("headers").at("authorization").as_string(), "Bearer key-s1");
  const std::string result = tool_result_text(session_log(), "go");
  EXPECT_EQ(result.find('\n'), std::string::npos) << result;
  const boost::json::value answer = boost::json::parse(result);
  EXPECT_EQ(answer.at("backend").at("model").as_string(), "m-2026");
  EXPECT_EQ(answer.at("backend").at("provider").as_string(), "systemone");
  // The key is secret: it is not in the session's history.
  EXPECT_EQ(session_log().find("key-s1"), std::string::npos);
}

TEST_F(DecisionAgentExec, TypesafeBackendGoesToTheBuiltInEndpointOnly) {
  const std::string typesafe =
      "integrations:\n  decisions:\n    active: ts\n    backends:\n      ts: {type: typesafe, key: key-ts}\n";
  // The product's built-in host is not the fake: nothing arrives there.
  const CommandResult plain = exec(typesafe, OW_PLAIN_BINARY);
  EXPECT_EQ(plain.out, "done-guided\n") << slurp(root_ / "err.txt");
  EXPECT_NE(tool_result_text(session_log(), "go").find("decision backend failure `transport`: typesafe transport error"),
            std::string::npos)
      << tool_result_text(session_log(), "go");
  EXPECT_TRUE(backend_->requests().empty());

  ::setenv("OW_E2E_DECISION_TYPESAFE_URL", backend_->origin().c_str(), 1);
  const CommandResult run = exec(typesafe);
  EXPECT_EQ(run.out, "done-guided\n") << slurp(root_ / "err.txt") << session_log();
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("path").as_string(), "/v1/systemone");
  EXPECT_EQ(requests[0].at("headers").at("authorization").as_string(), "Bearer key-ts");
  EXPECT_EQ(boost::json::parse(requests[0].at("body").as_string()).at("model").as_string(), "jev-latest");
  EXPECT_EQ(boost::json::parse(tool_result_text(session_log(), "go")).at("backend").at("model").as_string(),
            "jev-latest-2026");
}

// A typesafe backend made in `config ui` (in tmux, the same fresh HOME) is the one exec uses.
TEST_F(DecisionAgentExec, TheTypesafeBackendSavedByTheConfiguratorIsTheOneUsed) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  const fs::path file = root_ / "xdg/config/ostrawind/config.yaml";
  spit(file, scripted_config(decision_steps("go"), ""));
  const std::string env = "env -u TMUX HOME=" + quoted(root_ / "home") + " XDG_CONFIG_HOME=" + quoted(root_ / "xdg/config") +
                          " XDG_DATA_HOME=" + quoted(root_ / "xdg/data") + " XDG_CACHE_HOME=" +
                          quoted(root_ / "xdg/cache") + " TYPESAFE_API_KEY=key-ts ";
  {
    TmuxSession ui(TmuxOptions{
        {"bash", "--norc", "-c", "cd " + quoted(project_) + " && " + env + OW_BINARY + " config ui; echo exit=$?; sleep 600"},
        140, 44});
    ASSERT_TRUE(ui.wait_for(literal("Configure Ostrawind"), std::chrono::seconds(20))) << ui.screen();
    for (int i = 0; i < 8; ++i) ui.send_keys({"Tab"});
    ui.send_keys({"Enter"});
    ui.send_keys({"n"});
    ASSERT_TRUE(ui.wait_for(literal("Search: "), std::chrono::seconds(20))) << ui.screen();
    ui.send_literal("type");
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Name the new decision backend"), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Enter"});
    ASSERT_TRUE(ui.wait_for(literal("Edit Decision Backend: typesafe"), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Escape"});
    ui.send_keys({"C-s"});
    ASSERT_TRUE(ui.wait_for(literal("Saved config."), std::chrono::seconds(20))) << ui.screen();
    ui.send_keys({"Escape"});
    ASSERT_TRUE(ui.wait_for(literal("exit=0"), std::chrono::seconds(20))) << ui.screen();
  }
  ASSERT_NE(slurp(file).find("active: typesafe"), std::string::npos) << slurp(file);
  ::setenv("OW_E2E_DECISION_TYPESAFE_URL", backend_->origin().c_str(), 1);
  const CommandResult run = run_shell("cd " + quoted(project_) + " && timeout 120 " + env + OW_BINARY +
                                      " exec 'go' </dev/null 2>" + quoted(root_ / "err.txt"));
  EXPECT_EQ(run.out, "done-guided\n") << slurp(root_ / "err.txt") << session_log();
  const auto requests = backend_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("headers").at("authorization").as_string(), "Bearer key-ts");
}

TEST_F(DecisionAgentExec, WithoutABackendTheToolSaysSoAndTheGuidanceIsAbsent) {
  EXPECT_EQ(exec("").out, "done-unguided\n") << slurp(root_ / "err.txt") << session_log();
  EXPECT_EQ(tool_result_text(session_log(), "go"),
            kNotAvailable +
                "decision backend failure `not_configured`: no active decision backend is configured; set "
                "integrations.decisions.active to exactly one configured backend (v1 supports the `typesafe` and "
                "`systemone` backend types)");
  // A backend of another type is refused when the configuration loads, so the unusable-backend
  // answer is reached from a configuration built in memory only (ow_daemon_decision_test).
  EXPECT_NE(exec(systemone("openai")).out, "done-guided\n");
  EXPECT_NE(slurp(root_ / "err.txt").find("openai"), std::string::npos) << slurp(root_ / "err.txt");
  EXPECT_TRUE(backend_->requests().empty());
}

}  // namespace
}  // namespace ow::e2e
