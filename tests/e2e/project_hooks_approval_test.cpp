// A project's own hooks file against the real daemon and `exec`: nothing of it runs until the
// developer approved its exact bytes, the question waits on /events for whoever subscribes, an
// approval lands in the launch approvals store under the user's configuration directory and
// holds for later daemons and `exec` until one byte of the file changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/prompt_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "e2e_helpers.hpp"
#include "cli_session.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kRules =
    "        - {matcher: {exact: \"shell one\"}, count: 1, response: {tool_use: {calls: [{id: c-1, name: shell_exec, "
    "input: {command: \"echo first-shell-ran\"}}]}}}\n"
    "        - {matcher: {exact: \"shell two\"}, count: 1, response: {tool_use: {calls: [{id: c-2, name: shell_exec, "
    "input: {command: \"echo second-shell-ran\"}}]}}}\n";

const std::string kQuestionStart = "Run the hooks defined by ";

std::string slurp_or_empty(const fs::path& p) { return fs::exists(p) ? slurp(p) : std::string(); }

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Reply {
  int status = 0;
  std::string body;
};

// One detached daemon of the project, as `ostrawind new --no-attach` leaves it.
struct Session {
  std::string id, token;
  std::uint16_t port = 0;
  pid_t pid = -1;
};

class ProjectHooksApproval : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(std::system("git --version >/dev/null 2>&1") == 0, "git");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
    spit(dir_ / "xdg/config/ostrawind/config.yaml", scripted_config(kRules, {}, "{ignore: {text: \"Done.\"}}"));
    spit(project() / ".ostrawind" / "permissions.local.yaml", "version: 2\nallow: [{tool: shell_exec}]\n");
    // The global layer's `fmt` records each shell call; the project negates it.
    spit(dir_ / "xdg/config/ostrawind/hooks.json",
         R"([{"name":"fmt","event":"pre_tool_use","matcher":"shell_exec","handler":{"bash":"echo fmt >> )" +
             (dir_ / "fmt-runs").string() + R"("}}])");
    spit(hooks_file(), project_hooks());
  }
  void TearDown() override {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  static std::string project_hooks() {
    return R"(["!fmt",)"
           "\n"
           R"({"name":"mark","event":"session_start","handler":{"bash":"echo started >> marker"}},)"
           "\n"
           R"({"name":"no-shell","event":"pre_tool_use","matcher":"shell_exec","handler":{"bash":"echo '{\"outcome\":\"deny\",\"reason\":\"no shell in this project\"}'"}}])"
           "\n";
  }
  fs::path hooks_file() const { return project() / ".ostrawind" / "hooks.json"; }
  fs::path marker() const { return project() / "marker"; }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path projects_dir() const { return dir_ / "xdg/config/ostrawind/projects"; }
  // The one project directory the store lives in.
  fs::path store_file() const {
    std::vector<fs::path> keys;
    if (fs::exists(projects_dir()))
      for (const auto& entry : fs::directory_iterator(projects_dir())) keys.push_back(entry.path());
    if (keys.size() != 1) return {};
    return keys[0] / "launch-approvals.json";
  }

  Session start() {
    Session s;
    const auto started = CliSession::start(project(), sessions_dir());
    if (!started) {
      ADD_FAILURE() << started.error();
      return s;
    }
    s.id = started->id;
    s.port = started->port;
    s.token = started->token;
    s.pid = static_cast<pid_t>(
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(s.id)).value().pid);
    return s;
  }
  Reply request(const Session& s, const std::string& method, const std::string& path,
                const std::string& body = {}) const {
    const HttpReply reply = CliSession{s.id, s.port, s.token}.request(
        dir_ / ("body-" + std::to_string(++bodies_)), method, path, body);
    return {reply.status, reply.body};
  }
  void stream(const Session& s, const fs::path& file, int seconds = 60) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + s.token +
              "' http://127.0.0.1:" + std::to_string(s.port) + "/events > " + quoted(file) + " 2>/dev/null &");
  }
  // The pending launch question's id once `events` carried it.
  static std::string question_id(const fs::path& events, std::chrono::seconds limit = 60s) {
    std::string id;
    eventually(
        [&] {
          std::smatch m;
          const std::string seen = slurp_or_empty(events);
          const std::regex question(R"re("interrogative_id":"([0-9a-f-]+)","question":"Run the hooks defined by )re");
          if (!std::regex_search(seen, m, question)) return false;
          id = m[1];
          return true;
        },
        limit);
    return id;
  }
  Reply answer(const Session& s, const std::string& id, bool yes) const {
    return request(s, "POST", "/interrogative/" + id + "/respond",
                   std::string(R"({"kind":"confirmation_answer","confirmed":)") + (yes ? "true" : "false") + "}");
  }
  fs::path log_path(const Session& s) const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(s.id)) /
           "log.jsonl";
  }
  std::string log(const Session& s) const { return slurp_or_empty(log_path(s)); }
  bool turn_in_flight(const Session& s) const {
    const Reply state = request(s, "GET", "/state");
    if (state.status != 200) return true;
    const auto* in_flight = json::parse(state.body).as_object().if_contains("turn_in_flight");
    return in_flight && in_flight->as_bool();
  }
  // A prompt whose turn ends with one more "Done." in the log.
  void converse(const Session& s, const std::string& content) const {
    const std::string needle = "\"text\":\"Done.\"";
    const std::size_t before = count_of(log(s), needle);
    core::PromptRequest body;
    body.content = content;
    ASSERT_EQ(request(s, "POST", "/prompt", rl::to_json(body)).status, 202) << content;
    ASSERT_TRUE(eventually([&] { return count_of(log(s), needle) > before; })) << content << "\n" << log(s);
    ASSERT_TRUE(eventually([&] { return !turn_in_flight(s); })) << content;
  }
  void stop(const Session& s) const { stop_process(s.pid); }
  std::string fmt_runs() const { return slurp_or_empty(dir_ / "fmt-runs"); }
  std::string sha256_of(const fs::path& file) const {
    return run_shell("sha256sum " + quoted(file) + " | cut -c1-64").out.substr(0, 64);
  }
  CommandResult exec(const std::string& prompt) const {
    return run_shell("cd " + quoted(project()) + " && " + OW_BINARY + " exec " + e2e::quoted(fs::path(prompt)) + " </dev/null 2>&1");
  }

  mutable int bodies_ = 0;
};

