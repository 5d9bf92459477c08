// The session's permission monitor and adventurous hand-off flag switched through the real
// daemon that `ostrawind new --no-attach` starts: its routes called by a python3 client that
// checks every body against its schema, /events and the sync stream read by the same client,
// log.jsonl and session.json read from disk, concurrent flips sent by curl.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/permission_monitor.hpp"
#include "core/wire/plan_handoff.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using daemon::routes::testing::SseDriver;
using ::testing::HasSubstr;
using M = core::PermissionMonitor;

// The scripted model touches a file for each of these prompts, once; the classifier, when one
// is asked, always judges the call too risky.
const std::string kRules =
    "        - {matcher: {tool_exposed: _classifier_decision}, response: {tool_use: {calls: [{id: judge, "
    "name: _classifier_decision, input: {risk_level: high, user_permissiveness: unknown, explanation: too risky}}]}}}\n"
    "        - {matcher: {exact: \"touch one\"}, count: 1, response: {tool_use: {calls: [{id: c1, name: shell_exec, "
    "input: {command: touch one.txt}}]}}}\n"
    "        - {matcher: {exact: \"touch two\"}, count: 1, response: {tool_use: {calls: [{id: c2, name: shell_exec, "
    "input: {command: touch two.txt}}]}}}\n"
    "        - {matcher: {exact: \"touch three\"}, count: 1, response: {tool_use: {calls: [{id: c3, name: shell_exec, "
    "input: {command: touch three.txt}}]}}}\n";

std::string config_with(std::string_view extra) { return scripted_config(kRules, extra, "{ignore: {text: Done.}}"); }

class permission_monitor_routes : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(daemon::routes::testing::have_python_jsonschema(), "python3-jsonschema");
    // The operator's own configuration, as a user keeps it.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    use_config(config_with({}));
    fs::create_directories(schemas());
    daemon::routes::testing::write_event_and_sync_schemas(schemas());
    daemon::routes::testing::write_schema(schemas(), "monitor", rl::ops_of<core::PermissionMonitorResponse>());
    daemon::routes::testing::write_schema(schemas(), "handoff", rl::ops_of<core::AdventurousHandoffResponse>());
  }
  void TearDown() override {
    driver_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }

  void use_config(const std::string& text) const { spit(dir_ / "xdg/config/ostrawind/config.yaml", text); }
  fs::path schemas() const { return dir_ / "schemas"; }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

  // Runs the binary in the project and attaches a client to the session it prints.
  void start(const std::string& args = "new --no-attach") {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " " + args + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    id_ = m[1];
    attach();
  }
  void attach() {
    record_ = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record_.credential_file_path).value().token;
    driver_.reset();
    driver_.emplace(record_.port, token_, schemas());
    const json::object snapshot = driver_->request("/sync");
    ASSERT_EQ(snapshot.at("status"), 200);
    const std::string cursor(json::parse(snapshot.at("body").as_string()).at("cursor").as_string());
    ASSERT_EQ(driver_->open("events", "/events", "event").at("status"), 200);
    ASSERT_EQ(driver_->open("sync", "/events?after=" + cursor, "sync").at("status"), 200);
    events_.clear();
    records_.clear();
  }
  // SIGTERM, then `ostrawind continue --no-attach` brings the same session back.
  void restart() {
    driver_.reset();
    ::kill(static_cast<pid_t>(record_.pid), SIGTERM);
    reap(static_cast<pid_t>(record_.pid));
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " continue --no-attach " + id_ + " 2>&1");
    ASSERT_THAT(ran.out, ::testing::StartsWith("session_id=" + id_ + " port="));
    attach();
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    const json::object schemas_by_status{{"200", path == "/adventurous-handoff" ? "handoff" : "monitor"}, {"500", "error"}};
    const json::object answer = method == "GET" ? driver_->request(path, schemas_by_status)
                                                : driver_->post(path, body, schemas_by_status);
    EXPECT_TRUE(answer.at("invalid").as_array().empty()) << json::serialize(answer);
    return {static_cast<int>(answer.at("status").as_int64()), std::string(answer.at("body").as_string())};
  }
  M monitor() { return rl::from_json<core::PermissionMonitorResponse>(call("GET", "/permission-monitor").body).monitor; }

  // Reads the stream's frames into `into` until `done` holds for the last one read, for at most
  // a minute and a half.
  bool read_until(const std::string& stream, std::vector<json::object>& into,
                  const std::function<bool(const json::object&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const json::object got = driver_->frames(stream, 1, static_cast<int>(left.count()));
      EXPECT_TRUE(got.at("invalid").as_array().empty()) << json::serialize(got);
      const json::array& frames = got.at("frames").as_array();
      if (frames.empty()) return false;
      const json::value& data = frames.front().at("data");
      if (!data.is_string()) continue;
      into.push_back(json::parse(data.as_string()).at("event").as_object());
      if (done(into.back())) return true;
    }
  }
  static bool is(const json::object& e, std::string_view type) { return e.at("type").as_string() == type; }
  bool event_seen(std::string_view type) {
    return read_until("events", events_, [&](const json::object& e) { return is(e, type); });
  }
  std::vector<json::object> of_type(std::string_view type) const {
    std::vector<json::object> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out), [&](const json::object& e) { return is(e, type); });
    return out;
  }
  void prompt(const std::string& text) {
    const json::object answer = driver_->post("/prompt", json::serialize(json::object{{"content", text}}));
    ASSERT_EQ(answer.at("status"), 202) << json::serialize(answer);
  }

  fs::path session_dir() const { return record_.credential_file_path->parent_path(); }
  std::size_t switch_records() const {
    return count_of(slurp(session_dir() / "log.jsonl"), R"("type":"permission_mode_switch_v1")");
  }

  std::string id_, token_;
  core::SessionRecord record_;
  std::optional<SseDriver> driver_;
  std::vector<json::object> events_, records_;
};

