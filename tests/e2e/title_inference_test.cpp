// Session title inference through the real daemon that `ostrawind new --no-attach` starts. The
// user's configuration has a main model and the mini tier's group of two models `a` and `b`,
// each on a python3 Chat Completions server of its own on 127.0.0.1 that records every request
// (body and headers) and answers title requests from a script. Checked on disk (session.json,
// record.json), on /events and on the sync stream read by a python3 client that checks every
// body against its schema; and in the real interface in tmux, whose window title follows.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using daemon::routes::testing::SseDriver;

constexpr std::string_view kFeedback =
    "\n\nYour previous title \"one two three four five six seven\" was rejected: title had 7 words (must be at most 5). "
    "Please try again with a title that is at most 5 words and fewer than 30 characters.";

bool wait_until(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

fs::path sessions_dir() { return daemon::path_helpers::resolve_sessions_dir(std::nullopt).value(); }

// One fake model server and what it recorded.
struct FakeModel {
  fs::path dir;
  pid_t pid = -1;

  fs::path port_file() const { return dir / "port"; }
  fs::path records() const { return dir / "requests"; }
  std::string port() const { return session_history::testing::slurp(port_file()); }
  // The recorded bodies, each with its headers.
  std::vector<std::pair<json::object, json::object>> requests() const {
    std::vector<std::pair<json::object, json::object>> out;
    for (std::size_t n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      out.emplace_back(json::parse(session_history::testing::slurp(records() / (std::to_string(n) + ".json"))).as_object(),
                       json::parse(session_history::testing::slurp(records() / (std::to_string(n) + ".headers"))).as_object());
    }
    return out;
  }
  std::vector<std::pair<json::object, json::object>> title_requests() const {
    std::vector<std::pair<json::object, json::object>> out;
    for (auto& request : requests())
      if (json::serialize(request.first).find(R"("name":"_infer_title")") != std::string::npos) out.push_back(std::move(request));
    return out;
  }
};

std::string system_prompt(const json::object& body) {
  const json::object& first = body.at("messages").as_array().at(0).as_object();
  if (first.at("role") != "system") return {};
  return std::string(first.at("content").as_string());
}

class title_inference : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    OW_SKIP_WITHOUT_PEER(daemon::routes::testing::have_python_jsonschema(), "python3-jsonschema");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    fs::create_directories(schemas());
    daemon::routes::testing::write_event_and_sync_schemas(schemas());
    daemon::routes::testing::write_schema(schemas(), "title", rl::ops_of<core::SessionTitleResponse>());
  }
  void TearDown() override {
    driver_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir())) {
      ::kill(static_cast<pid_t>(record.pid), SIGTERM);
      reap(static_cast<pid_t>(record.pid));
    }
    for (FakeModel* model : {&main_, &a_, &b_}) {
      if (model->pid <= 0) continue;
      ::kill(model->pid, SIGTERM);
      reap(model->pid);
    }
  }

  // The three servers (a's and b's title answers as given) and the user's configuration.
  void serve(std::string_view a_titles, std::string_view b_titles) {
    start_model(main_, "main", "");
    start_model(a_, "a", a_titles);
    start_model(b_, "b", b_titles);
    auto provider = [](std::string_view name, const FakeModel& m) {
      return "  " + std::string(name) +
             ":\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
             "    url: \"http://127.0.0.1:" + m.port() + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n";
    };
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n" + provider("main", main_) + provider("pa", a_) + provider("pb", b_) +
             "models:\n"
             "  m: {provider: main, provider_name: m-1, class: full, context_window: 100000}\n"
             "  a: {provider: pa, provider_name: a-1, class: mini, context_window: 100000}\n"
             "  b: {provider: pb, provider_name: b-1, class: mini, context_window: 100000}\n"
             "modelgroups:\n  \"ostrawind:default_model_mini\": [a, b]\n"
             "daemon:\n  cache_warming: never\n");
    spit(project() / ".ostrawind" / "permissions.yaml", "version: 2\nallow: [{tool: glob}]\n");
  }
  void start_model(FakeModel& model, const std::string& name, std::string_view titles) {
    model.dir = dir_ / ("model-" + name);
    fs::create_directories(model.records());
    const fs::path titles_file = model.dir / "titles.json";
    if (!titles.empty()) spit(titles_file, std::string(titles));
    model.pid = ::fork();
    if (model.pid == 0) {
      if (!titles.empty()) ::setenv("FAKE_TITLES", titles_file.c_str(), 1);
      const std::string script = std::string(OW_SOURCE_DIR) + "/tests/e2e/fake_chat_completions.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), model.port_file().c_str(), model.records().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(model.port_file()); }));
  }

  fs::path schemas() const { return dir_ / "schemas"; }
  void start() {
    const CommandResult ran =
        run_shell("cd " + quoted(project()) + " && env -u TMUX -u ZELLIJ " + OW_BINARY + " new --no-attach 2>&1");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ran.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) << ran.out;
    id_ = *core::SessionId::parse(m[1].str());
    record_ = daemon::registry::read_for_session(sessions_dir(), id_).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*record_.credential_file_path).value().token;
    driver_.emplace(record_.port, token_, schemas());
    const json::object snapshot = json::parse(answer_of(driver_->request("/sync"))).as_object();
    ASSERT_EQ(driver_->open("events", "/events", "event").at("status"), 200);
    ASSERT_EQ(driver_->open("sync", "/events?after=" + std::string(snapshot.at("cursor").as_string()), "sync").at("status"),
              200);
  }
  std::string answer_of(const json::object& answer) const {
    EXPECT_TRUE(answer.at("invalid").as_array().empty()) << json::serialize(answer);
    return std::string(answer.at("body").as_string());
  }

  // Reads one more frame of the stream into `into`; false when none came in time.
  bool read_one(const std::string& stream, std::vector<json::object>& into) {
    for (;;) {
      const json::object got = driver_->frames(stream, 1, 60);
      EXPECT_TRUE(got.at("invalid").as_array().empty()) << json::serialize(got);
      const json::array& frames = got.at("frames").as_array();
      if (frames.empty()) return false;
      const json::value& data = frames.front().at("data");
      if (!data.is_string()) continue;
      into.push_back(json::parse(data.as_string()).at("event").as_object());
      return true;
    }
  }
  // The next entry from `cursor` on that `done` holds for, reading frames as needed; each
  // kind of wait keeps its own cursor over the one list.
  std::optional<json::object> next_of(const std::string& stream, std::vector<json::object>& list, std::size_t& cursor,
                                      const std::function<bool(const json::object&)>& done) {
    for (;;) {
      for (; cursor < list.size(); ++cursor)
        if (done(list[cursor])) return list[cursor++];
      if (!read_one(stream, list)) return std::nullopt;
    }
  }
  // One prompt turn to its outcome.
  void turn(const std::string& prompt) {
    ASSERT_EQ(driver_->post("/prompt", json::serialize(json::object{{"content", prompt}})).at("status"), 202);
    ASSERT_TRUE(next_of("events", events_, outcome_at_, [](const json::object& e) { return e.at("type") == "turn_outcome_v1"; }));
  }
  std::optional<json::object> next_title_event() {
    return next_of("events", events_, title_event_at_,
                   [](const json::object& e) { return e.at("type") == "session_title_changed"; });
  }
  std::optional<json::object> next_title_record() {
    return next_of("sync", records_, title_record_at_,
                   [](const json::object& r) { return r.at("record").at("type") == "title_changed"; });
  }
  std::size_t count_of_type(const std::vector<json::object>& list, std::string_view type, bool record) const {
    std::size_t n = 0;
    for (const json::object& e : list) n += (record ? e.at("record").at("type") : e.at("type")) == json::value(type);
    return n;
  }
  daemon::session_metadata::SessionMetadata metadata() const {
    return daemon::session_metadata::read_session_metadata(sessions_dir(), id_).value();
  }
  bool inferred_title_stored(const std::string& title) const {
    return wait_until([&] {
      auto read = daemon::session_metadata::read_session_metadata(sessions_dir(), id_);
      return read && read->inferred_title == title;
    });
  }
  std::string registry_title() const { return daemon::registry::read_for_session(sessions_dir(), id_)->session_title; }

  FakeModel main_, a_, b_;
  core::SessionId id_;
  std::string token_;
  core::SessionRecord record_;
  std::optional<SseDriver> driver_;
  std::vector<json::object> events_, records_;
  std::size_t outcome_at_ = 0, title_event_at_ = 0, title_record_at_ = 0;
};