TEST_F(ProjectHooksApproval, NothingRunsUntilApprovedAndAnApprovalRunsTheProjectLayer) {
  // `exec` cannot ask: it refuses the run rather than drop the project's policy hooks.
  const CommandResult refused = exec("shell one");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.out, "Error: hook load failed: project hooks in " + hooks_file().string() +
                             " are not approved; start `ostrawind` in this project and approve them\n");
  EXPECT_FALSE(fs::exists(marker()));

  const Session s = start();
  ASSERT_FALSE(s.id.empty());
  stream(s, dir_ / "events-1.txt");
  const std::string id = question_id(dir_ / "events-1.txt");
  ASSERT_FALSE(id.empty()) << slurp_or_empty(dir_ / "events-1.txt");
  // A client that subscribes later is shown the same pending question.
  std::this_thread::sleep_for(1s);
  stream(s, dir_ / "events-2.txt");
  EXPECT_EQ(question_id(dir_ / "events-2.txt"), id);
  const std::string events = slurp(dir_ / "events-1.txt");
  EXPECT_NE(events.find("\"interrogative_type\":\"confirmation\""), std::string::npos) << events;
  EXPECT_NE(events.find(kQuestionStart + hooks_file().string() + "? They run as bash with your rights."),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("- no-shell: event pre_tool_use, matcher shell_exec, command echo"), std::string::npos)
      << events;
  EXPECT_FALSE(fs::exists(marker())) << "the project's session_start hook ran unasked";
  EXPECT_FALSE(fs::exists(store_file())) << "asking writes nothing";

  // Meanwhile the global layer alone: the shell runs and `fmt` sees it.
  converse(s, "shell one");
  EXPECT_NE(log(s).find("first-shell-ran"), std::string::npos) << log(s);
  EXPECT_EQ(fmt_runs(), "fmt\n");

  ASSERT_EQ(answer(s, id, true).status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); })) << "the approved session_start hook runs once";
  const fs::path store = store_file();
  ASSERT_FALSE(store.empty());
  const std::string key = store.parent_path().filename().string();
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{16}"))) << key;
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json::object saved = json::parse(slurp(store)).as_object();
  EXPECT_EQ(saved.at("version"), 1);
  ASSERT_EQ(saved.at("approvals").as_array().size(), 1u) << slurp(store);
  const json::object record = saved.at("approvals").as_array()[0].as_object();
  EXPECT_EQ(record.at("kind"), "project_hooks");
  EXPECT_EQ(record.at("name"), ".ostrawind/hooks.json");
  EXPECT_EQ(std::string(record.at("digest").as_string()), sha256_of(hooks_file()));
  EXPECT_TRUE(record.contains("approved_at"));

  // Now the project's hook refuses the shell, and its negation keeps `fmt` from running.
  converse(s, "shell two");
  EXPECT_EQ(log(s).find("second-shell-ran\\n\""), std::string::npos) << log(s);
  EXPECT_NE(log(s).find("no shell in this project"), std::string::npos) << log(s);
  EXPECT_EQ(fmt_runs(), "fmt\n");
  stop(s);

  // `exec` runs both layers of the approved file.
  fs::remove(marker());
  const CommandResult ran = exec("hello");
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_TRUE(fs::exists(marker())) << ran.out;
}

