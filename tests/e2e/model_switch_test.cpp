// Model switches on the real daemon that `ostrawind new --no-attach` starts, with two models on
// a Chat Completions server on 127.0.0.1 configured in the user layer: POST /model over curl,
// log.jsonl read from disk, the requests the server received, `/model` typed into the real
// interface in tmux, and `new --model`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A request whose newest input says "wait" is answered after five seconds.
constexpr std::string_view kRules = R"([{"last": "wait", "delay": 5, "text": "waited"}])";

class ModelSwitch : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(dir_ / "rules.json", std::string(kRules));
    model_ = start_fake_chat_completions(port_file(), records(), dir_ / "rules.json");
    ASSERT_FALSE(slurp(port_file()).empty()) << "the fake model server did not start";
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
         "    url: \"http://127.0.0.1:" + slurp(port_file()) + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
         "models:\n"
         "  a: {provider: fake, provider_name: a-1, class: full, context_window: 100000}\n"
         "  b: {provider: fake, provider_name: b-1, class: full, context_window: 100000}\n"
         "modelgroups:\n  pair: [a, b]\n  \"ostrawind:default_model_full\": a\n"
         "daemon:\n  cache_warming: never\n");
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    if (model_ > 0) {
      ::kill(model_, SIGTERM);
      SpawnTree::reap(model_);
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path port_file() const { return dir_ / "model.port"; }
  fs::path records() const { return dir_ / "requests"; }

  void start(const std::string& flags = {}) {
    auto session = CliSession::start(project(), sessions_dir(), {}, flags);
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  // A stream read in the background until it ends or `seconds` pass, into `file`.
  void stream(const std::string& path, const fs::path& file, int seconds = 20) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + token_ +
              "' http://127.0.0.1:" + std::to_string(port_) + path + " > " + quoted(file) + " 2>/dev/null &");
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::string log() const {
    const fs::path p = session_dir() / "log.jsonl";
    return fs::exists(p) ? slurp(p) : std::string();
  }
  std::vector<std::string> message_types() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object()) out.emplace_back(message->as_object().at("type").as_string());
    }
    return out;
  }
  // The `model` of each request the server received, in arrival order, title requests left out.
  std::vector<std::string> requested_models() const {
    std::vector<std::string> out;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const std::string text = slurp(records() / (std::to_string(n) + ".json"));
      if (text.find("_infer_title") != std::string::npos) continue;
      out.emplace_back(boost::json::parse(text).at("model").as_string());
    }
    return out;
  }
  std::string state_model() const {
    const Reply state = request("GET", "/state");
    const boost::json::value v = boost::json::parse(state.body);
    return std::string(v.at("active_model").as_string());
  }

  // (format, source) of every edit-format lock the log holds, in order.
  std::vector<std::pair<std::string, std::string>> edit_format_locks() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (!message || !message->is_object() || message->as_object().at("type") != "state_update") continue;
      const boost::json::object& delta = message->as_object().at("delta").as_object();
      if (delta.at("type") != "session_edit_format_locked") continue;
      out.emplace_back(delta.at("format").as_string(), delta.at("source").as_string());
    }
    return out;
  }
  // The tool names of each request the server received, summary and title requests left out.
  std::vector<std::vector<std::string>> requested_tools() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const boost::json::value body = boost::json::parse(slurp(records() / (std::to_string(n) + ".json")));
      std::vector<std::string> names;
      if (const auto* tools = body.as_object().if_contains("tools"))
        for (const auto& tool : tools->as_array()) names.emplace_back(tool.at("function").at("name").as_string());
      if (names.empty() || std::ranges::find(names, "_infer_title") != names.end()) continue;
      out.push_back(std::move(names));
    }
    return out;
  }
  bool turn_in_flight() const {
    const Reply state = request("GET", "/state");
    if (state.status != 200) return true;
    const auto* in_flight = boost::json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  void prompt_and_settle(const std::string& content) {
    const std::size_t asked = requested_tools().size();
    ASSERT_EQ(request("POST", "/prompt", R"({"content":")" + content + R"("})").status, 202);
    ASSERT_TRUE(eventually([&] { return requested_tools().size() > asked; })) << content;
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(); })) << content;
  }

  pid_t model_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(ModelSwitch, ASwitchIsRecordedAnnouncedAndTheNextPromptGoesToTheNewModel) {
  start();
  spit(session_dir() / "log.jsonl.usage", "[]\n");
  stream("/events", dir_ / "events.txt");
  // The sync records after the snapshot's cursor.
  const std::string cursor(boost::json::parse(request("GET", "/sync").body).at("cursor").as_string());
  stream("/events?after=" + cursor, dir_ / "sync.txt");
  const std::size_t logged = message_types().size();
  std::this_thread::sleep_for(500ms);

  const Reply reply = request("POST", "/model", R"({"model":"b"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const boost::json::object answer = boost::json::parse(reply.body).as_object();
  ASSERT_TRUE(answer.contains("resulting_cursor")) << reply.body;
  EXPECT_EQ(answer.at("resulting_cursor"), answer.at("target_revision"));
  EXPECT_EQ(state_model(), "b");
  ASSERT_EQ(message_types().size(), logged + 1);
  EXPECT_EQ(message_types().back(), "model_switch_v2");
  EXPECT_FALSE(fs::exists(session_dir() / "log.jsonl.usage"));
  EXPECT_TRUE(eventually([&] { return slurp(dir_ / "events.txt").find("\"model_switch\"") != std::string::npos; }))
      << slurp(dir_ / "events.txt");
  EXPECT_TRUE(eventually([&] { return slurp(dir_ / "sync.txt").find("\"model_changed\"") != std::string::npos; }))
      << slurp(dir_ / "sync.txt");

  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !requested_models().empty(); }));
  EXPECT_EQ(requested_models().front(), "b-1");
}

