// The goal routes and the todo deletion against the real daemon: `ostrawind new --no-attach`
// with the scripted provider configured in the user layer, the routes called over curl, the
// session log read back by python3, GET /events followed by a python3 reader, and `/goal set`
// typed into the real interface in tmux. A turn that must still run while the test acts waits
// for a gate file the test creates, so nothing depends on machine speed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "cli_session.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kGoalRules =
    "        - {matcher: {exact: \"gate turn\"}, count: 1, response: {tool_use: {calls: [{id: c-g, name: shell_exec, "
    "input: {command: \"while [ ! -e turn-gate ]; do sleep 0.05; done\"}}]}}}\n"
    "        - {matcher: {exact: \"second gate turn\"}, count: 1, response: {tool_use: {calls: [{id: c-g2, name: "
    "shell_exec, input: {command: \"while [ ! -e second-gate ]; do sleep 0.05; done\"}}]}}}\n"
    "        - {matcher: {exact: \"make todos\"}, count: 1, response: {tool_use: {calls: ["
    "{id: t1, name: todo_create, input: {title: first, description: x}}, "
    "{id: t2, name: todo_create, input: {title: second, description: y}}, "
    "{id: t3, name: todo_create, input: {title: third, description: z, dependencies: [2]}}]}}}\n";

struct GoalReply {
  int status = 0;
  std::string body;
  boost::json::object json() const { return boost::json::parse(body).as_object(); }
};

