// decision_agent and the decision service against tests/peers/decision_backend.py, a systemone
// backend on 127.0.0.1 over a real socket: the bytes posted, the status classes, the read bound,
// the budget, the tool's input checks and its cancellation grace.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "httpc/testing/python_peer.hpp"
#include "core/tool/tool_context.hpp"
#include "daemon/decision/decision_agent_tool.hpp"
#include "daemon/decision/runtime.hpp"
#include "rt/rt.hpp"

extern char** environ;

namespace ow::daemon::decision {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void spit(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

std::string text_of(const core::ToolOutput& out) {
  const auto* text = std::get_if<std::string>(&out.content.value);
  return text ? *text : std::string("<not text>");
}

// Cancelled a fixed time after the wait starts.
class CancelAfter final : public core::TurnCancelSignal {
 public:
  explicit CancelAfter(std::chrono::milliseconds after) : after_(after) {}
  rt::Task<void> wait_cancelled() override {
    co_await rt::sleep(after_);
    cancelled_ = true;
  }
  bool is_cancelled() const override { return cancelled_; }

 private:
  std::chrono::milliseconds after_;
  std::atomic<bool> cancelled_{false};
};

constexpr std::string_view kThreeQuestions = R"({"input": "  Hello there  ", "questions": [
  {"name": "q1", "type": "predicate", "condition": "the text is polite"},
  {"name": "tone", "type": "choice", "prompt": "Which tone?",
   "options": [{"name": "warm", "description": "friendly"}, {"name": "cold", "description": "distant"}]},
  {"name": "quality", "type": "score", "prompt": "Rate it",
   "levels": [{"name": "low", "description": "poor", "value": 1}, {"name": "high", "description": "great", "value": 2}]}]})";

class DecisionBackendPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(std::system("python3 -c 'import http.server' >/dev/null 2>&1") == 0, "python3");
    peer_.emplace("decision_backend.py");
    root_ = peer_->root();
    port_ = peer_->port();
    ASSERT_FALSE(port_.empty()) << "the decision backend did not start";
  }
  void TearDown() override { peer_.reset(); }

  void control(std::string_view json_text) { spit(root_ / "control", json_text); }
  std::vector<json::object> requests() const {
    std::vector<json::object> out;
    std::istringstream lines(fs::exists(root_ / "log") ? slurp(root_ / "log") : std::string());
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(json::parse(line).as_object());
    return out;
  }

  std::shared_ptr<const config::EffectiveConfig> configured(std::string type = "systemone", bool send_header = true) const {
    config::DecisionBackendConfig backend;
    backend.type = std::move(type);
    backend.base_url = "http://127.0.0.1:" + port_ + "/";
    backend.model = "m";
    backend.key = "secret-key";
    auto effective = std::make_shared<config::EffectiveConfig>();
    effective->config.integrations = config::IntegrationsConfig{};
    effective->config.integrations->decisions = config::DecisionIntegrationConfig{"local", {{"local", backend}}, {}};
    if (!send_header) {
      effective->config.daemon.emplace();
      effective->config.daemon->send_session_header = false;
    }
    return effective;
  }

  core::ToolOutput call(std::string_view input, std::shared_ptr<const config::EffectiveConfig> config,
                        std::shared_ptr<core::TurnCancelSignal> cancel = nullptr,
                        std::optional<std::chrono::milliseconds> deadline = std::nullopt) {
    const DecisionAgentTool tool(DecisionRuntime::from_config_snapshot(std::move(config), nullptr));
    core::ToolContext context(root_, {}, nullptr, "session-1", "a");
    context.cancel_signal = std::move(cancel);
    context.deadline = deadline;
    rt::Runtime rt({.worker_threads = 2, .thread_name = "ow-test"});
    return rt.block_on(tool.execute(json::parse(input), context));
  }

  std::expected<core::DecisionResponseV1, DecisionFailure> evaluate(Budget budget = std::chrono::seconds(10)) {
    std::vector<core::DecisionQuestionV1> qs;
    qs.push_back({*core::DecisionName::make("q1"), {core::DecisionQuestionKindV1::Predicate{"polite"}}});
    auto request = core::DecisionRequestV1::make(core::DecisionInputV1{std::string("hi")}, std::move(qs));
    const DecisionRuntime runtime = DecisionRuntime::from_config_snapshot(configured(), nullptr);
    rt::Runtime rt({.worker_threads = 2, .thread_name = "ow-test"});
    return rt.block_on(runtime.evaluate(std::move(*request), budget, std::string("conv-1")));
  }

  fs::path root_;
  std::optional<httpc::testing::PythonPeer> peer_;
  std::string port_;
};