TEST_F(ModelSwitch, RefusalsChangeNothingAndGiveTheSlotBack) {
  start();
  const struct {
    const char* body;
    int status;
    const char* answer;   // null: only the code is checked
    const char* code;
  } rows[] = {
      {R"({"model":"a"})", 409, R"({"code":"no_change","message":"model is already 'a'"})", nullptr},
      {R"({"model":"@mg:pair"})", 409, R"({"code":"no_change","message":"model is already '@mg:pair'"})", nullptr},
      {R"({"model":"nope"})", 400,
       R"({"code":"unknown_model","message":"model 'nope' is not in the configured models list"})", nullptr},
      {R"({"model":"@mg:nogroup"})", 400, nullptr, "invalid_model_reference"},
      {R"j({"model":"b(high)","reasoning_effort":"low"})j", 400,
       R"({"code":"invalid_model_reference","message":"model request specifies conflicting reasoning efforts"})",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const std::string before = log();
    const Reply reply = request("POST", "/model", row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.answer) EXPECT_EQ(reply.body, row.answer);
    else EXPECT_NE(reply.body.find(std::string("\"code\":\"") + row.code + "\""), std::string::npos) << reply.body;
    EXPECT_EQ(log(), before);
    // An immediate prompt is accepted, then answered.
    const std::size_t answered = requested_models().size();
    ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
    ASSERT_TRUE(eventually([&] { return requested_models().size() > answered; }));
    ASSERT_TRUE(eventually([&] { return request("POST", "/model/options", R"({"type":"remove","key":"x"})").status != 409; }));
    EXPECT_EQ(state_model(), "a");
  }

  // While a turn runs the switch is refused before its body is looked at.
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"wait"})").status, 202);
  ASSERT_TRUE(eventually([&] { return requested_models().size() >= 6; }));
  const Reply busy = request("POST", "/model", R"({"model":"nope"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"turn_in_flight","message":"a turn is already in flight"})");
}

TEST_F(ModelSwitch, AGroupSwitchRecordsItsRoute) {
  start(" --model b");
  const std::size_t logged = message_types().size();
  const Reply reply = request("POST", "/model", R"({"model":"@mg:pair"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> types = message_types();
  ASSERT_EQ(types.size(), logged + 2);
  EXPECT_EQ(types[logged], "model_switch_v2");
  EXPECT_EQ(types[logged + 1], "model_routing_v1");
  EXPECT_EQ(state_model(), "a");
  // The route is the session's own: the same group again changes nothing.
  EXPECT_EQ(request("POST", "/model", R"({"model":"@mg:pair"})").status, 409);
}

TEST_F(ModelSwitch, TheInterfaceSwitchesWithSlashModel) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  tmux_->send_literal("/model b");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Model switched"), 15s)) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return state_model() == "b"; }));
  EXPECT_TRUE(tmux_->wait_for(std::regex("model: b +perms: "), 15s)) << tmux_->screen();
}

// The first turn locks the session's edit format; a switch to a model of another format moves
// the lock and the tools of the next request; a compaction clears it and the next turn takes it
// again, marked as taken after the compaction.
TEST_F(ModelSwitch, TheEditFormatIsLockedAtTheFirstTurnMovedByASwitchAndRelockedAfterACompaction) {
  const fs::path config = dir_ / "xdg/config/ostrawind/config.yaml";
  std::string text = slurp(config);
  const std::string b = "b-1, class: full, context_window: 100000";
  ASSERT_NE(text.find(b), std::string::npos);
  text.replace(text.find(b), b.size(), b + ", edit_format: patch");
  spit(config, text);
  start();
  prompt_and_settle("hello");
  using Locks = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(edit_format_locks(), (Locks{{"search_replace", "initial"}})) << log();
  prompt_and_settle("again");
  EXPECT_EQ(edit_format_locks().size(), 1u) << "a later turn leaves the lock alone";

  const Reply switched = request("POST", "/model", R"({"model":"b"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(edit_format_locks(), (Locks{{"search_replace", "initial"}, {"patch", "model_switch"}})) << log();
  prompt_and_settle("on b");
  const std::vector<std::string> tools = requested_tools().back();
  EXPECT_NE(std::ranges::find(tools, "patch_edit"), tools.end());
  EXPECT_EQ(std::ranges::find(tools, "file_edit_search_replace"), tools.end());

  const Reply compacted = request("POST", "/compact", "{}");
  ASSERT_EQ(compacted.status / 100, 2) << compacted.body;
  ASSERT_TRUE(eventually([&] { return log().find("\"compaction_fencepost\"") != std::string::npos && !turn_in_flight(); }))
      << log();
  prompt_and_settle("after");
  EXPECT_EQ(edit_format_locks().back(), (std::pair<std::string, std::string>{"patch", "post_compaction"})) << log();
}

TEST_F(ModelSwitch, NewWithModelStartsOnThatModel) {
  start(" --model b");
  EXPECT_EQ(state_model(), "b");
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !requested_models().empty(); }));
  EXPECT_EQ(requested_models().front(), "b-1");
}

}  // namespace
}  // namespace ow::e2e
