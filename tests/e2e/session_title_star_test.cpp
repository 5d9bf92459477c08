// The session's title and star set through the real daemon that `ostrawind new --no-attach`
// starts: POST /title and POST /session/star called by a python3 client that checks every body
// against its schema, /events and the sync stream read by the same client, session.json and
// record.json read (and broken) on disk; then `/title` and `/star-session` typed into the real
// interface in tmux.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "core/wire/session_bodies.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_metadata.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using daemon::routes::testing::SseDriver;
using ::testing::HasSubstr;

const std::string kConfig = scripted_config("        - {matcher: {exact: wait}, response: hang}\n", {},
                                            "{ignore: {text: Done.}}");

fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

class session_title_star : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(daemon::routes::testing::have_python_jsonschema(), "python3-jsonschema");
    // The operator's own configuration, as a user keeps it.
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", kConfig);
    fs::create_directories(schemas());
    daemon::routes::testing::write_event_and_sync_schemas(schemas());
    daemon::routes::testing::write_schema(schemas(), "title", rl::ops_of<core::SessionTitleResponse>());
    daemon::routes::testing::write_schema(schemas(), "star", rl::ops_of<core::SessionStarResponse>());
  }
  void TearDown() override {
    driver_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }

  fs::path schemas() const { return dir_ / "schemas"; }

  void start() {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    id_ = m[1];
    attach();
  }
  void attach() {
    record_ = daemon::registry::read_for_session(sessions_dir(), session_id()).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record_.credential_file_path).value().token;
    driver_.reset();
    driver_.emplace(record_.port, token_, schemas());
    const json::object snapshot = json::parse(get("/sync").body).as_object();
    cursor_ = std::string(snapshot.at("cursor").as_string());
    ASSERT_EQ(driver_->open("events", "/events", "event").at("status"), 200);
    ASSERT_EQ(driver_->open("sync", "/events?after=" + cursor_, "sync").at("status"), 200);
    events_.clear();
    records_.clear();
  }
  // SIGTERM, then `ostrawind continue --no-attach` brings the same session back.
  void restart() {
    driver_.reset();
    ::kill(static_cast<pid_t>(record_.pid), SIGTERM);
    reap(static_cast<pid_t>(record_.pid));
    const CommandResult ran = run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY +
                                        " continue --no-attach " + id_ + " 2>&1");
    ASSERT_THAT(ran.out, ::testing::StartsWith("session_id=" + id_ + " port="));
    attach();
  }

  core::SessionId session_id() const { return *core::SessionId::parse(id_); }
  fs::path session_dir() const { return record_.credential_file_path->parent_path(); }
  daemon::session_metadata::SessionMetadata metadata() const {
    auto read = daemon::session_metadata::read_session_metadata(sessions_dir(), session_id());
    if (!read) throw std::runtime_error(read.error().display());
    return *read;
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply answer_of(const json::object& answer) const {
    EXPECT_TRUE(answer.at("invalid").as_array().empty()) << json::serialize(answer);
    return {static_cast<int>(answer.at("status").as_int64()), std::string(answer.at("body").as_string())};
  }
  Reply get(const std::string& path) { return answer_of(driver_->request(path)); }
  Reply post(const std::string& path, const std::string& body = {}) {
    const json::object by_status{{"200", path == "/title" ? "title" : "star"}, {"400", "error"}, {"409", "protocol_error"},
                                 {"500", "error"}, {"503", "error"}};
    if (body.empty()) return answer_of(driver_->request(path, by_status, true, "POST"));
    return answer_of(driver_->post(path, body, by_status));
  }
  static std::string title_body(const std::string& title, const json::object& context = {}) {
    json::object body{{"title", title}};
    if (!context.empty()) body["operation_context"] = context;
    return json::serialize(body);
  }
  Reply set_title(const std::string& title, const json::object& context = {}) {
    return post("/title", title_body(title, context));
  }
  // A fresh operation of the current window, as a client builds it from GET /sync.
  json::object operation() {
    const json::object snapshot = json::parse(get("/sync").body).as_object();
    return {{"daemon_epoch", snapshot.at("daemon_epoch")},
            {"window", snapshot.at("operation_window").at("token")},
            {"operation", core::ClientOperationId::new_v7().to_string()}};
  }
  json::object state() { return json::parse(get("/state").body).as_object(); }
  std::string state_title() { return std::string(state().at("session_title").as_string()); }
  bool state_starred() {
    const json::object s = state();
    return s.contains("session_starred") && s.at("session_starred").as_bool();
  }

  // Reads the stream's frames into `into` until `done` holds for the last one read.
  bool read_until(const std::string& stream, std::vector<json::object>& into,
                  const std::function<bool(const json::object&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
  bool title_record_seen(const std::string& title) {
    return read_until("sync", records_, [&](const json::object& r) {
      return r.at("record").at("type") == "title_changed" && r.at("record").at("title") == json::value(title);
    });
  }
  std::size_t title_records() const {
    std::size_t n = 0;
    for (const json::object& r : records_) n += r.at("record").at("type") == "title_changed";
    return n;
  }

  std::string id_, token_, cursor_;
  core::SessionRecord record_;
  std::optional<SseDriver> driver_;
  std::vector<json::object> events_, records_;
};

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST_F(session_title_star, TheTitleRulesDecideWhatIsStored) {
  start();
  const std::string fallback = state_title();
  ASSERT_EQ(fallback, project().parent_path().filename().string() + "/project") << "outside a repository";
  const std::string too_long = R"({"code":"title_too_long","message":"session title must be at most 120 characters"})";
  const std::string control =
      R"({"code":"title_contains_control_character","message":"session title must not contain control characters"})";
  struct Row {
    std::string name, title;
    int status;
    std::string error;                   // the 400 body
    std::string effective;               // the 200's title
    bool overridden;
    std::optional<std::string> stored;   // session.json's override after the row
  };
  const std::string wide = repeat("\u00E9", 120);
  const std::vector<Row> rows = {
      {"120 two-byte characters", wide, 200, "", wide, true, wide},
      {"121 characters", repeat("a", 121), 400, too_long, "", false, wide},
      {"an inner line feed", "Release\nnotes", 400, control, "", false, wide},
      {"a long title with a tab", repeat("a", 100) + "\t" + repeat("b", 100), 400, control, "", false, wide},
      {"a trailing line feed", "Release notes\n", 200, "", "Release notes", true, "Release notes"},
      {"spaces only clear", "   ", 200, "", fallback, false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Reply reply = set_title(row.title);
    ASSERT_EQ(reply.status, row.status) << reply.body;
    if (row.status == 400) {
      EXPECT_EQ(reply.body, row.error);
    } else {
      const auto body = rl::from_json<core::SessionTitleResponse>(reply.body);
      EXPECT_EQ(body.title, row.effective);
      EXPECT_EQ(body.overridden, row.overridden);
      EXPECT_EQ(body.title_applied, row.overridden) << "no inferred title yet";
    }
    EXPECT_EQ(metadata().overridden_title, row.stored);
    EXPECT_EQ(state_title(), row.stored.value_or(fallback));
  }
  // The framework's plain-text rejections come before any title rule.
  EXPECT_EQ(driver_->post("/title", R"({"name":"x"})").at("status"), 422);
  EXPECT_EQ(driver_->post("/title", R"({"title":)").at("status"), 400);
  EXPECT_EQ(driver_->post("/title", R"({"title":"x"})", {}, "text/plain").at("status"), 415);
  EXPECT_EQ(state_title(), fallback);
  EXPECT_EQ(title_records(), 0u) << "nothing read from the sync stream yet";
}

TEST_F(session_title_star, ATitleIsDurableAnnouncedPublishedAndOutlivesARestart) {
  start();
  const Reply set = set_title("Release notes");
  ASSERT_EQ(set.status, 200) << set.body;
  const auto body = rl::from_json<core::SessionTitleResponse>(set.body);
  EXPECT_EQ(body.title, "Release notes");
  EXPECT_TRUE(body.overridden);
  EXPECT_EQ(body.title_applied, true);
  ASSERT_TRUE(body.resulting_cursor);
  EXPECT_EQ(body.resulting_cursor, body.target_revision);

  EXPECT_EQ(state_title(), "Release notes");
  EXPECT_EQ(state().at("title_applied"), true);
  EXPECT_EQ(json::parse(get("/sync/summary").body).at("title"), "Release notes");
  EXPECT_EQ(metadata().overridden_title, "Release notes");
  EXPECT_EQ(daemon::registry::read_for_session(sessions_dir(), session_id())->session_title, "Release notes");

  ASSERT_TRUE(read_until("events", events_, [](const json::object& e) { return e.at("type") == "session_title_changed"; }));
  EXPECT_EQ(json::serialize(events_.back()),
            R"({"type":"session_title_changed","title":"Release notes","source":"operator","title_applied":true})");
  ASSERT_TRUE(title_record_seen("Release notes"));
  EXPECT_EQ(json::serialize(records_.back().at("record")),
            R"({"type":"title_changed","title":"Release notes","title_applied":true})");
  EXPECT_EQ(records_.back().at("revision").as_string(), body.target_revision->as_str());

  // A session nobody spoke in is removed when its daemon stops: one turn keeps it.
  ASSERT_EQ(driver_->post("/prompt", json::serialize(json::object{{"content", "hello"}})).at("status"), 202);
  ASSERT_TRUE(read_until("events", events_, [](const json::object& e) { return e.at("type") == "turn_outcome_v1"; }));
  restart();
  EXPECT_EQ(state_title(), "Release notes") << "resume reads session.json";
  const Reply cleared = set_title("");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_THAT(cleared.body, HasSubstr(R"("overridden":false,"title_applied":false)"));
  EXPECT_EQ(metadata().overridden_title, std::nullopt);
  EXPECT_NE(daemon::registry::read_for_session(sessions_dir(), session_id())->session_title, "Release notes");
}

TEST_F(session_title_star, ACorrelatedTitleIsAppliedOnceAndReplayed) {
  start();
  const json::object op = operation();
  const Reply first = set_title("Release notes", op);
  ASSERT_EQ(first.status, 200) << first.body;
  const Reply again = set_title("Release notes", op);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  // The digest takes the title as received: padding it is another payload.
  const Reply padded = set_title(" Release notes ", op);
  EXPECT_EQ(padded.status, 409) << padded.body;
  EXPECT_THAT(padded.body, HasSubstr(R"("code":"operation_payload_conflict")"));

  // A refused title reserves nothing: the same operation then takes a valid one.
  const json::object second = operation();
  EXPECT_EQ(set_title("a\nb", second).status, 400);
  const Reply valid = set_title("Second", second);
  EXPECT_EQ(valid.status, 200) << valid.body;

  ASSERT_TRUE(title_record_seen("Second"));
  EXPECT_EQ(title_records(), 2u) << "the replay published nothing";
}

TEST_F(session_title_star, ARegistryWriteFailureKeepsThePreviousTitle) {
  start();
  ASSERT_EQ(set_title("Old").status, 200);
  const fs::path record_file = session_dir() / "record.json";
  const std::string kept = slurp(record_file);
  fs::remove(record_file);
  fs::create_directory(record_file);

  const Reply failed = set_title("New");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_THAT(failed.body, HasSubstr(R"({"code":"registry_write_failed","message":")"));
  EXPECT_EQ(state_title(), "Old");
  EXPECT_EQ(metadata().overridden_title, "Old") << "session.json was put back too";

  // A correlated failure is kept: its first answer and every repetition replay the stored text.
  const json::object op = operation();
  const Reply stored = set_title("New", op);
  EXPECT_EQ(stored.status, 500);
  const std::string message(json::parse(failed.body).at("message").as_string());
  EXPECT_EQ(stored.body, json::serialize(json::object{{"code", "operation_replay_failed"}, {"message", message}}));
  EXPECT_EQ(set_title("New", op).body, stored.body);
  EXPECT_EQ(state_title(), "Old");

  fs::remove(record_file);
  spit(record_file, kept);
  ASSERT_EQ(set_title("New").status, 200);
  ASSERT_TRUE(title_record_seen("New"));
  EXPECT_EQ(title_records(), 2u) << "the failures published nothing";
}

TEST_F(session_title_star, TheStarFlipsTheValueOnDisk) {
  start();
  const bool began = metadata().starred;
  EXPECT_FALSE(began);
  EXPECT_FALSE(state_starred());
  EXPECT_EQ(post("/session/star").body, R"({"starred":true})");
  EXPECT_TRUE(metadata().starred);
  EXPECT_TRUE(state_starred());
  EXPECT_EQ(post("/session/star").body, R"({"starred":false})");
  EXPECT_EQ(metadata().starred, began);
  EXPECT_FALSE(state_starred());

  // Another writer's edit is where the next toggle starts.
  auto edited = metadata();
  edited.starred = true;
  ASSERT_TRUE(daemon::session_metadata::write_session_metadata(sessions_dir(), session_id(), edited));
  EXPECT_EQ(post("/session/star").body, R"({"starred":false})");
  EXPECT_FALSE(metadata().starred);
  EXPECT_EQ(post("/session/star").body, R"({"starred":true})");

  // A file that does not read is left as it is, and so is the flag.
  const fs::path file = daemon::session_metadata::metadata_path(sessions_dir(), session_id());
  const std::string good = slurp(file);
  spit(file, "{not json");
  const Reply refused = post("/session/star");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.body, HasSubstr(R"({"code":"metadata_write_failed","message":"failed to deserialize session metadata: )"));
  EXPECT_EQ(slurp(file), "{not json");
  EXPECT_TRUE(state_starred());
  spit(file, good);

  // A turn does not hold the star back.
  ASSERT_EQ(driver_->post("/prompt", json::serialize(json::object{{"content", "wait"}})).at("status"), 202);
  ASSERT_TRUE(read_until("sync", records_, [](const json::object& r) { return r.at("record").at("type") == "turn_started"; }));
  EXPECT_EQ(post("/session/star").body, R"({"starred":false})");
  EXPECT_EQ(post("/session/star").body, R"({"starred":true})");
  EXPECT_EQ(set_title("During a turn").status, 200);

  restart();
  EXPECT_TRUE(state_starred()) << "the flag is seeded from session.json";
  EXPECT_EQ(state_title(), "During a turn");
}

// The metadata lock makes each toggle's read, negation and write one step: two requests at
// once always answer true and false, and the pair leaves the session as it was.
TEST_F(session_title_star, TwoConcurrentTogglesNeverReadTheSameValue) {
  start();
  ASSERT_FALSE(metadata().starred);
  const std::string toggle = "curl -s --http1.1 -X POST -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
                             std::to_string(record_.port) + "/session/star";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path a = dir_ / "star-a.json", b = dir_ / "star-b.json";
    run_shell(toggle + " >" + quoted(a) + " & " + toggle + " >" + quoted(b) + " & wait");
    std::vector<std::string> answers{slurp(a), slurp(b)};
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"starred":false})", R"({"starred":true})"}));
    EXPECT_FALSE(metadata().starred);
    EXPECT_FALSE(state_starred());
  }
}

// The interface in tmux, outside tmux's own title handling, against its own daemon.
class session_title_star_tmux : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    spit(dir_ / "xdg/config/ostrawind/config.yaml", kConfig);
    const std::string script =
        "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
  }
  bool wait(std::string_view text, std::chrono::milliseconds timeout = 15s) const {
    return tmux_->wait_for(literal(text), timeout);
  }
  void submit(std::string_view line) const {
    tmux_->send_literal(line);
    tmux_->send_keys({"Enter"});
  }
  std::string pane_title() const {
    std::string out = tmux_->tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool wait_title_ending(std::string_view end) const {
    for (int i = 0; i < 500; ++i) {
      if (pane_title().ends_with(end)) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the window title stayed \"%s\"\n", pane_title().c_str());
    return false;
  }
  // The sidebar's session line, from "id: " to its border or the end of the row, trailing
  // blanks cut.
  std::string session_line() const {
    const std::string screen = tmux_->screen();
    const auto at = screen.find("id: ");
    if (at == std::string::npos) return {};
    std::string line = screen.substr(at, screen.find('\n', at) - at);
    if (const auto border = line.find("\u2502"); border != std::string::npos) line.erase(border);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }
  bool wait_session_line(const std::function<bool(const std::string&)>& done) const {
    for (int i = 0; i < 500; ++i) {
      if (done(session_line())) return true;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "the session line stayed \"%s\"\n", session_line().c_str());
    return false;
  }

  std::optional<TmuxSession> tmux_;
};

TEST_F(session_title_star_tmux, TitleAndStarCommands) {
  ASSERT_TRUE(wait("perms: ", 30s)) << tmux_->screen();
  ASSERT_TRUE(wait("id: ")) << tmux_->screen();

  submit("/title Release notes");
  // The request's flash, or the answer's that replaces it within milliseconds.
  EXPECT_TRUE(tmux_->wait_for(std::regex("(Setting title to|Title set to) Release notes"), 15s)) << tmux_->screen();
  EXPECT_TRUE(wait_title_ending("Release notes"));

  submit("/star-session");
  EXPECT_TRUE(wait_session_line([](const std::string& line) { return line.ends_with(" *"); })) << tmux_->screen();
  submit("/star-session");
  EXPECT_TRUE(wait_session_line([](const std::string& line) { return !line.empty() && !line.ends_with(" *"); }))
      << tmux_->screen();

  const auto records = daemon::registry::list_and_cleanup(sessions_dir());
  ASSERT_EQ(records.size(), 1u);
  const auto stored = daemon::session_metadata::read_session_metadata(sessions_dir(), records.front().session_id);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->overridden_title, "Release notes");
  EXPECT_FALSE(stored->starred);
}

}  // namespace
}  // namespace ow::e2e