class GoalRoutes : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1 && python3 --version >/dev/null 2>&1") == 0,
                         "git and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kGoalRules, {}, "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "permissions.local.yaml",
         "version: 2\nallow: [{tool: shell_exec}, {tool: todo_create}]\n");
    run_shell("cd " + quoted(project()) + " && git init -q . && git -c user.email=t@t -c user.name=t commit -q "
              "--allow-empty -m init");
  }
  void TearDown() override {
    tmux_.reset();
    if (reader_ > 0) ::kill(reader_, SIGTERM);
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }

  void start() {
    auto session = CliSession::start(project(), sessions_dir());
    ASSERT_TRUE(session) << session.error();
    id_ = session->id;
    port_ = session->port;
    token_ = session->token;
  }

  GoalReply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const HttpReply r = CliSession{id_, port_, token_}.request(dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {r.status, r.body};
  }
  GoalReply set_goal(const std::string& summary) const {
    return request("POST", "/goal", boost::json::serialize(boost::json::object{{"summary", summary}}));
  }
  GoalReply prompt(const std::string& content) const {
    core::PromptRequest body;
    body.content = content;
    return request("POST", "/prompt", rl::to_json(body));
  }
  bool turn_in_flight() const {
    const GoalReply state = request("GET", "/state");
    if (state.status != 200) return false;
    const auto* in_flight = boost::json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  static bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  fs::path log_path() const { return session_dir() / "log.jsonl"; }
  static std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

  // The log's state updates as python3 reads them: one line per record, "kind emitted_at detail".
  std::vector<std::string> state_updates() const {
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    m = json.loads(line).get('message') or {}\n"
        "    if m.get('type') != 'state_update':\n"
        "        continue\n"
        "    d = m['delta']\n"
        "    detail = d.get('transition') or d.get('path') or d.get('key') or str(d.get('id', ''))\n"
        "    print(d['type'], m['emitted_at'], detail)\n";
    spit(dir_ / "updates.py", script);
    return lines_of(run_shell("python3 " + quoted(dir_ / "updates.py") + " " + quoted(log_path())).out);
  }
  std::vector<std::string> user_texts() const {
    const std::string script =
        "import json, sys\n"
        "for line in open(sys.argv[1]):\n"
        "    m = json.loads(line).get('message') or {}\n"
        "    if m.get('type') == 'user':\n"
        "        print(json.dumps(m.get('content')))\n";
    spit(dir_ / "users.py", script);
    std::vector<std::string> out;
    for (const std::string& line : lines_of(run_shell("python3 " + quoted(dir_ / "users.py") + " " + quoted(log_path())).out))
      out.emplace_back(boost::json::parse(line).as_string());
    return out;
  }

  void follow_events() {
    const std::string script =
        "import sys\nsys.path.insert(0, sys.argv[1])\nfrom sse_client import open_stream, SseReader\n"
        "conn, response = open_stream(int(sys.argv[2]), sys.argv[3], '/events', timeout=600)\n"
        "print('OPEN', flush=True)\nreader = SseReader(response)\nwhile True:\n"
        "    frame = reader.next_frame()\n    if frame is None:\n        break\n"
        "    if frame['data']:\n        print(frame['data'], flush=True)\n";
    spit(dir_ / "reader.py", script);
    const std::string out = run_shell("python3 " + quoted(dir_ / "reader.py") + " " +
                                      quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e") + " " + std::to_string(port_) +
                                      " " + token_ + " > " + quoted(events_file()) + " 2>&1 & echo $!")
                                .out;
    reader_ = static_cast<pid_t>(std::stol(out));
    ASSERT_TRUE(eventually([&] { return slurp_or_empty(events_file()).starts_with("OPEN"); }, 30s));
  }
  fs::path events_file() const { return dir_ / "events"; }
  std::vector<std::string> event_lines(std::string_view type) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(slurp_or_empty(events_file())))
      if (line.find("\"type\":\"" + std::string(type) + "\"") != std::string::npos) out.push_back(line);
    return out;
  }
  // The cursor of the session's sync log as it stands.
  std::string sync_cursor() const {
    return std::string(boost::json::parse(request("GET", "/sync").body).as_object().at("cursor").as_string());
  }
  // The goal_changed records after `cursor`, read from GET /events by python3 until the stream
  // goes quiet, as "summary|lifecycle" ("-" for an absent field).
  std::vector<std::string> goal_changed_records(const std::string& cursor) const {
    const std::string script =
        "import json, socket, sys\nsys.path.insert(0, sys.argv[1])\nfrom sse_client import open_stream, SseReader\n"
        "conn, response = open_stream(int(sys.argv[2]), sys.argv[3], '/events?after=' + sys.argv[4], timeout=2)\n"
        "reader = SseReader(response)\n"
        "def walk(v):\n"
        "    if isinstance(v, dict):\n"
        "        if v.get('type') == 'goal_changed':\n"
        "            print((v.get('summary') or '-').replace('\\n', '~') + '|' + (v.get('lifecycle') or '-'))\n"
        "            return\n"
        "        for x in v.values(): walk(x)\n"
        "    elif isinstance(v, list):\n"
        "        for x in v: walk(x)\n"
        "try:\n"
        "    while True:\n"
        "        frame = reader.next_frame()\n"
        "        if frame is None:\n"
        "            break\n"
        "        if frame['data']:\n"
        "            walk(json.loads(frame['data']))\n"
        "except (socket.timeout, TimeoutError, OSError):\n"
        "    pass\n";
    spit(dir_ / "records.py", script);
    return lines_of(run_shell("python3 " + quoted(dir_ / "records.py") + " " + quoted(fs::path(OW_SOURCE_DIR) / "tests/e2e") +
                              " " + std::to_string(port_) + " " + token_ + " " + quoted(fs::path(cursor)))
                        .out);
  }

  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  pid_t reader_ = 0;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(GoalRoutes, SetReplacePauseAndResumeWhileIdle) {
  start();
  const std::string cursor = sync_cursor();
  GoalReply status = request("GET", "/goal");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "{}");

  const GoalReply first = set_goal("Ship it");
  ASSERT_EQ(first.status, 200) << first.body;
  const boost::json::object first_body = first.json();
  const boost::json::object& goal = first_body.at("goal").as_object();
  EXPECT_EQ(goal.at("summary"), "Ship it");
  EXPECT_EQ(goal.at("lifecycle"), "active");
  EXPECT_EQ(goal.at("file").at("path"), "goal-001.md");
  EXPECT_EQ(goal.at("file").at("display_path").as_string(), id_ + "/goal-001.md");
  ASSERT_TRUE(first_body.contains("resulting_cursor")) << first.body;
  EXPECT_EQ(first_body.at("resulting_cursor"), first_body.at("target_revision"));
  const fs::path file1 = session_dir() / "goal-001.md";
  EXPECT_EQ(slurp(file1), "Ship it");
  struct stat st {};
  ASSERT_EQ(::stat(file1.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::vector<std::string> updates = state_updates();
  ASSERT_EQ(updates.size(), 2u) << slurp(log_path());
  // One batch: one timestamp for the goal record and its companion.
  const auto stamp = [](const std::string& line) { return line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1); };
  EXPECT_TRUE(updates[0].starts_with("goal_metadata_changed ") && updates[0].ends_with(" created")) << updates[0];
  EXPECT_TRUE(updates[1].starts_with("flag_important ") && updates[1].ends_with(" " + file1.string())) << updates[1];
  EXPECT_EQ(stamp(updates[0]), stamp(updates[1]));

  const GoalReply second = set_goal("  Ship it twice\n");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json().at("goal").at("summary"), "  Ship it twice\n");
  EXPECT_EQ(slurp(session_dir() / "goal-002.md"), "  Ship it twice\n");
  EXPECT_EQ(slurp(file1), "Ship it") << "a replaced goal's file stays";
  updates = state_updates();
  ASSERT_EQ(updates.size(), 5u) << slurp(log_path());
  EXPECT_TRUE(updates[2].ends_with(" replaced")) << updates[2];
  EXPECT_TRUE(updates[3].starts_with("unflag_important ") && updates[3].ends_with(" " + file1.string())) << updates[3];
  EXPECT_TRUE(updates[4].starts_with("flag_important ") && updates[4].ends_with("goal-002.md")) << updates[4];
  EXPECT_EQ(goal_changed_records(cursor), (std::vector<std::string>{"Ship it|active", "  Ship it twice~|active"}));

  const GoalReply paused = request("POST", "/goal/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(paused.json().at("goal").at("lifecycle"), "paused");
  const GoalReply again = request("POST", "/goal/pause");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"invalid_transition","message":"the current goal cannot make that transition"})");
  const GoalReply resumed = request("POST", "/goal/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.json().at("goal").at("lifecycle"), "active");
  EXPECT_EQ(resumed.json().at("goal").at("continuation_count"), 0);
  EXPECT_EQ(request("POST", "/goal/resume").status, 409);
  // The resume reset the goal's fuel latch in the same batch.
  updates = state_updates();
  EXPECT_TRUE(updates.back().starts_with("scratch_write ") && updates.back().ends_with("/fuel_exhausted_notified"))
      << updates.back();

  const struct {
    std::string summary;
    int status;
    std::string message;
  } refusals[] = {
      {" \n\t ", 400, "goal summary must not be empty"},
      {std::string(3001, 'x'), 400, "goal summary must be at most 3000 characters"},
      {"a\x1b[31m", 400, "goal summary must not contain control characters"},
      {"a\xc2\x85", 400, "goal summary must not contain control characters"},
  };
  for (const auto& r : refusals) {
    const GoalReply refused = set_goal(r.summary);
    EXPECT_EQ(refused.status, r.status) << refused.body;
    EXPECT_EQ(refused.body, R"({"code":"summary_invalid","message":")" + r.message + "\"}");
  }
  // 3000 characters, some of them two bytes long, with a tab, LF and CR.
  std::string longest = "\xc3\xa9\t\n\r";
  while (longest.size() < 3000 + 1) longest += 'y';   // 2996 ASCII after the four: 3000 characters
  EXPECT_EQ(set_goal(longest).status, 200);
  EXPECT_EQ(request("POST", "/goal", "not json").status, 400);

  EXPECT_EQ(request("POST", "/goal/clear").status, 204);
  EXPECT_EQ(request("GET", "/goal").body, "{}");
  EXPECT_EQ(request("POST", "/goal/clear").status, 204);
  EXPECT_EQ(request("POST", "/goal/pause").body, R"({"code":"no_active_goal","message":"no active goal to transition"})");
}