TEST_F(DecisionBackendPeer, PostsTheRequestAndReturnsOneLineOfJson) {
  const core::ToolOutput out = call(kThreeQuestions, configured());
  ASSERT_FALSE(out.is_error) << text_of(out);
  const std::string text = text_of(out);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const json::object result = json::parse(text).as_object();
  EXPECT_EQ(result.at("backend").at("model").as_string(), "m-2026");
  EXPECT_EQ(result.at("backend").at("instance").as_string(), "local");

  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].at("path").as_string(), "/v1/systemone");
  EXPECT_EQ(seen[0].at("body").as_string(),
            R"j({"state":"Hello there","model":"m","questions":{)j"
            R"j("q1":{"type":"noul","instructions":"the text is polite","criteria":{"true":"the text is polite","false":"not (the text is polite)"}},)j"
            R"j("tone":{"type":"choice","instructions":"Which tone?","criteria":{"warm":"friendly","cold":"distant"}},)j"
            R"j("quality":{"type":"score","instructions":"Rate it","criteria":["poor","great"]}}})j");
  const json::object& headers = seen[0].at("headers").as_object();
  EXPECT_EQ(headers.at("authorization").as_string(), "Bearer secret-key");
  EXPECT_EQ(headers.at("content-type").as_string(), "application/json");
  EXPECT_TRUE(headers.contains("x-ostrawind-conversation"));
}

TEST_F(DecisionBackendPeer, ConversationHeaderFollowsTheSetting) {
  ASSERT_FALSE(call(kThreeQuestions, configured("systemone", false)).is_error);
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].at("headers").as_object().contains("x-ostrawind-conversation"));
}

TEST_F(DecisionBackendPeer, ClassifiesTransportOutcomes) {
  struct Row {
    std::string control;
    std::string code;        // empty: succeeds
    std::string message;     // the message's start
    std::optional<std::uint64_t> retry;
  };
  const std::string status = "systemone backend \"local\" returned HTTP ";
  const std::vector<Row> rows = {
      {R"({"status": 401})", "authentication", status + "401 for model \"m\""},
      {R"({"status": 403})", "upstream_rejected", status + "403 for model \"m\""},
      {R"({"status": 404})", "upstream_rejected", status + "404"},
      {R"({"status": 409})", "upstream_rejected", status + "409"},
      {R"({"status": 422})", "upstream_rejected", status + "422"},
      {R"({"status": 429, "headers": {"Retry-After": "120"}})", "rate_limited",
       status + "429 for model \"m\"; retry after 120 s", 120},
      {R"({"status": 429, "headers": {"Retry-After": " 7 "}})", "rate_limited", status + "429 for model \"m\"; retry after 7 s", 7},
      {R"({"status": 429, "headers": {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}})", "rate_limited",
       status + "429 for model \"m\""},
      {R"({"status": 500})", "upstream_unavailable", status + "500"},
      {R"({"status": 503})", "upstream_unavailable", status + "503"},
      {R"({"status": 529})", "upstream_unavailable", status + "529"},
      {R"({"pad_to": 1048576})", "", ""},
      {R"({"pad_to": 1048577})", "malformed_response",
       "systemone response declares 1048577 body bytes, above the 1048576-byte read bound"},
      {R"({"stream": true})", "malformed_response",
       "systemone response body exceeded the 1048576-byte read bound while streaming"},
      {R"({"body": "not json"})", "malformed_response", "systemone response body was not valid JSON: "},
  };
  for (const Row& row : rows) {
    control(row.control);
    auto got = evaluate();
    if (row.code.empty()) {
      EXPECT_TRUE(got) << row.control << ": " << got.error().message;
      continue;
    }
    ASSERT_FALSE(got) << row.control;
    EXPECT_EQ(got.error().code.as_str(), row.code) << row.control;
    EXPECT_EQ(got.error().message.substr(0, row.message.size()), row.message) << row.control << ": " << got.error().message;
    if (row.retry) {
      EXPECT_EQ(got.error().message, row.message) << row.control;
    }
    EXPECT_EQ(got.error().retry_after_seconds, row.retry) << row.control;
    ASSERT_TRUE(got.error().backend) << row.control;
    EXPECT_EQ(got.error().backend->provider, "systemone");
  }
}

TEST_F(DecisionBackendPeer, StalledBackendExceedsTheBudget) {
  control(R"({"delay": 3})");
  auto got = evaluate(std::chrono::milliseconds(300));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code.as_str(), "deadline_exceeded");
  // The budget's timer and the client's own time-out are both set to it; either may fire first.
  const std::string& m = got.error().message;
  EXPECT_TRUE(m == "systemone request exceeded its 300 ms budget" || m.starts_with("systemone request timed out: ")) << m;
}

TEST_F(DecisionBackendPeer, ZeroBudgetSendsNothing) {
  auto got = evaluate(Budget::zero());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code.as_str(), "deadline_exceeded");
  EXPECT_EQ(got.error().message, "systemone request budget expired before the request was sent");
  EXPECT_TRUE(requests().empty());
}

