// What a session started by `ostrawind new --no-attach` shows of several small daemon parts,
// with the operator's configuration and sub-agent in the user layer (XDG): the start-up catalog
// announced once on /events without a warning in the log, a sub-agent reference's reminder in
// /history and in the prompt's resolved references, a prompt sent while a turn runs drained at
// the turn's next safe point at the index log.jsonl gives it, and the opaque command subject a
// permission question for a dynamic `cd` shows.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class daemon_leftovers : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    fs::remove(project() / ".ostrawind" / "config.yaml");
  }
  void TearDown() override {
    if (events_pid_ > 0) {
      ::kill(events_pid_, SIGTERM);
      reap(events_pid_);
    }
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }

  fs::path user_config() const { return dir_ / "xdg/config/ostrawind"; }
  static fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }
  fs::path session_dir() const { return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(id_); }

  // `ostrawind new --no-attach` in the project, then /events followed into a file at once.
  void start() {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    id_ = *core::SessionId::parse(m[1].str());
    record_ = daemon::registry::read_for_session(sessions_dir(), id_).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record_.credential_file_path).value().token;
    events_pid_ = std::stoi(run_shell("curl -sN --http1.1 -H 'Authorization: Bearer " + token_ + "' 'http://127.0.0.1:" +
                                      std::to_string(record_.port) + "/events' > " + quoted(dir_ / "events.txt") +
                                      " 2>/dev/null & echo $!")
                                .out);
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(dir_ / "body.json", body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(dir_ / "body.json");
    }
    const std::string out =
        run_shell(command + " -w '\\n%{http_code}' 'http://127.0.0.1:" + std::to_string(record_.port) + path + "'").out;
    const auto cut = out.rfind('\n');
    return {std::stoi(out.substr(cut + 1)), out.substr(0, cut)};
  }
  Reply prompt(const std::string& content) const {
    return call("POST", "/prompt", json::serialize(json::object{{"content", content}}));
  }

  // The data of each /events frame so far whose type is `type`.
  std::vector<json::object> events_of(std::string_view type) const {
    std::vector<json::object> out;
    for (const std::string& line : lines_of(slurp(dir_ / "events.txt"))) {
      if (!line.starts_with("data:")) continue;
      json::error_code ec;
      json::value v = json::parse(line.substr(5), ec);
      if (ec || !v.is_object()) continue;
      const json::object* event = v.as_object().if_contains("event") ? v.at("event").if_object() : &v.as_object();
      if (event && event->contains("type") && event->at("type").as_string() == type) out.push_back(*event);
    }
    return out;
  }
  std::string event_types() const {
    std::string out;
    for (const std::string& line : lines_of(slurp(dir_ / "events.txt"))) {
      if (!line.starts_with("data:")) continue;
      json::error_code ec;
      json::value v = json::parse(line.substr(5), ec);
      if (!ec && v.is_object() && v.as_object().contains("event")) out += std::string(v.at("event").at("type").as_string()) + " ";
    }
    return out;
  }
  bool eventually(const std::function<bool()>& done) const {
    for (int i = 0; i < 600; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string daemon_log() const {
    const std::string suffix = "-" + std::to_string(record_.pid) + ".log";
    const fs::path logs = sessions_dir().parent_path() / "logs";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec))
      if (entry.path().filename().string().ends_with(suffix)) return slurp(entry.path());
    return {};
  }

  core::SessionId id_;
  core::SessionRecord record_;
  std::string token_;
  pid_t events_pid_ = -1;
};

// The operator's model answers a turn that names the helper at once, and holds the "wait" turn
// in a shell command until the test lets it go.
std::string bypass_config(const fs::path& released) {
  return scripted_config(
             "        - {matcher: {history_contains: \"queued meanwhile\"}, response: {text: \"took it\"}}\n"
             "        - {matcher: {substring: \"wait here\"}, count: 1, response: {tool_use: {calls: [{id: w1, name: "
             "shell_exec, input: {command: \"touch started; while [ ! -f " +
                 released.string() + " ]; do sleep 0.05; done\"}}]}}}\n",
             {}, "{ignore: {text: \"noted\"}}") +
         "default_permission_matcher: bypass\n";
}