TEST_F(GoalRoutes, ControlsQueuedDuringATurnApplyOnceItEnds) {
  start();
  follow_events();
  const std::string cursor = sync_cursor();
  ASSERT_EQ(set_goal("Ship it").status, 200);
  ASSERT_EQ(request("POST", "/goal/pause").status, 200);
  ASSERT_EQ(prompt("gate turn").status, 202);
  ASSERT_TRUE(eventually([&] { return turn_in_flight(); }));

  const GoalReply pause = request("POST", "/goal/pause");
  EXPECT_EQ(pause.status, 409);
  EXPECT_EQ(pause.body, R"({"code":"turn_in_flight","message":"a turn is already in flight"})");
  EXPECT_EQ(set_goal("Other").status, 409);
  EXPECT_EQ(set_goal("").status, 400) << "the summary is checked before the slot";
  const GoalReply resume = request("POST", "/goal/resume");
  ASSERT_EQ(resume.status, 202) << resume.body;
  EXPECT_EQ(resume.json().at("pending"), true);
  EXPECT_EQ(resume.json().at("lifecycle"), "paused");
  const GoalReply twice = request("POST", "/goal/resume");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.json().at("code"), "goal_resume_already_queued");
  const GoalReply clear = request("POST", "/goal/clear");
  ASSERT_EQ(clear.status, 202) << clear.body;
  const GoalReply clear_again = request("POST", "/goal/clear");
  ASSERT_EQ(clear_again.status, 202);
  EXPECT_EQ(clear_again.json().at("goal_id"), clear.json().at("goal_id"));
  EXPECT_EQ(request("POST", "/goal/resume").json().at("code"), "goal_clear_pending");
  const std::size_t driver_updates_before = event_lines("goal_driver_update").size();

  spit(project() / "turn-gate", "");
  ASSERT_TRUE(eventually([&] { return !turn_in_flight() && request("GET", "/goal").body == "{}"; }));
  EXPECT_TRUE(eventually([&] { return event_lines("goal_driver_update").size() == driver_updates_before + 1; }));
  std::this_thread::sleep_for(300ms);   // nothing more may follow
  const std::vector<std::string> updates = event_lines("goal_driver_update");
  ASSERT_EQ(updates.size(), driver_updates_before + 1);
  EXPECT_NE(updates.back().find("\"transition\":\"cleared\""), std::string::npos) << updates.back();
  EXPECT_EQ(goal_changed_records(cursor), (std::vector<std::string>{"Ship it|active", "Ship it|paused", "-|-"}));
  EXPECT_EQ(event_lines("goal_resume_queued").size(), 1u);
  EXPECT_EQ(event_lines("goal_clear_queued").size(), 2u);

  // A queued operator resume starts a continuation turn whose user text is the resume's.
  ASSERT_EQ(set_goal("Ship it again").status, 200);
  ASSERT_EQ(request("POST", "/goal/pause").status, 200);
  ASSERT_EQ(prompt("second gate turn").status, 202);
  ASSERT_TRUE(eventually([&] { return turn_in_flight(); }));
  ASSERT_EQ(request("POST", "/goal/resume").status, 202);
  spit(project() / "second-gate", "");
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::string> texts = user_texts();
    return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
      return t.starts_with("The saved session goal was resumed at the operator's request.") &&
             t.find("Goal: Ship it again\n") != std::string::npos;
    });
  })) << slurp(log_path());
  EXPECT_TRUE(eventually([&] {
    const GoalReply now = request("GET", "/goal");
    return now.body.find("\"lifecycle\":\"active\"") != std::string::npos;
  }));
}