TEST_F(ProjectHooksApproval, AnApprovalHoldsForItsBytesAndANoSavesNothing) {
  const Session first = start();
  stream(first, dir_ / "events-1.txt");
  const std::string id = question_id(dir_ / "events-1.txt");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(answer(first, id, true).status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  stop(first);
  const std::string approved = slurp(store_file());

  // A second daemon asks nothing and runs both layers from the start.
  fs::remove(marker());
  const Session second = start();
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  stream(second, dir_ / "events-2.txt", 3);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(slurp_or_empty(dir_ / "events-2.txt").find(kQuestionStart), std::string::npos);
  stop(second);

  // One byte more and it asks again; no saves nothing, and the next start asks again.
  spit(hooks_file(), project_hooks() + " ");
  for (const char* round : {"declined", "asked again"}) {
    SCOPED_TRACE(round);
    fs::remove(marker());
    const Session s = start();
    stream(s, dir_ / (std::string("events-") + round + ".txt"));
    const std::string asked = question_id(dir_ / (std::string("events-") + round + ".txt"));
    ASSERT_FALSE(asked.empty());
    ASSERT_EQ(answer(s, asked, false).status, 200);
    converse(s, "shell one");
    EXPECT_NE(log(s).find("first-shell-ran"), std::string::npos) << log(s);
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(slurp(store_file()), approved);
    stop(s);
  }
}

TEST_F(ProjectHooksApproval, TwoSessionsSayingYesTogetherLeaveOneRecord) {
  const Session a = start();
  const Session b = start();
  stream(a, dir_ / "events-a.txt");
  stream(b, dir_ / "events-b.txt");
  const std::string id_a = question_id(dir_ / "events-a.txt");
  const std::string id_b = question_id(dir_ / "events-b.txt");
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  std::thread yes_a([&] { EXPECT_EQ(answer(a, id_a, true).status, 200); });
  std::thread yes_b([&] { EXPECT_EQ(answer(b, id_b, true).status, 200); });
  yes_a.join();
  yes_b.join();
  // Each daemon saves before it runs the approved session_start hook.
  ASSERT_TRUE(eventually([&] { return count_of(slurp_or_empty(marker()), "started") == 2; }));
  const json::value saved = json::parse(slurp(store_file()));
  ASSERT_EQ(saved.at("approvals").as_array().size(), 1u) << slurp(store_file());
  EXPECT_EQ(saved.at("approvals").as_array()[0].at("digest").as_string(), sha256_of(hooks_file()));
}

// A reload while the start-up question is open draws no second card; once the developer said
// no, the daemon keeps the project layer off and a reload asks nothing (the next daemon asks).
TEST_F(ProjectHooksApproval, AReloadNeverAsksAgainWhatThisDaemonAsksOrWasToldNo) {
  const Session s = start();
  const fs::path events = dir_ / "events.txt";
  stream(s, events, 90);
  const std::string id = question_id(events);
  ASSERT_FALSE(id.empty());
  const auto reload = [&] {
    const Reply reloaded = request(s, "POST", "/reload", "{}");
    EXPECT_EQ(reloaded.status, 200) << reloaded.body;
  };
  // The time a second question is given to show up before the check.
  const auto asked_once = [&] {
    return !eventually([&] { return count_of(slurp_or_empty(events), kQuestionStart) != 1; }, 3s);
  };

  reload();
  EXPECT_TRUE(asked_once()) << slurp_or_empty(events);
  ASSERT_EQ(answer(s, id, false).status, 200);
  reload();
  EXPECT_TRUE(asked_once()) << slurp_or_empty(events);
  converse(s, "shell one");
  EXPECT_NE(log(s).find("first-shell-ran"), std::string::npos) << "the project's deny stays off\n" << log(s);
  EXPECT_FALSE(fs::exists(marker()));
  stop(s);

  const Session next = start();
  stream(next, dir_ / "events-next.txt");
  EXPECT_FALSE(question_id(dir_ / "events-next.txt").empty()) << "a new daemon asks again";
}

TEST_F(ProjectHooksApproval, AStoreOfAnotherVersionAsksEveryTimeAndIsLeftAlone) {
  // Find the project's store directory the way the program does, by approving once.
  const Session first = start();
  stream(first, dir_ / "events-1.txt");
  const std::string id = question_id(dir_ / "events-1.txt");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(answer(first, id, true).status, 200);
  ASSERT_TRUE(eventually([&] { return fs::exists(store_file()); }));
  stop(first);
  spit(store_file(), R"({"version":2})");

  fs::remove(marker());
  const Session s = start();
  stream(s, dir_ / "events-2.txt");
  const std::string asked = question_id(dir_ / "events-2.txt");
  ASSERT_FALSE(asked.empty()) << "an unreadable store approves nothing";
  ASSERT_EQ(answer(s, asked, true).status, 200);
  // The yes holds for this daemon; the store that did not parse is never overwritten.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker()); }));
  EXPECT_EQ(slurp(store_file()), R"({"version":2})");
}

}  // namespace
}  // namespace ow::e2e