TEST_F(permission_monitor_routes, ASwitchIsDurableAnnouncedMirroredAndOutlivesARestart) {
  start();
  const Reply switched = call("POST", "/permission-monitor", R"({"mode":"bypass"})");
  ASSERT_EQ(switched.status, 200) << switched.body;
  const auto body = rl::from_json<core::PermissionMonitorResponse>(switched.body);
  EXPECT_EQ(body.monitor, M{M::Bypass{}});
  ASSERT_TRUE(body.resulting_cursor) << switched.body;
  EXPECT_EQ(body.resulting_cursor, body.target_revision);
  EXPECT_EQ(switch_records(), 1u);
  EXPECT_THAT(slurp(session_dir() / "log.jsonl"), HasSubstr(R"("monitor":{"type":"bypass"},"source":"interactive")"));
  EXPECT_EQ(monitor(), M{M::Bypass{}});
  const auto metadata = daemon::session_metadata::read_session_metadata(sessions_dir(), *core::SessionId::parse(id_));
  ASSERT_TRUE(metadata) << metadata.error().display();
  EXPECT_EQ(metadata->latest_permission_mode, M{M::Bypass{}});

  ASSERT_TRUE(event_seen("permission_monitor_switch"));
  EXPECT_EQ(json::serialize(of_type("permission_monitor_switch").front()),
            R"({"type":"permission_monitor_switch","from_monitor":{"type":"standard"},"to_monitor":{"type":"bypass"}})");
  ASSERT_TRUE(read_until("sync", records_, [](const json::object& r) {
    return r.at("record").at("type").as_string() == "monitor_changed";
  }));
  EXPECT_EQ(json::serialize(records_.back().at("record")), R"({"type":"monitor_changed","mode":"bypass"})");
  EXPECT_EQ(records_.back().at("revision").as_string(), body.target_revision->as_str());

  // The active mode again: no cursor, no record, no event. The flip after it is the next event.
  const Reply again = call("POST", "/permission-monitor", R"({"mode":"bypass"})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(again.body, ::testing::Not(HasSubstr("cursor")));
  EXPECT_EQ(switch_records(), 1u);
  ASSERT_EQ(call("POST", "/adventurous-handoff").status, 200);
  ASSERT_TRUE(event_seen("session_state_changed"));
  EXPECT_EQ(of_type("permission_monitor_switch").size(), 1u);

  // A session that never took a turn is removed at a clean stop: one turn keeps it.
  prompt("touch one");
  ASSERT_TRUE(event_seen("turn_outcome_v1"));
  restart();
  EXPECT_EQ(monitor(), M{M::Bypass{}}) << "resume replays the durable record";
  EXPECT_EQ(call("GET", "/adventurous-handoff").body, R"({"enabled":false})") << "the flag lives in memory only";
}

TEST_F(permission_monitor_routes, RefusedSwitchesLeaveTheMonitor) {
  // The shipped tier group exists, but publishes no route unless the configuration writes it out.
  use_config(config_with("autonomous_permission_matcher: {classifier_model: \"mg:ostrawind:default_model_full\"}\n"));
  start();
  const Reply unrouted = call("POST", "/permission-monitor", R"({"mode":"autonomous"})");
  EXPECT_EQ(unrouted.status, 500);
  EXPECT_EQ(unrouted.body,
            R"({"code":"invalid_configured_permission_monitor","message":"classifier_model group )"
            R"(\"ostrawind:default_model_full\" is not present in the published model-group routes"})");
  // The mode names are lower case; the framework refuses the body as it refuses any other.
  const Reply misspelled = call("POST", "/permission-monitor", R"({"mode":"Bypass"})");
  EXPECT_EQ(misspelled.status, 422);
  EXPECT_THAT(misspelled.body, HasSubstr("Bypass"));
  EXPECT_EQ(monitor(), M{M::Standard{}});
  EXPECT_EQ(count_of(slurp(session_dir() / "log.jsonl"), "permission_mode_switch_v1"), 0u);
}

