// Facet switches on the real daemon that `ostrawind new --no-attach` starts, with two models on a
// Chat Completions server on 127.0.0.1 and the facets configured in the user layer: POST /facet
// over curl, log.jsonl read from disk, the requests the server received, transition
// confirmations answered over the interrogative route, `/facet` and Shift+Tab in the real
// interface in tmux, and `new --facet`.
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
#include "daemon/daemonize/daemonize.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/id_gen.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon_session.hpp"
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

class FacetSwitch : public ::testing::Test, public SpawnTree {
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
    const fs::path facets = dir_ / "xdg/config/ostrawind/facets";
    spit(facets / "plan.md", facet_file("plan", "  tools: [grep]\n", "PLAN-BODY-7\n"));
    spit(facets / "pinned.md", facet_file("pinned", "  model: b\n  tools: [grep]\n", "PINNED-BODY\n"));
    spit(facets / "badpin.md", facet_file("badpin", "  model: nope\n  tools: [grep]\n", "BADPIN\n"));
    spit(facets / "gate.md",
         facet_file("gate",
                    "  tools: [grep, switch_facet]\n  facet_transitions:\n    plan: {allowed: false}\n"
                    "    review: {allowed: true, condition: \"Leave the gate for review?\"}\n    pinned: {allowed: true}\n",
                    "GATE-BODY\n"));
    spit(facets / "skillful.md", facet_file("skillful", "  tools: [grep]\n", "Use @skill:missing here.\n"));
    spit(facets / "review.md", facet_file("review", "  tools: [grep]\n", "REVIEW-BODY\n"));
  }
  static std::string facet_file(std::string_view name, std::string_view settings, std::string_view body) {
    return "---\nname: " + std::string(name) + "\nostrawind:\n" + std::string(settings) + "---\n" + std::string(body);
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
    const CommandResult spawned = run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY +
                                            " new --no-attach" + flags + " 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << spawned.out;
    id_ = m[1];
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record.credential_file_path).value().token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    const fs::path file = dir_ / ("body-" + std::to_string(++bodies_));
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(file);
    }
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path;
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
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
  std::string state_facet() const {
    const boost::json::value v = boost::json::parse(request("GET", "/state").body);
    return std::string(v.at("active_facet").as_string());
  }
  // The last request the server received, title requests left out.
  std::string last_request() const {
    std::string last;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      const std::string text = slurp(records() / (std::to_string(n) + ".json"));
      if (text.find("_infer_title") == std::string::npos) last = text;
    }
    return last;
  }
  // POST /facet in the background; the status line, then the body, lands in `file`.
  void post_facet_in_background(const std::string& body, const fs::path& file, int max_seconds = 60) const {
    const fs::path data = dir_ / ("bg-body-" + std::to_string(++bodies_));
    spit(data, body);
    run_shell("(curl -s --http1.1 --max-time " + std::to_string(max_seconds) + " -X POST -H 'Authorization: Bearer " +
              token_ + "' -H 'Content-Type: application/json' --data-binary @" + quoted(data) +
              " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + "/facet > " + quoted(file) +
              ".part 2>/dev/null; mv " + quoted(file) + ".part " + quoted(file) + ") >/dev/null 2>&1 &");
  }
  // The confirmation question's id, once /events carried it.
  std::string confirmation_id(const fs::path& events) const {
    std::string id;
    eventually([&] {
      std::smatch m;
      const std::string seen = fs::exists(events) ? slurp(events) : std::string();
      const std::regex question(R"re("interrogative_id":"([0-9a-f-]+)","question":"Leave the gate for review\?")re");
      if (!std::regex_search(seen, m, question)) return false;
      id = m[1];
      return true;
    });
    return id;
  }
  // The facet of the sync snapshot a client hydrates from.
  std::string synced_facet() const {
    std::smatch m;
    const std::string body = request("GET", "/sync").body;
    if (!std::regex_search(body, m, std::regex(R"re("selections":\{[^}]*"facet":"([^"]*)")re"))) return body;
    return m[1];
  }
  std::string state_model() const {
    const Reply state = request("GET", "/state");
    const boost::json::value v = boost::json::parse(state.body);
    return std::string(v.at("active_model").as_string());
  }

  // The daemon itself with the hidden --facet, as child-session launchers start it: a fresh
  // session, or the stopped session `id_` resumed. Its log lands in logs(); the error is the
  // start-up failure the daemonizer read.
  std::expected<void, std::string> launch_daemon(const std::optional<std::string>& facet, bool resume) {
    namespace dm = daemon;
    dm::session_store::SessionStorage storage(sessions_dir());
    core::SessionId id;
    if (resume) {
      id = *core::SessionId::parse(id_);
    } else {
      id = dm::id_gen::generate_session_id_exclusive(sessions_dir()).value();
      dm::startup_status::write_starting(sessions_dir(), id).value();
      storage.create_new_session(id, base::now_utc()).value();
      storage.release_ownership();
      ::chmod(storage.resolve_dir(id).c_str(), 0700);
    }
    const fs::path credential_file = storage.resolve_dir(id) / "credential.json";
    const auto credential = dm::credential::DaemonCredential::generate();
    credential.write_to_file(credential_file).value();
    dm::daemonize::DaemonizeRequest spawn;
    spawn.sessions_dir = sessions_dir();
    spawn.log_dir = logs();
    spawn.project_dir = project();
    spawn.session_id = id;
    spawn.exe_path = OW_BINARY;
    spawn.credential_file = credential_file;
    spawn.harness_type = "tui";
    spawn.facet = facet;
    spawn.resume = resume;
    spawn.listener = base::UniqueFd(httpd::Listener::bind_loopback_ephemeral().value().release());
    id_ = std::string(id.as_str());
    auto spawned = dm::daemonize::daemonize_and_exec(std::move(spawn));
    if (!spawned) return std::unexpected(spawned.error().display());
    daemon_pid_ = static_cast<pid_t>(spawned->pid);
    port_ = spawned->port;
    token_ = credential.token;
    return {};
  }
  void stop_session() {
    const core::SessionRecord record =
        daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
    stop_process(static_cast<pid_t>(record.pid));
    ASSERT_TRUE(eventually([&] { return daemon::registry::list_and_cleanup(sessions_dir()).empty(); }));
  }
  // The daemon's log lines holding every one of `parts`.
  std::vector<std::string> logged_lines(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(daemon_log(daemon_pid_))) {
      if (std::ranges::all_of(parts, [&](std::string_view p) { return line.find(p) != std::string::npos; }))
        out.push_back(line);
    }
    return out;
  }
  // The last facet switch log.jsonl holds, as "from>to".
  std::string last_logged_switch() const {
    std::string out;
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "facet_switch")
        out = std::string(message->at("from_facet").as_string()) + ">" + std::string(message->at("to_facet").as_string());
    }
    return out;
  }
  // The prompt `text` sent and its turn ended, or the prompt id it got.
  std::string prompt_and_wait(const std::string& text) {
    const std::size_t answers = std::ranges::count(message_types(), std::string("assistant"));
    EXPECT_EQ(request("POST", "/prompt", R"({"content":")" + text + R"("})").status, 202);
    EXPECT_TRUE(eventually([&] {
      return static_cast<std::size_t>(std::ranges::count(message_types(), std::string("assistant"))) > answers &&
             request("POST", "/facet", R"({"facet":"nope"})").status == 422;   // refused as unknown, not as busy
    }));
    for (const std::string& line : lines_of(log())) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type") == "user" &&
          message->as_object().at("content") == boost::json::string_view(text))
        return std::string(message->at("prompt_id").as_string());
    }
    return {};
  }
  void add_user_config(std::string_view text) {
    const fs::path config = dir_ / "xdg/config/ostrawind/config.yaml";
    spit(config, slurp(config) + std::string(text));
  }

  pid_t model_ = -1;
  pid_t daemon_pid_ = -1;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

