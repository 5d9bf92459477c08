// Streams that never end, from a python3 model on 127.0.0.1 (tests/e2e/endless_stream_model.py,
// Chat Completions and Messages), through the real daemon: a turn cut at its stream lifetime keeps
// what was streamed and asks the model to go on a bounded number of times; a compaction whose
// summary never ends is cancelled with its turn by POST /turn/cancel, and is bounded by the same
// lifetime as a turn's stream.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peers.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

class stream_bounds : public DaemonSession {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");   // the user layer only
    pass_global_config_ = false;
  }
  void TearDown() override {
    DaemonSession::TearDown();
    if (model_ > 0) stop_process(model_);
  }
  // The model with `rules` (its JSON list), then the daemon with the user configuration naming it.
  void start(const std::string& rules, const std::string& protocol, const std::string& daemon_block,
             const std::string& window = "context_window: 18000") {
    spit(dir_.path() / "rules.json", rules);
    const fs::path port_file = dir_.path() / "model.port";
    fs::remove(port_file);
    model_ = ::fork();
    if (model_ == 0) {
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/endless_stream_model.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), port_file.c_str(), (dir_.path() / "requests").c_str(),
              (dir_.path() / "rules.json").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_for([&] { return !slurp_or_empty(port_file).empty(); }));
    const std::string url = "http://127.0.0.1:" + slurp(port_file) + (protocol == "anthropic_messages" ? "" : "/v1");
    const std::string kind = protocol == "anthropic_messages" ? "custom_anthropic_compatible" : "custom_open_ai_compatible";
    spit(dir_.path() / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: " + kind + "}\n    protocol: " + protocol + "\n    url: \"" + url +
             "\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
             "models:\n  m: {provider: fake, provider_name: m-1, class: full, " + window +
             ", max_output_tokens_per_turn: 1000}\n"
             "daemon:\n  cache_warming: never\n" + daemon_block);
    spawn();
    follow_events(protocol + ".events");
  }
  // The log's messages of one type, in order.
  std::vector<boost::json::object> messages_of(std::string_view type) const {
    std::vector<boost::json::object> out;
    for (const std::string& line : lines_of(slurp_or_empty(log_path()))) {
      boost::json::object message = boost::json::parse(line).as_object().at("message").as_object();
      if (message.at("type").as_string() == type) out.push_back(std::move(message));
    }
    return out;
  }
  std::size_t requests_containing(std::string_view text) const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "requests", ec))
      n += slurp(entry.path()).find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string post(const std::string& path) const {
    return run_shell("curl -s --http1.1 -X POST -H 'Authorization: Bearer " + daemon_.token +
                     "' -w ' %{http_code}' http://127.0.0.1:" + std::to_string(daemon_.port) + path)
        .out;
  }

  pid_t model_ = -1;
};

// Each cut keeps the text streamed so far as the answer, and the model is asked to go on three
// times; the fourth cut ends the turn with an error that says so.
TEST_F(stream_bounds, AStreamCutAtItsLifetimeKeepsItsTextAndIsContinuedABoundedNumberOfTimes) {
  for (const std::string protocol : {"openai_chat_completions", "anthropic_messages"}) {
    SCOPED_TRACE(protocol);
    // A window the streamed text never fills: no compaction comes between the cuts.
    start(R"([{"contains": "talk forever", "answer": "endless"}])", protocol,
          "  provider_stream_max_lifetime_secs: 1\n", "context_window: 1000000");
    ASSERT_EQ(post_prompt("talk forever"), 202);
    ASSERT_TRUE(wait_for([&] { return !messages_of("turn_outcome_v1").empty(); })) << daemon_log(daemon_.pid);

    const auto answers = messages_of("assistant");
    ASSERT_EQ(answers.size(), 4u) << daemon_log(daemon_.pid);
    for (const auto& answer : answers) {
      const std::string text(answer.at("blocks").as_array().at(0).as_object().at("text").as_string());
      EXPECT_TRUE(text.starts_with("0123456789")) << "what was streamed is kept: " << text.substr(0, 40);
    }
    std::size_t continuations = 0;
    for (const auto& user : messages_of("user"))
      continuations += user.at("content").as_string().starts_with("Your previous response was truncated") ? 1 : 0;
    EXPECT_EQ(continuations, 3u);
    EXPECT_EQ(messages_of("turn_outcome_v1").front().at("outcome").as_string(), "errored");
    // The outcome is in the log before clients hear of the turn's end.
    EXPECT_TRUE(wait_for([&] {
      return slurp(events_).find("provider stream reached its lifetime limit 4 times in this turn") != std::string::npos;
    }));
    stop_follower();
    stop_daemon(SIGTERM);
    stop_process(model_);
    model_ = -1;
    fs::remove_all(dir_.path() / "requests");
  }
}

// The answer reports a window past its compaction threshold: the compaction at the end of the
// response runs inside the turn, and its summary stream never ends.
constexpr std::string_view kCompactingRules =
    R"([{"contains": "session compaction assistant", "answer": "endless"},
        {"contains": "fill the window", "answer": "text", "text": "filled", "prompt_tokens": 17000}])";

TEST_F(stream_bounds, TurnCancelStopsTheTurnWithItsCompaction) {
  start(std::string(kCompactingRules), "openai_chat_completions", "  provider_stream_max_lifetime_secs: 3600\n");
  ASSERT_EQ(post_prompt("fill the window"), 202);
  ASSERT_TRUE(wait_for([&] { return requests_containing("session compaction assistant") > 0; })) << daemon_log(daemon_.pid);
  const std::string cancelled = post("/turn/cancel");
  EXPECT_NE(cancelled.find(R"("status":"cancel_requested")"), std::string::npos) << cancelled;
  ASSERT_TRUE(wait_for([&] { return !messages_of("turn_outcome_v1").empty(); })) << daemon_log(daemon_.pid);
  EXPECT_EQ(messages_of("turn_outcome_v1").front().at("outcome").as_string(), "cancelled");
  EXPECT_TRUE(wait_for([&] { return slurp(events_).find(R"("type":"compaction_cancelled")") != std::string::npos; }))
      << slurp(events_);
  // The turn is over: a cancel now has nothing to cancel, and a prompt runs at once.
  ASSERT_TRUE(wait_for([&] { return post("/turn/cancel").ends_with(" 409"); }));
  EXPECT_EQ(post_prompt("hello"), 202);
}

TEST_F(stream_bounds, ACompactionStreamIsBoundedByTheStreamLifetime) {
  start(std::string(kCompactingRules), "openai_chat_completions", "  provider_stream_max_lifetime_secs: 1\n");
  ASSERT_EQ(post_prompt("fill the window"), 202);
  // Every summary attempt is cut at the lifetime; the compaction fails and the turn ends.
  ASSERT_TRUE(wait_for([&] { return !messages_of("turn_outcome_v1").empty(); }, 120)) << daemon_log(daemon_.pid);
  EXPECT_TRUE(wait_for([&] { return slurp(events_).find(R"("type":"compaction_failed")") != std::string::npos; }))
      << slurp(events_);
  EXPECT_NE(daemon_log(daemon_.pid).find("compaction stream ran past its lifetime of 1 s"), std::string::npos);
}

}  // namespace
}  // namespace ow::e2e