TEST_F(daemon_leftovers, CatalogSubagentReferenceAndSafePointDrain) {
  const fs::path released = dir_ / "released";
  spit(user_config() / "config.yaml", bypass_config(released));
  spit(user_config() / "subagents/helper.md",
       "---\nname: helper\ndescription: Looks things up.\nostrawind:\n  tools: [grep]\n---\nHelp.\n");
  start();

  // The start-up catalog was published once, before any client could subscribe to /events
  // (the announcement went out then, to nobody); nothing about it in the log.
  ASSERT_TRUE(eventually([&] { return call("GET", "/health").status == 200; }));
  const json::value sync = json::parse(call("GET", "/sync").body);
  EXPECT_EQ(sync.at("catalog_revision").as_string(), "1") << json::serialize(sync);
  const json::value catalog = json::parse(call("GET", "/daemon-state").body);
  EXPECT_NE(json::serialize(catalog).find(R"("catalog_revision":"1")"), std::string::npos) << json::serialize(catalog);
  EXPECT_NE(json::serialize(catalog).find(R"("name":"helper")"), std::string::npos) << json::serialize(catalog);
  EXPECT_EQ(daemon_log().find("catalog_projection"), std::string::npos) << daemon_log();

  // A sub-agent reference: the answer names it, the history holds its reminder.
  const Reply referenced = prompt("please ask @subagent:helper about it");
  ASSERT_EQ(referenced.status, 202) << referenced.body;
  const json::value accepted = json::parse(referenced.body);
  const json::array& refs = accepted.at("resolved_references").as_array();
  ASSERT_EQ(refs.size(), 1u) << referenced.body;
  EXPECT_EQ(refs[0].at("kind").as_string(), "subagent");
  EXPECT_EQ(refs[0].at("name").as_string(), "helper");
  ASSERT_TRUE(eventually([&] { return events_of("turn_outcome_v1").size() == 1; })) << slurp(dir_ / "events.txt");
  const std::string history = call("GET", "/history").body;
  EXPECT_NE(history.find("subagent-ref:helper"), std::string::npos) << history;
  EXPECT_NE(history.find("Subagent reference: @subagent:helper\\n\\nUnless the user"), std::string::npos) << history;
  EXPECT_NE(history.find("Subagent description: Looks things up."), std::string::npos) << history;

  // A prompt sent while the next turn waits in its shell command is queued, then drained at the
  // safe point after that tool batch.
  ASSERT_EQ(prompt("wait here").status, 202);
  ASSERT_TRUE(eventually([&] { return fs::exists(project() / "started"); }));
  const Reply queued = prompt("queued meanwhile");
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(json::parse(queued.body).as_object().contains("queued_item")) << queued.body;
  EXPECT_TRUE(events_of("pending_turn_input_drained").empty());
  spit(released, "");
  ASSERT_TRUE(eventually([&] { return events_of("pending_turn_input_drained").size() == 1; }))
      << slurp(dir_ / "events.txt");
  ASSERT_TRUE(eventually([&] { return events_of("session_idle").size() == 2; })) << event_types();
  const json::object drained = events_of("pending_turn_input_drained")[0];
  const std::uint64_t index = drained.at("raw_history_index").to_number<std::uint64_t>();

  // The index among the session's messages in log.jsonl is that of the queued prompt.
  std::vector<json::object> messages;
  for (const std::string& line : lines_of(slurp(session_dir() / "log.jsonl"))) {
    const json::value entry = json::parse(line);
    if (const json::value* message = entry.as_object().if_contains("message")) messages.push_back(message->as_object());
  }
  ASSERT_LT(index, messages.size()) << slurp(session_dir() / "log.jsonl");
  EXPECT_EQ(messages[index].at("type").as_string(), "user") << json::serialize(messages[index]);
  EXPECT_EQ(messages[index].at("content").as_string(), "queued meanwhile") << json::serialize(messages[index]);
  EXPECT_EQ(drained.at("final_prompt_id"), messages[index].at("prompt_id"));
  EXPECT_EQ(daemon_log().find("catalog_projection"), std::string::npos) << daemon_log();
  EXPECT_TRUE(events_of("daemon_catalog_changed").empty()) << "nothing changed the catalog since";
}

// A shell command that changes into a directory named by a variable: its opaque command
// subject (the whole command, with the dynamic-cd reason) makes the question one that only a
// person answers, once: no rule can be kept from it.
TEST_F(daemon_leftovers, ADynamicCdAsksWithTheOpaqueCommandSubject) {
  spit(user_config() / "config.yaml",
       scripted_config("        - {matcher: {exact: \"list it\"}, count: 1, response: {tool_use: {calls: [{id: c1, "
                       "name: shell_exec, input: {command: \"cd \\\"$$D\\\" && ls\"}}]}}}\n",
                       {}, "{ignore: {text: \"done\"}}"));
  start();
  ASSERT_TRUE(eventually([&] { return call("GET", "/health").status == 200; }));
  ASSERT_EQ(prompt("list it").status, 202);
  ASSERT_TRUE(eventually([&] { return !events_of("interrogative").empty(); })) << event_types();
  const json::object question = events_of("interrogative")[0];
  EXPECT_EQ(question.at("interrogative_type").as_string(), "permission") << json::serialize(question);
  EXPECT_EQ(question.at("permission_tool_call").at("input").at("command").as_string(), "cd \"$D\" && ls");
  EXPECT_TRUE(question.at("permission_candidate_rule").at("keep_targets").as_array().empty()) << json::serialize(question);
}

// A prompt queued while a turn waits in its shell command names two models the configuration does
// not know, one of them twice: at the safe point it is dropped, and the event names each unknown
// model once, in order, with its kind and name alone.
TEST_F(daemon_leftovers, AQueuedPromptNamingUnknownModelsIsDiscarded) {
  const fs::path released = dir_ / "released";
  spit(user_config() / "config.yaml", bypass_config(released));
  start();
  ASSERT_TRUE(eventually([&] { return call("GET", "/health").status == 200; }));
  ASSERT_EQ(prompt("wait here").status, 202);
  ASSERT_TRUE(eventually([&] { return fs::exists(project() / "started"); }));
  const std::string tag_a = R"(<ostrawind-ref type="model" name="nosuch-a"/>)";
  const std::string tag_b = R"(<ostrawind-ref type="model" name="nosuch-b"/>)";
  const Reply queued = prompt("compare " + tag_a + " with " + tag_b + " and " + tag_a + " again");
  ASSERT_EQ(queued.status, 202) << queued.body;
  ASSERT_TRUE(json::parse(queued.body).as_object().contains("queued_item")) << queued.body;
  spit(released, "");
  ASSERT_TRUE(eventually([&] { return events_of("pending_turn_input_discarded").size() == 1; }))
      << slurp(dir_ / "events.txt");
  const json::object discarded = events_of("pending_turn_input_discarded")[0];
  EXPECT_EQ(discarded.at("missing_references"),
            json::parse(R"([{"kind":"model","name":"nosuch-a"},{"kind":"model","name":"nosuch-b"}])"))
      << json::serialize(discarded);
  EXPECT_TRUE(events_of("pending_turn_input_drained").empty());
}

}  // namespace
}  // namespace ow::e2e