std::vector<std::string> tool_names(const std::string& request_json) {
  std::vector<std::string> out;
  const boost::json::value v = boost::json::parse(request_json);
  if (const auto* tools = v.as_object().if_contains("tools"))
    for (const boost::json::value& tool : tools->as_array())
      out.emplace_back(tool.at("function").at("name").as_string());
  return out;
}

TEST_F(FacetSwitch, ASwitchIsRecordedAnnouncedAndTheNextPromptCarriesTheFacet) {
  start();
  stream("/events", dir_ / "events.txt");
  const std::string cursor(boost::json::parse(request("GET", "/sync").body).at("cursor").as_string());
  stream("/events?after=" + cursor, dir_ / "sync.txt");
  const std::size_t logged = message_types().size();
  std::this_thread::sleep_for(500ms);

  const Reply reply = request("POST", "/facet", R"({"facet":"plan"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const boost::json::object answer = boost::json::parse(reply.body).as_object();
  ASSERT_TRUE(answer.contains("resulting_cursor")) << reply.body;
  EXPECT_EQ(answer.at("resulting_cursor"), answer.at("target_revision"));
  EXPECT_EQ(state_facet(), "plan");
  ASSERT_EQ(message_types().size(), logged + 1);
  EXPECT_EQ(message_types().back(), "facet_switch");
  const boost::json::value record = boost::json::parse(lines_of(log()).back());
  EXPECT_EQ(record.at("message").at("from_facet"), "execute");
  EXPECT_EQ(record.at("message").at("to_facet"), "plan");
  EXPECT_TRUE(eventually([&] { return slurp(dir_ / "events.txt").find("\"facet_switch\"") != std::string::npos; }))
      << slurp(dir_ / "events.txt");
  EXPECT_TRUE(eventually([&] {
    const std::string sync = slurp(dir_ / "sync.txt");
    return sync.find("\"facet_changed\"") != std::string::npos &&
           sync.find(R"("from":"execute","to":"plan")") != std::string::npos;
  })) << slurp(dir_ / "sync.txt");

  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !last_request().empty(); }));
  const std::string sent = last_request();
  EXPECT_NE(sent.find("PLAN-BODY-7"), std::string::npos);
  const std::vector<std::string> names = tool_names(sent);
  EXPECT_NE(std::find(names.begin(), names.end(), "grep"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "bash"), names.end());
}