TEST_F(GoalRoutes, DeletingATodoRefusesWhileOthersDependOnIt) {
  start();
  ASSERT_EQ(prompt("make todos").status, 202);
  ASSERT_TRUE(eventually([&] { return fs::exists(session_dir() / "todos" / "3.json") || !turn_in_flight(); }));
  ASSERT_TRUE(eventually([&] { return !turn_in_flight(); }));
  const fs::path todos = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      if (entry.path().filename() == "3.json") return entry.path().parent_path();
    return fs::path();
  }();
  ASSERT_FALSE(todos.empty()) << "the todo tool wrote no records";

  const GoalReply blocked = request("DELETE", "/todos/2");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body, R"({"type":"dependents_exist","code":"todo_has_dependents","message":"todo cannot be deleted )"
                          R"(while other todos depend on it","dependents":[{"id":3,"title":"third","status":"pending"}]})");
  EXPECT_TRUE(fs::exists(todos / "2.json"));

  const std::size_t before = state_updates().size();
  const GoalReply deleted = request("DELETE", "/todos/3");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  const std::vector<std::string> updates = state_updates();
  ASSERT_EQ(updates.size(), before + 1);
  EXPECT_TRUE(updates.back().starts_with("todo_deleted ") && updates.back().ends_with(" 3")) << updates.back();
  EXPECT_FALSE(fs::exists(todos / "3.json"));
  const GoalReply gone = request("DELETE", "/todos/3");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"code":"todo_not_found","message":"todo not found"})");
  EXPECT_EQ(request("DELETE", "/todos/abc").status, 400);
  EXPECT_EQ(request("DELETE", "/todos/18446744073709551616").status, 400);
  // The todo that lost its dependent can go now, and a prompt right after runs normally.
  EXPECT_EQ(request("DELETE", "/todos/2").status, 204);
}

class GoalTmux : public GoalRoutes {
 protected:
  void SetUp() override {
    GoalRoutes::SetUp();
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  }
};

TEST_F(GoalTmux, SlashGoalShowsTheCardOfTheDaemonsUpdate) {
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  tmux_->send_literal("/goal set Ship it");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(literal("Goal set:"), 15s)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(literal("Ship it"), 15s)) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Goal not set"), std::string::npos) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return request("GET", "/goal").body.find("\"summary\":\"Ship it\"") != std::string::npos; }));
}

}  // namespace
}  // namespace ow::e2e