TEST_F(title_inference, TheFourthRequestOfATurnNamesTheSessionOnce) {
  serve(R"([{"title": "Compaction work"}])", R"([{"title": "never asked"}])");
  start();
  // Three requests: two tool calls and the answer.
  turn("[calls=2] look around");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(a_.title_requests().empty()) << "three requests start nothing";

  turn("[calls=5] compact the session history");
  ASSERT_TRUE(inferred_title_stored("Compaction work"));
  const auto titles = a_.title_requests();
  ASSERT_EQ(titles.size(), 1u);
  const json::object& body = titles[0].first;
  const json::array& tools = body.at("tools").as_array();
  ASSERT_EQ(tools.size(), 1u) << "the title tool and no tool of the session";
  EXPECT_EQ(tools[0].at("function").at("name"), "_infer_title");
  EXPECT_THAT(system_prompt(body), ::testing::StartsWith("You summarize the conversation so far into a short session title."));
  EXPECT_THAT(json::serialize(body.at("messages")), ::testing::HasSubstr("[calls=5] compact the session history"));

  EXPECT_EQ(registry_title(), "Compaction work");
  const auto event = next_title_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(json::serialize(*event),
            R"({"type":"session_title_changed","title":"Compaction work","source":"inferred","title_applied":true})");
  const auto record = next_title_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(json::serialize(record->at("record")), R"({"type":"title_changed","title":"Compaction work","title_applied":true})");
  EXPECT_EQ(json::parse(answer_of(driver_->request("/state"))).at("session_title"), "Compaction work");

  turn("[calls=4] and once more");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(a_.title_requests().size(), 1u) << "a named session sends no title request";
  EXPECT_TRUE(b_.title_requests().empty());
  EXPECT_EQ(count_of_type(events_, "session_title_changed", false), 1u);
}