TEST_F(FacetSwitch, RefusalsChangeNothing) {
  start(" --facet gate");
  ASSERT_EQ(state_facet(), "gate");
  const struct {
    const char* body;
    int status;
    const char* answer;   // null: only the code is checked
    const char* code;
  } rows[] = {
      {R"({"facet":"gate"})", 409, R"({"code":"no_change","message":"facet is already 'gate'"})", nullptr},
      {R"({"facet":"nope"})", 422, R"({"code":"unknown_facet","message":"facet 'nope' is not registered"})", nullptr},
      {R"({"facet":"badpin"})", 400, nullptr, "unknown_facet_model"},
      {R"({"facet":"skillful"})", 422,
       R"j({"code":"facet_template_skill_failed","message":"facet 'skillful' template skill 'missing' failed (unknown)"})j",
       nullptr},
      {R"({"facet":"plan"})", 403, R"({"code":"transition_denied","message":"facet transition not allowed"})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const std::string before = log();
    const Reply reply = request("POST", "/facet", row.body);
    EXPECT_EQ(reply.status, row.status) << reply.body;
    if (row.answer) EXPECT_EQ(reply.body, row.answer);
    else EXPECT_NE(reply.body.find(std::string("\"code\":\"") + row.code + "\""), std::string::npos) << reply.body;
    EXPECT_EQ(log(), before);
    EXPECT_EQ(state_facet(), "gate");
  }

  // While a turn runs the switch is refused before the facet is looked at.
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"wait"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !requested_models().empty(); }));
  const Reply busy = request("POST", "/facet", R"({"facet":"nope"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"turn_in_flight","message":"a turn is already in flight"})");
}