std::string questions_json(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i)
    out += (i ? "," : "") + std::string(R"({"name": "q)") + std::to_string(i) + R"(", "type": "predicate", "condition": "c"})";
  return out + "]";
}

TEST_F(DecisionBackendPeer, ChecksTheInputBeforeCalling) {
  const std::string one = R"({"name": "q", "type": "predicate", "condition": "c"})";
  struct Row {
    std::string input;
    std::string error;   // empty: reaches the backend and succeeds
  };
  const std::vector<Row> rows = {
      {R"({"input": " \n ", "questions": []})", "`input` must not be empty"},
      {R"({"input": "x", "questions": []})", "`questions` must contain at least one question"},
      {R"({"input": "x", "questions": )" + questions_json(17) + "}", "`questions` allows at most 16 questions"},
      {R"({"input": "x", "questions": )" + questions_json(16) + "}", ""},
      {R"({"input": "x", "timeout_seconds": 0, "questions": [)" + one + "]}", "`timeout_seconds` must be between 1 and 30"},
      {R"({"input": "x", "timeout_seconds": 31, "questions": [)" + one + "]}", "`timeout_seconds` must be between 1 and 30"},
      {R"({"input": "x", "timeout_seconds": 1, "questions": [)" + one + "]}", ""},
      {R"({"input": "x", "timeout_seconds": 30, "questions": [)" + one + "]}", ""},
      {R"({"input": "x", "questions": [{"name": "q", "type": "predicate", "condition": "c", "prompt": "p",
          "levels": [{"name": "a", "description": "a", "value": 1}]}]})",
       "question \"q\" mixes invalid fields (`prompt`, `levels`); predicate questions take `condition`"},
      {R"({"input": "x", "questions": [{"name": "q", "type": "choice"}]})", "`choice` questions require `prompt`"},
      {R"({"input": "x", "questions": [{"name": "q", "type": "choice", "prompt": "p"}]})", "`choice` questions require `options`"},
      {R"({"input": "x", "questions": [{"name": "q", "type": "Predicate", "condition": "c"}]})",
       "unknown question type \"Predicate\"; expected `predicate`, `choice`, or `score`"},
      {R"({"input": "x", "questions": [{"name": "bad name", "type": "predicate", "condition": "c"}]})",
       "question name \"bad name\" is invalid; use [A-Za-z0-9_-], 1-64 bytes"},
      {R"({"input": "x", "questions": [)" + one + "," + one + "]}", "invalid request: "},
  };
  for (const Row& row : rows) {
    const core::ToolOutput out = call(row.input, configured());
    const std::string text = text_of(out);
    if (row.error.empty()) {
      EXPECT_FALSE(out.is_error) << row.input << ": " << text;
    } else {
      EXPECT_TRUE(out.is_error) << row.input;
      EXPECT_NE(text.find(row.error), std::string::npos) << row.input << ": " << text;
    }
  }
}

TEST_F(DecisionBackendPeer, ReportsFailuresAsTheModelSeesThem) {
  auto none = std::make_shared<config::EffectiveConfig>();
  const std::string not_configured = text_of(call(kThreeQuestions, none));
  EXPECT_EQ(not_configured,
            "operation not available in this context: decision backend failure `not_configured`: no active decision "
            "backend is configured; set integrations.decisions.active to exactly one configured backend (v1 supports "
            "the `typesafe` and `systemone` backend types)");
  EXPECT_NE(text_of(call(kThreeQuestions, configured("openai"))).find("decision backend failure `invalid_configuration`: "),
            std::string::npos);

  control(R"({"delay": 3})");
  const core::ToolOutput late = call(kThreeQuestions, configured(), nullptr, std::chrono::milliseconds(500));
  EXPECT_TRUE(late.is_error);
  EXPECT_TRUE(text_of(late).starts_with("decision_agent deadline exceeded: systemone request")) << text_of(late);
}

TEST_F(DecisionBackendPeer, CancellationWaitsFiveSecondsForTheAnswer) {
  // Cancelled at once; the backend answers 2 s later, within the grace: the answers win.
  control(R"({"delay": 2})");
  const core::ToolOutput soon = call(kThreeQuestions, configured(), std::make_shared<CancelAfter>(std::chrono::milliseconds(50)),
                                     std::chrono::seconds(20));
  EXPECT_FALSE(soon.is_error) << text_of(soon);
  // 6 s is past the grace: the cancellation is the answer.
  control(R"({"delay": 6})");
  const core::ToolOutput late = call(kThreeQuestions, configured(), std::make_shared<CancelAfter>(std::chrono::milliseconds(50)),
                                     std::chrono::seconds(20));
  EXPECT_EQ(text_of(late), "operation not available in this context: decision call cancelled by user before the backend responded");
}

}  // namespace
}  // namespace ow::daemon::decision