TEST_F(permission_monitor_routes, AQuestionOpenUnderTheOldMonitorIsAskedAgainAndAllowed) {
  start();
  prompt("touch one");
  ASSERT_TRUE(event_seen("interrogative"));
  EXPECT_FALSE(fs::exists(project() / "one.txt"));
  ASSERT_EQ(call("POST", "/permission-monitor", R"({"mode":"bypass"})").status, 200);
  ASSERT_TRUE(event_seen("turn_outcome_v1"));
  const auto withdrawn = of_type("interrogative_withdrawn");
  ASSERT_EQ(withdrawn.size(), 1u);
  EXPECT_EQ(withdrawn.front().at("reason"), "permission_monitor_changed");
  EXPECT_EQ(of_type("interrogative").size(), 1u) << "bypass allows the call without asking";
  EXPECT_TRUE(fs::exists(project() / "one.txt"));
}

// The run of classifier denials belongs to the session: the next turn's classifier context
// carries it, and asking for the active mode again starts it afresh.
TEST_F(permission_monitor_routes, AskingForTheActiveModeStartsTheDenialRunAfresh) {
  use_config(config_with("autonomous_permission_matcher: {classifier_model: tiny, max_consecutive_denials: 1}\n"));
  start();
  ASSERT_EQ(call("POST", "/permission-monitor", R"({"mode":"autonomous"})").status, 200);
  auto ceiling_questions = [&] {
    std::size_t n = 0;
    for (const json::object& e : of_type("interrogative"))
      n += std::string_view(e.at("question").as_string()).find("consecutive time(s)") != std::string_view::npos;
    return n;
  };

  prompt("touch one");
  ASSERT_TRUE(event_seen("turn_outcome_v1"));
  EXPECT_FALSE(fs::exists(project() / "one.txt")) << "the classifier denied it";
  const Reply reset = call("POST", "/permission-monitor", R"({"mode":"autonomous"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_THAT(reset.body, ::testing::Not(HasSubstr("cursor")));

  prompt("touch two");
  ASSERT_TRUE(read_until("events", events_, [](const json::object& e) {
    return is(e, "turn_outcome_v1") || is(e, "interrogative");
  }));
  EXPECT_EQ(ceiling_questions(), 0u) << "the classifier judged the call again";
  EXPECT_FALSE(fs::exists(project() / "two.txt"));

  // Without the reset the run reaches its limit of one, and the developer is asked.
  prompt("touch three");
  ASSERT_TRUE(event_seen("interrogative"));
  EXPECT_EQ(ceiling_questions(), 1u) << json::serialize(of_type("interrogative").back());
}

TEST_F(permission_monitor_routes, HandoffFlipsEachTimeEvenConcurrently) {
  start();
  EXPECT_EQ(call("POST", "/adventurous-handoff").body, R"({"enabled":true})");
  EXPECT_EQ(call("GET", "/adventurous-handoff").body, R"({"enabled":true})");
  EXPECT_EQ(call("POST", "/adventurous-handoff").body, R"({"enabled":false})");
  EXPECT_EQ(call("GET", "/adventurous-handoff").body, R"({"enabled":false})");

  std::string eight;
  for (int i = 0; i < 8; ++i)
    eight += "curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
             std::to_string(record_.port) + "/adventurous-handoff > " + quoted(dir_ / ("flip-" + std::to_string(i))) + " & ";
  run_shell(eight + "wait");
  std::size_t on = 0;
  for (int i = 0; i < 8; ++i) on += slurp(dir_ / ("flip-" + std::to_string(i))) == R"({"enabled":true})";
  EXPECT_EQ(on, 4u) << "each answer names the value it stored";
  EXPECT_EQ(call("GET", "/adventurous-handoff").body, R"({"enabled":false})");

  std::size_t announced = 0;
  ASSERT_TRUE(read_until("events", events_, [&](const json::object& e) {
    if (is(e, "session_state_changed")) {
      EXPECT_EQ(json::serialize(e), R"({"type":"session_state_changed","domains":["adventurous_handoff"]})");
      ++announced;
    }
    return announced == 10;
  }));
}

TEST_F(permission_monitor_routes, NewCanStartWithTheHandoffFlagOn) {
  start("new --no-attach --adventurously-auto-approve-plan");
  EXPECT_EQ(call("GET", "/adventurous-handoff").body, R"({"enabled":true})");
}

}  // namespace
}  // namespace ow::e2e