TEST_F(FacetSwitch, AConditionalTransitionAsksForConfirmation) {
  start(" --facet gate");
  stream("/events", dir_ / "events.txt", 60);
  std::this_thread::sleep_for(500ms);

  // Refused: 403, nothing recorded.
  const std::string before = log();
  post_facet_in_background(R"({"facet":"review"})", dir_ / "refused.txt");
  std::string id = confirmation_id(dir_ / "events.txt");
  ASSERT_FALSE(id.empty()) << slurp(dir_ / "events.txt");
  ASSERT_EQ(request("POST", "/interrogative/" + id + "/respond", R"({"kind":"confirmation_answer","confirmed":false})")
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "refused.txt"); }));
  EXPECT_EQ(slurp(dir_ / "refused.txt"), "{\"code\":\"transition_denied\",\"message\":\"facet transition not allowed\"}\n403");
  EXPECT_EQ(log(), before);

  // Confirmed: the switch commits.
  spit(dir_ / "events.txt", "");
  post_facet_in_background(R"({"facet":"review"})", dir_ / "confirmed.txt");
  id = confirmation_id(dir_ / "events.txt");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(request("POST", "/interrogative/" + id + "/respond", R"({"kind":"confirmation_answer","confirmed":true})")
                .status,
            200);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "confirmed.txt"); }));
  EXPECT_TRUE(slurp(dir_ / "confirmed.txt").ends_with("\n200")) << slurp(dir_ / "confirmed.txt");
  EXPECT_EQ(state_facet(), "review");
  EXPECT_EQ(message_types().back(), "facet_switch");
}

TEST_F(FacetSwitch, AShutdownDuringTheConfirmationAnswersShuttingDown) {
  start(" --facet gate");
  stream("/events", dir_ / "events.txt", 60);
  std::this_thread::sleep_for(500ms);
  post_facet_in_background(R"({"facet":"review"})", dir_ / "reply.txt");
  ASSERT_FALSE(confirmation_id(dir_ / "events.txt").empty());
  const core::SessionRecord record =
      daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(id_)).value();
  ASSERT_EQ(::kill(static_cast<pid_t>(record.pid), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "reply.txt"); }));
  EXPECT_EQ(slurp(dir_ / "reply.txt"), "{\"code\":\"shutting_down\",\"message\":\"daemon is shutting down\"}\n503");
}