TEST_F(title_inference, ARejectedTitleComesBackAsFeedback) {
  serve(R"([{"title": "one two three four five six seven"}, {"title": "Compaction work"}])", R"([{"title": "never"}])");
  start();
  turn("[calls=4] compact the session history");
  ASSERT_TRUE(inferred_title_stored("Compaction work"));
  const auto titles = a_.title_requests();
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_THAT(system_prompt(titles[0].first), ::testing::Not(::testing::HasSubstr("Your previous title")));
  EXPECT_THAT(system_prompt(titles[1].first), ::testing::EndsWith(std::string(kFeedback)));
  EXPECT_EQ(titles[0].second.at("x-ostrawind-conversation"), titles[1].second.at("x-ostrawind-conversation"))
      << "one one-shot identity for the episode";
}

TEST_F(title_inference, AFailingFirstMemberFailsOverToTheSecond) {
  serve(R"([{"status": 500}])", R"([{"title": "Compaction work"}])");
  start();
  turn("[calls=4] compact the session history");
  ASSERT_TRUE(inferred_title_stored("Compaction work"));
  const auto on_a = a_.title_requests();
  const auto on_b = b_.title_requests();
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_a[0].second.at("x-ostrawind-conversation"), on_b[0].second.at("x-ostrawind-conversation"))
      << "the same one-shot identifier";
  EXPECT_EQ(json::serialize(on_a[0].first.at("messages")), json::serialize(on_b[0].first.at("messages")))
      << "the same context";
  EXPECT_EQ(on_b[0].first.at("model"), "b-1");
  EXPECT_EQ(registry_title(), "Compaction work");
}

TEST_F(title_inference, AnOperatorTitleKeepsTheRegistryEventAndRecord) {
  serve(R"([{"title": "Compaction work"}])", R"([{"title": "never"}])");
  start();
  const json::object set =
      driver_->post("/title", json::serialize(json::object{{"title", "Mine"}}), {{"200", "title"}, {"500", "error"}});
  ASSERT_EQ(set.at("status"), 200) << json::serialize(set);
  ASSERT_TRUE(next_title_event());
  ASSERT_TRUE(next_title_record());

  turn("[calls=4] compact the session history");
  ASSERT_TRUE(inferred_title_stored("Compaction work"));
  EXPECT_EQ(metadata().overridden_title, "Mine");
  EXPECT_EQ(registry_title(), "Mine");
  const auto event = next_title_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(json::serialize(*event), R"({"type":"session_title_changed","title":"Mine","source":"inferred","title_applied":true})");
  const auto record = next_title_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(json::serialize(record->at("record")), R"({"type":"title_changed","title":"Mine","title_applied":true})");
  EXPECT_EQ(json::parse(answer_of(driver_->request("/state"))).at("session_title"), "Mine");
}

TEST_F(title_inference, TheInterfaceShowsTheInferredTitle) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  serve(R"([{"title": "Compaction work"}])", R"([{"title": "never"}])");
  const std::string script =
      "cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + "; echo exit=$?; exec sleep 600";
  TmuxSession tmux(TmuxOptions{{"bash", "--norc", "-c", script}, 120, 40});
  ASSERT_TRUE(tmux.wait_for(literal("perms: "), std::chrono::seconds(30))) << tmux.screen();
  tmux.send_literal("[calls=4] compact the session history");
  tmux.send_keys({"Enter"});
  auto pane_title = [&] {
    std::string out = tmux.tmux({"display-message", "-p", "-t", "t", "#{pane_title}"}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  EXPECT_TRUE(wait_until([&] { return pane_title().ends_with("Compaction work"); })) << pane_title();
  EXPECT_EQ(a_.title_requests().size(), 1u);
}

}  // namespace
}  // namespace ow::e2e