TEST_F(FacetSwitch, APinnedFacetSwitchesTheModelInTheSameTransaction) {
  start();
  spit(session_dir() / "log.jsonl.usage", "[]\n");
  const std::size_t logged = message_types().size();
  const Reply reply = request("POST", "/facet", R"({"facet":"pinned"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::vector<std::string> types = message_types();
  ASSERT_EQ(types.size(), logged + 2);
  EXPECT_EQ(types[logged], "model_switch_v2");
  EXPECT_EQ(types[logged + 1], "facet_switch");
  const boost::json::value record = boost::json::parse(lines_of(log())[logged]);
  EXPECT_EQ(record.at("message").at("facet_from"), "execute");
  EXPECT_EQ(record.at("message").at("facet_to"), "pinned");
  EXPECT_FALSE(fs::exists(session_dir() / "log.jsonl.usage"));
  EXPECT_EQ(state_model(), "b");
  EXPECT_EQ(state_facet(), "pinned");
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  ASSERT_TRUE(eventually([&] { return !requested_models().empty(); }));
  EXPECT_EQ(requested_models().front(), "b-1");
}

TEST_F(FacetSwitch, TheInterfaceSwitchesWithSlashFacetAndTheShiftTabPicker) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  tmux_->send_literal("/facet plan");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Facet switched from execute to plan"), 15s)) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return state_facet() == "plan"; }));
  EXPECT_TRUE(tmux_->wait_for(std::regex("facet: plan"), 15s)) << tmux_->screen();

  // Shift+Tab opens the facet picker; choosing review switches again.
  tmux_->send_keys({"BTab"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Select Facet"), 15s)) << tmux_->screen();
  tmux_->send_literal("review");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Facet switched from plan to review"), 15s)) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return state_facet() == "review"; }));
  EXPECT_TRUE(tmux_->wait_for(std::regex("facet: review"), 15s)) << tmux_->screen();
}

TEST_F(FacetSwitch, NewWithFacetStartsOnThatFacet) {
  start(" --facet plan");
  EXPECT_EQ(state_facet(), "plan");
  EXPECT_EQ(message_types().back(), "facet_switch");
}

TEST_F(FacetSwitch, AResumedDaemonWithAFacetSwitchesThroughTheTransaction) {
  start();
  ASSERT_EQ(state_facet(), "execute");
  prompt_and_wait("hello");   // a session never used is gone once its daemon stops
  stop_session();
  const auto resumed = launch_daemon("plan", true);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(state_facet(), "plan");
  EXPECT_EQ(synced_facet(), "plan");
  EXPECT_EQ(last_logged_switch(), "execute>plan") << log();
  EXPECT_EQ(logged_lines({"startup facet selected", R"("facet":"plan")", R"("source":"explicit-request")"}).size(), 1u)
      << daemon_log(daemon_pid_);
}

TEST_F(FacetSwitch, AStartUpFacetWithABrokenTemplateFallsBackToTheConfiguredDefault) {
  add_user_config("active_session:\n  default_facet: review\n");
  ASSERT_TRUE(launch_daemon("skillful", false).has_value());
  EXPECT_EQ(state_facet(), "review");
  EXPECT_EQ(last_logged_switch(), "skillful>review") << log();
  EXPECT_EQ(logged_lines({"startup facet template is broken; falling back to the configured default facet via a "
                          "startup switch",
                          R"("facet":"skillful")"})
                .size(),
            1u)
      << daemon_log(daemon_pid_);
  EXPECT_EQ(logged_lines({"facet template skill failed; trying fallback facet", R"("context":"startup")",
                          R"("facet":"skillful")", R"("skill":"missing")", R"("reason":"unknown")"})
                .size(),
            1u);
  EXPECT_EQ(logged_lines({"startup facet selected", R"("facet":"review")", R"("source":"config-default")"}).size(), 1u);
  EXPECT_TRUE(logged_lines({"startup facet seeded"}).empty()) << "the seeding reports nothing for a broken facet";
}

TEST_F(FacetSwitch, AStartUpWhoseEveryCandidateFailsEndsWithTheSwitchError) {
  spit(dir_ / "xdg/config/ostrawind/facets/execute.md", facet_file("execute", "  tools: [grep]\n", "See @skill:absent now\n"));
  auto started = launch_daemon("skillful", false);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("startup request failed: operation not available in this context: facet 'execute' "
                                 "template skill reference 'absent' failed: unknown"),
            std::string::npos)
      << started.error();
  EXPECT_TRUE(daemon::registry::list_and_cleanup(sessions_dir()).empty());
}

// Nothing is served before the start-up switch, so a confirmation could never be answered.
TEST_F(FacetSwitch, AStartUpSwitchThatNeedsConfirmationIsRefused) {
  start(" --facet gate");
  prompt_and_wait("hello");
  stop_session();
  const auto resumed = launch_daemon("review", true);
  ASSERT_FALSE(resumed.has_value());
  EXPECT_NE(resumed.error().find("startup request failed: operation not available in this context: the transition "
                                 "from facet 'gate' to 'review' asks for confirmation, which start-up cannot ask for; "
                                 "start in 'gate' and switch with /facet"),
            std::string::npos)
      << resumed.error();
}

TEST_F(FacetSwitch, ARewindPassesOverAKeptFacetWhoseTemplateNoLongerResolves) {
  start();
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"plan"})").status, 200);
  const std::string first = prompt_and_wait("first");
  ASSERT_FALSE(first.empty()) << log();
  ASSERT_EQ(request("POST", "/facet", R"({"facet":"review"})").status, 200);
  prompt_and_wait("second");
  stop_session();
  // plan's body now names a skill that does not exist.
  spit(dir_ / "xdg/config/ostrawind/facets/plan.md", facet_file("plan", "  tools: [grep]\n", "Use @skill:missing now\n"));
  const auto resumed = launch_daemon(std::nullopt, true);
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  ASSERT_EQ(state_facet(), "review");
  stream("/events", dir_ / "events.txt");
  std::this_thread::sleep_for(500ms);

  const Reply rewound = request("POST", "/rewind", R"({"to_prompt_id":")" + first + R"(","domains":["conversation"]})");
  ASSERT_EQ(rewound.status, 202) << rewound.body;
  EXPECT_EQ(state_facet(), "execute");
  EXPECT_EQ(logged_lines({"facet template skill failed; trying fallback facet", R"("context":"rewind")",
                          R"("facet":"plan")", R"("skill":"missing")"})
                .size(),
            1u)
      << daemon_log(daemon_pid_);
  EXPECT_TRUE(eventually([&] {
    return slurp(dir_ / "events.txt").find(R"("from_facet":"review","to_facet":"execute")") != std::string::npos;
  })) << slurp(dir_ / "events.txt");
}

// The model's switch_facet calls: the tool's text reaches the next request of the same turn,
// which already carries the new facet's tools.
TEST_F(FacetSwitch, TheModelSwitchesFacetsWithTheTool) {
  start();
  prompt_and_wait("hello");   // the "wait" rule reads the first request's system prompt too
  stream("/events", dir_ / "events.txt");
  std::this_thread::sleep_for(500ms);
  const struct {
    const char* facet;
    const char* result;   // the tool message's text
    const char* active;   // the facet afterwards
  } rows[] = {
      {"nope", R"("content":"invalid input")", "execute"},
      {"badpin", R"("content":"operation not available in this context: unresolved facet model pin: facet model 'nope': )",
       "execute"},
      {"plan", R"("content":"switched to facet plan")", "plan"},
  };
  for (const auto& row : rows) {
    prompt_and_wait(std::string(R"([calls=1] [call switch_facet {\"facet\":\")") + row.facet + R"(\"}])");
    const std::string sent = last_request();
    EXPECT_NE(sent.find(row.result), std::string::npos) << row.facet << ": " << sent;
    EXPECT_EQ(state_facet(), row.active) << row.facet;
  }
  EXPECT_EQ(last_logged_switch(), "execute>plan");
  // The request after the switch, in the same turn, offers plan's tools only.
  const std::vector<std::string> names = tool_names(last_request());
  EXPECT_NE(std::find(names.begin(), names.end(), "grep"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "file_write"), names.end());
  EXPECT_NE(last_request().find("PLAN-BODY-7"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return slurp(dir_ / "events.txt").find(R"("to_facet":"plan")") != std::string::npos; }));
  EXPECT_EQ(synced_facet(), "plan") << "a client hydrating from /sync sees the switch";
}

TEST_F(FacetSwitch, TheInterfaceFollowsASwitchTheModelMakes) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  prompt_and_wait("hello");   // the "wait" rule reads the first request's system prompt too
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("facet: execute"), 30s)) << tmux_->screen();
  tmux_->send_literal(R"([calls=1] [call switch_facet {"facet":"plan"}])");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("facet: plan"), 30s)) << tmux_->screen();
  EXPECT_TRUE(eventually([&] { return state_facet() == "plan"; }));
}

TEST_F(FacetSwitch, CancellingTheTurnEndsTheToolsConfirmation) {
  start(" --facet gate");
  prompt_and_wait("hello");
  stream("/events", dir_ / "events.txt", 60);
  std::this_thread::sleep_for(500ms);
  const std::size_t switches = std::ranges::count(message_types(), std::string("facet_switch"));
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"[calls=1] [call switch_facet {\"facet\":\"review\"}]"})").status,
            202);
  ASSERT_FALSE(confirmation_id(dir_ / "events.txt").empty()) << slurp(dir_ / "events.txt");
  const Reply cancelled = request("POST", "/turn/cancel");
  ASSERT_LT(cancelled.status, 300) << cancelled.body;
  EXPECT_TRUE(eventually([&] {
    return log().find("operation not available in this context: turn cancelled while waiting for facet confirmation") !=
           std::string::npos;
  })) << log();
  EXPECT_EQ(state_facet(), "gate");
  EXPECT_EQ(std::ranges::count(message_types(), std::string("facet_switch")), static_cast<std::ptrdiff_t>(switches));
}

}  // namespace
}  // namespace ow::e2e
