// Configuration reloads on the real daemon that `ostrawind new --no-attach` starts, with its
// configuration in the user layer and two Chat Completions servers on 127.0.0.1: POST /reload
// over curl, the requests each server received, the event stream, log.jsonl read from disk,
// GET /files, and `/daemon-reload` and `/reload` typed into the real interface in tmux.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "cli_session.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/session_store.hpp"
#include "daemon_session.hpp"
#include "e2e_helpers.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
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

// A request whose newest input says "hold-on" is answered after four seconds.
constexpr std::string_view kRules = R"([{"last": "hold-on", "delay": 4, "text": "waited"}])";

struct FakeServer {
  pid_t pid = -1;
  fs::path dir;
  fs::path port_file() const { return dir / "port"; }
  fs::path records() const { return dir / "requests"; }
  std::string port() const { return slurp(port_file()); }
  // Model requests received, title requests left out.
  int requests() const {
    int count = 0;
    for (int n = 1; fs::exists(records() / (std::to_string(n) + ".json")); ++n) {
      if (slurp(records() / (std::to_string(n) + ".json")).find("_infer_title") == std::string::npos) ++count;
    }
    return count;
  }
};

class ConfigReload : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl_and_python3(), "curl and python3");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    spit(dir_ / "rules.json", std::string(kRules));
    for (FakeServer* server : {&first_, &second_}) {
      server->dir = dir_ / (server == &first_ ? "first" : "second");
      server->pid = start_fake_chat_completions(server->port_file(), server->records(), dir_ / "rules.json");
      ASSERT_FALSE(server->port().empty()) << "the fake model server did not start";
    }
    fs::remove(project() / ".ostrawind" / "config.yaml");
    write_config(first_);
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& record : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(record.pid));
    for (FakeServer* server : {&first_, &second_}) {
      if (server->pid > 0) {
        ::kill(server->pid, SIGTERM);
        SpawnTree::reap(server->pid);
      }
    }
    ::unsetenv("OSTRAWIND_DATA_PATH");
  }

  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path user_config() const { return dir_ / "xdg/config/ostrawind/config.yaml"; }

  // Models "a" and "b" on provider "fake" at `server`; `models` and `tail` add YAML, `groups`
  // replaces the model groups beside the default one.
  static std::string config_text(const FakeServer& server, const std::string& models = {}, const std::string& tail = {},
                                 const std::string& groups = "  pair: [a, b]\n", const std::string& default_model = "a") {
    return "providers:\n  fake:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
           "    url: \"http://127.0.0.1:" + server.port() + "/v1\"\n    auth: {type: static_key, key: \"sk-test\"}\n"
           "models:\n"
           "  a: {provider: fake, provider_name: a-1, class: full, context_window: 100000}\n"
           "  b: {provider: fake, provider_name: b-1, class: full, context_window: 100000}\n" + models +
           "modelgroups:\n" + groups + "  \"ostrawind:default_model_full\": " + default_model + "\n"
           "daemon:\n  cache_warming: never\n" + tail;
  }
  std::string default_naming(const std::string& model) const { return config_text(second_, {}, {}, "  pair: [a, b]\n", model); }
  void write_config(const FakeServer& server, const std::string& models = {}, const std::string& tail = {}) const {
    spit(user_config(), config_text(server, models, tail));
  }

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
  void stream(const std::string& path, const fs::path& file, int seconds = 40) const {
    run_shell("curl -sN --http1.1 --max-time " + std::to_string(seconds) + " -H 'Authorization: Bearer " + token_ +
              "' http://127.0.0.1:" + std::to_string(port_) + path + " > " + quoted(file) + " 2>/dev/null &");
  }
  fs::path session_dir() const {
    return daemon::session_store::SessionStorage(sessions_dir()).resolve_dir(*core::SessionId::parse(id_));
  }
  std::vector<boost::json::object> logged_messages(std::string_view type) const {
    std::vector<boost::json::object> out;
    const fs::path p = session_dir() / "log.jsonl";
    if (!fs::exists(p)) return out;
    for (const std::string& line : lines_of(slurp(p))) {
      const boost::json::value entry = boost::json::parse(line);
      const auto* message = entry.as_object().if_contains("message");
      if (message && message->is_object() && message->as_object().at("type").as_string() == type)
        out.push_back(message->as_object());
    }
    return out;
  }
  // A prompt, answered by `server`; then the slot is free again.
  void prompt_reaches(const FakeServer& server) const {
    const int before = server.requests();
    ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
    ASSERT_TRUE(eventually([&] { return server.requests() > before; })) << "no request reached " << server.dir;
    slot_free();
  }
  void slot_free() const {
    ASSERT_TRUE(eventually([&] { return request("POST", "/model/options", R"({"type":"remove","key":"x"})").status != 409; }));
  }
  boost::json::object reload() const {
    const Reply reply = request("POST", "/reload");
    EXPECT_EQ(reply.status, 200) << reply.body;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(reply.body, error);
    if (error || !value.is_object()) return {};
    return value.as_object();
  }

  // The body of `server`'s newest model request and the names of the tools it offered.
  static std::string last_body(const FakeServer& server) {
    for (int n = server.requests() + 8; n >= 1; --n) {
      const fs::path record = server.records() / (std::to_string(n) + ".json");
      if (!fs::exists(record)) continue;
      const std::string body = slurp(record);
      if (body.find("_infer_title") == std::string::npos) return body;
    }
    return {};
  }
  static std::set<std::string> tool_names(const std::string& body) {
    std::set<std::string> names;
    boost::system::error_code error;
    const boost::json::value value = boost::json::parse(body, error);
    if (error || !value.is_object()) return names;
    const auto* tools = value.as_object().if_contains("tools");
    if (!tools || !tools->is_array()) return names;
    for (const boost::json::value& tool : tools->as_array())
      names.emplace(tool.at("function").at("name").as_string());
    return names;
  }
  // `config_text` with model a's entry given `extra` settings.
  static std::string with_a(std::string text, const std::string& extra) {
    const std::string entry = "a: {provider: fake, provider_name: a-1, class: full, context_window: 100000";
    const auto at = text.find(entry);
    if (at != std::string::npos) text.insert(at + entry.size(), ", " + extra);
    return text;
  }

  FakeServer first_;
  FakeServer second_;
  std::string id_;
  std::uint16_t port_ = 0;
  std::string token_;
  mutable int bodies_ = 0;
  std::optional<TmuxSession> tmux_;
};

TEST_F(ConfigReload, AReloadPointsTheProviderAtTheNewServer) {
  start();
  prompt_reaches(first_);
  write_config(second_);
  const boost::json::object answer = reload();
  EXPECT_EQ(answer.at("queued"), false);
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << boost::json::serialize(answer);
  EXPECT_TRUE(answer.at("failed_details").as_array().empty());
  ASSERT_TRUE(answer.contains("resulting_cursor")) << boost::json::serialize(answer);
  EXPECT_EQ(answer.at("resulting_cursor"), answer.at("target_revision"));
  EXPECT_EQ(answer.at("extensions_changed"), false);
  const int first_before = first_.requests();
  prompt_reaches(second_);
  EXPECT_EQ(first_.requests(), first_before);
}

TEST_F(ConfigReload, AnEditedContextWindowSizesTheSessionAfterAReload) {
  start();
  prompt_reaches(first_);
  std::string text = config_text(first_);
  const std::string wide = "provider_name: a-1, class: full, context_window: 100000";
  text.replace(text.find(wide), wide.size(), "provider_name: a-1, class: full, context_window: 50000");
  spit(user_config(), text);
  const boost::json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << boost::json::serialize(answer);
  const Reply state = request("GET", "/state");
  ASSERT_EQ(state.status, 200);
  const boost::json::value parsed = boost::json::parse(state.body);
  EXPECT_EQ(parsed.at("active_model"), "a");
  EXPECT_EQ(parsed.at("context_usage").at("limit_tokens").to_number<std::int64_t>(), 50000) << state.body;
}

TEST_F(ConfigReload, RemovingTheActiveModelFallsBackToTheDefaultModel) {
  start();
  prompt_reaches(first_);
  // Only "b" is left, and it is the default.
  std::string text = config_text(second_, {}, {}, "  pair: [b]\n", "b");
  const std::string a_line = "  a: {provider: fake, provider_name: a-1, class: full, context_window: 100000}\n";
  text.erase(text.find(a_line), a_line.size());
  spit(user_config(), text);
  const boost::json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << boost::json::serialize(answer);
  const Reply state = request("GET", "/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(boost::json::parse(state.body).at("active_model"), "b") << state.body;
  prompt_reaches(second_);
  const std::string body = slurp(second_.records() / (std::to_string(second_.requests()) + ".json"));
  EXPECT_NE(body.find("\"b-1\""), std::string::npos) << body;
  // The exposure discontinuity the fallback armed reaches the model with that request.
  EXPECT_NE(body.find("active model `a` was removed and `b` is now active"), std::string::npos) << body;
  std::string logs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".log") logs += slurp(it->path());
  const std::string warning = "reload: active model removed from config; falling back";
  const auto first = logs.find(warning);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(logs.find(warning, first + 1), std::string::npos) << "one fallback warning";
}

TEST_F(ConfigReload, AFailedRereadKeepsTheLiveConfiguration) {
  start();
  const struct {
    const char* name;
    std::string text;
    const char* failed;
    const char* detail;   // a part of the one detail; null: no detail
  } rows[] = {
      {"default model naming nothing", default_naming("nope"), R"(["active_model"])", "ostrawind:default_model_full"},
      {"model group without a member", config_text(second_, {}, {}, "  pair: [ghost]\n"), R"(["active_model"])",
       "modelgroups.pair"},
      {"YAML syntax", "providers: [\n", R"(["permissions"])", nullptr},
      {"init script outside the project",
       config_text(second_, {}, "agent_behavior:\n  shell:\n    init_script: ../outside.sh\n"), R"(["permissions"])",
       nullptr},
      {"provider that cannot be built",
       config_text(second_, {}, "  tls:\n    trust_store: " + (dir_ / "missing.pem").string() + "\n"), R"(["providers"])",
       "missing.pem"},
  };
  spit(dir_ / "outside.sh", "true\n");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    spit(user_config(), row.text);
    const boost::json::object answer = reload();
    EXPECT_EQ(boost::json::serialize(answer.at("failed")), row.failed) << boost::json::serialize(answer);
    const boost::json::array& details = answer.at("failed_details").as_array();
    if (row.detail) {
      ASSERT_EQ(details.size(), 1u) << boost::json::serialize(answer);
      EXPECT_NE(std::string(details[0].as_string()).find(row.detail), std::string::npos) << details[0];
    } else {
      EXPECT_TRUE(details.empty()) << boost::json::serialize(answer);
    }
    prompt_reaches(first_);
    EXPECT_EQ(second_.requests(), 0);
  }
}

TEST_F(ConfigReload, AReloadDuringATurnWaitsForItAndRunsBeforeTheQueuedPrompt) {
  start();
  stream("/events", dir_ / "events.txt");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hold-on"})").status, 202);
  ASSERT_TRUE(eventually([&] { return first_.requests() == 1; }));
  write_config(second_);

  const Reply queued = request("POST", "/reload");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(queued.body,
            R"({"queued":true,"facets_changed":false,"hooks_changed":false,"permissions_changed":false,)"
            R"("context_files_reloaded":false,"extensions_changed":false,"subagents_changed":false,"skills_changed":false,)"
            R"("mcp_servers_changed":false,"permission_monitor_changed":false,"plugins_changed":false,)"
            R"("plugins_deferred":false,"failed":[],"failed_details":[]})");
  const Reply again = request("POST", "/reload");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"code":"reload_already_queued","message":"a daemon reload is already queued"})");
  // Queued behind the turn as well, the prompt runs after the reload: on the new server.
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  ASSERT_TRUE(eventually([&] { return second_.requests() == 1; }, 40s)) << slurp(dir_ / "events.txt");
  EXPECT_EQ(first_.requests(), 1);
  const std::string events = slurp(dir_ / "events.txt");
  EXPECT_EQ(count_of(events, "\"type\":\"reload_queued\""), 1u) << events;
  EXPECT_NE(events.find("\"type\":\"reload_completed\""), std::string::npos) << events;
  slot_free();

  // With a prompt queued behind a turn, a reload cannot queue.
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hold-on"})").status, 202);
  ASSERT_TRUE(eventually([&] { return second_.requests() == 2; }));
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
  const Reply blocked = request("POST", "/reload");
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body,
            R"({"code":"reload_blocked_queued_input","message":"cannot queue a reload while pending user input is queued"})");
}

TEST_F(ConfigReload, ModelGroupChangesReconcileTheRouteAndRecordDegradationOnce) {
  start(" --model b");
  ASSERT_EQ(request("POST", "/model", R"({"model":"@mg:pair"})").status, 200);
  ASSERT_EQ(logged_messages("model_routing_v1").size(), 1u);
  const std::string member_c = "  c: {provider: fake, provider_name: c-1, class: full, context_window: 100000}\n";
  spit(user_config(), config_text(first_, member_c, {}, "  pair: [a, b, c]\n"));
  EXPECT_TRUE(reload().at("failed").as_array().empty());
  const std::vector<boost::json::object> routes = logged_messages("model_routing_v1");
  ASSERT_EQ(routes.size(), 2u);
  const boost::json::object& snapshot = routes.back().at("snapshot").as_object();
  EXPECT_EQ(snapshot.at("generation"), 1);
  EXPECT_EQ(snapshot.at("route").at("candidates").as_array().size(), 3u) << boost::json::serialize(snapshot);

  // A group one of whose members disappears is degraded: one reminder, and none for the same again.
  spit(user_config(), config_text(first_, {}, {}, "  pair: [a, b]\n  lost: [a, ghost]\n"));
  const boost::json::object degraded = reload();
  EXPECT_TRUE(degraded.at("failed").as_array().empty()) << boost::json::serialize(degraded);
  const auto reminders = [&] {
    std::size_t n = 0;
    for (const auto& m : logged_messages("system_reminder"))
      if (boost::json::serialize(m).find("model-group-degraded") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(reminders(), 1u);
  reload();
  EXPECT_EQ(reminders(), 1u);
}

TEST_F(ConfigReload, AReloadEmptiesTheFileCatalogCache) {
  write_config(first_, {}, "  file_catalog:\n    cache_ttl_secs: 3600\n");
  start();
  const auto files = [&] { return request("GET", "/files").body; };
  ASSERT_EQ(files().find("new.txt"), std::string::npos);
  spit(project() / "new.txt", "new\n");
  EXPECT_EQ(files().find("new.txt"), std::string::npos) << "the listing is cached";
  reload();
  EXPECT_NE(files().find("new.txt"), std::string::npos);
}

TEST_F(ConfigReload, TheInterfaceReloadsWithDaemonReloadAndReload) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s));
  write_config(second_);
  tmux_->send_literal("/daemon-reload");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Daemon reloaded"), 15s)) << tmux_->screen();
  spit(user_config(), default_naming("nope"));
  tmux_->send_literal("/reload");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_for(std::regex("Reloaded with failures"), 15s)) << tmux_->screen();
}

TEST_F(ConfigReload, ACandidateRefusedAtAdmissionKeepsTheLiveModelAndConfiguration) {
  start();
  prompt_reaches(first_);
  // The Chat Completions adapter cannot defer tools; the same edit points the provider elsewhere.
  spit(user_config(), with_a(config_text(second_), "tool_loading: native_deferred"));
  const boost::json::object answer = reload();
  EXPECT_EQ(boost::json::serialize(answer.at("failed")), R"(["active_model"])") << boost::json::serialize(answer);
  const boost::json::array& details = answer.at("failed_details").as_array();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_NE(std::string(details[0].as_string()).find("cannot admit model 'a'"), std::string::npos) << details[0];
  EXPECT_EQ(boost::json::parse(request("GET", "/state").body).at("active_model"), "a");
  prompt_reaches(first_);
  EXPECT_EQ(second_.requests(), 0) << "the provider URL of the refused edit is not applied";
}

// A Responses model on an in-process server: its adapter serves deferred tool definitions.
class ConfigReloadResponses : public ConfigReload {
 protected:
  static std::string sse_text(const std::string& text) {
    std::string out;
    for (const std::string& e :
         {std::string(R"({"type":"response.output_item.added","output_index":0,"item":{"type":"message"}})"),
          R"({"type":"response.output_text.delta","output_index":0,"delta":")" + text + "\"}",
          std::string(R"({"type":"response.output_item.done","output_index":0})"),
          std::string(R"({"type":"response.completed","response":{"usage":{"input_tokens":50,"output_tokens":3}}})")})
      out += "data: " + e + "\n\n";
    return out;
  }
  std::string responses_config(const std::string& loading) const {
    return "providers:\n  resp:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_responses\n"
           "    url: \"" + server_.url("/v1") + "\"\n    auth: {type: no_auth}\n"
           "models:\n  a: {provider: resp, provider_name: a-1, class: full, context_window: 100000, tool_loading: " +
           loading + "}\ndaemon:\n  cache_warming: never\n";
  }
  // Model requests only (a title request offers `_infer_title`).
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const httpc::testing::Recorded& r : server_.requests())
      if (r.body.find("_infer_title") == std::string::npos) out.push_back(r.body);
    return out;
  }
  void prompt_answered() {
    const std::size_t before = bodies().size();
    ASSERT_EQ(request("POST", "/prompt", R"({"content":"hello"})").status, 202);
    ASSERT_TRUE(eventually([&] { return bodies().size() > before; })) << slurp(session_dir() / "log.jsonl");
    slot_free();
  }
  static bool offers(const std::string& body, const std::string& name) {
    return body.find("\"name\":\"" + name + "\"") != std::string::npos;
  }

  httpc::testing::FakeServer server_{[](const httpc::testing::Recorded&) {
    return providers::testing::sse_answer(sse_text("answered"), providers::testing::Delivery::whole);
  }};
};

TEST_F(ConfigReloadResponses, SwitchingToNativeDeferredLoadingOffersTheCatalogAndSwitchingBackExposesEveryTool) {
  spit(user_config(), responses_config("eager"));
  start();
  prompt_answered();
  const std::string eager = bodies().back();
  ASSERT_TRUE(offers(eager, "glob")) << eager;
  ASSERT_FALSE(offers(eager, "tool_search")) << eager;

  spit(user_config(), responses_config("native_deferred"));
  const boost::json::object deferred_reload = reload();
  EXPECT_TRUE(deferred_reload.at("failed").as_array().empty()) << boost::json::serialize(deferred_reload);
  prompt_answered();
  const std::string deferred = bodies().back();
  EXPECT_TRUE(offers(deferred, "tool_search")) << deferred;
  EXPECT_NE(deferred.find("defer_loading"), std::string::npos) << deferred;
  EXPECT_NE(deferred.find("Configuration reloaded; tool-loading policy changed."), std::string::npos) << deferred;

  spit(user_config(), responses_config("eager"));
  EXPECT_TRUE(reload().at("failed").as_array().empty());
  prompt_answered();
  const std::string again = bodies().back();
  EXPECT_FALSE(offers(again, "tool_search")) << again;
  EXPECT_EQ(again.find("defer_loading"), std::string::npos) << again;
  EXPECT_TRUE(offers(again, "glob")) << again;
}

TEST_F(ConfigReloadResponses, AFacetThatStrandsTheDeferredCatalogKeepsThePriorRegistry) {
  const fs::path facets = dir_ / "xdg/config/ostrawind/facets";
  fs::create_directories(facets);
  const auto review = [&](const std::string& extra) {
    spit(facets / "review.md", "---\nname: review\nostrawind:\n  tools: [grep, glob, tool_search]\n" + extra +
                                   "---\nREVIEW-BODY\n");
  };
  review("");
  spit(user_config(), responses_config("native_deferred"));
  start(" --facet review");
  prompt_answered();
  ASSERT_TRUE(offers(bodies().back(), "tool_search")) << bodies().back();

  review("  tools_deny: [tool_search]\n");
  const boost::json::object answer = reload();
  EXPECT_EQ(boost::json::serialize(answer.at("failed")), R"(["plugins"])") << boost::json::serialize(answer);
  const boost::json::array& details = answer.at("failed_details").as_array();
  ASSERT_EQ(details.size(), 1u) << boost::json::serialize(answer);
  EXPECT_TRUE(std::string(details[0].as_string())
                  .starts_with("plugin publication: deferred tool catalog is unreachable: facet `review` has "))
      << details[0];
  // The prior registry stays live; the published facet now leaves it no request to make.
  EXPECT_NE(request("GET", "/daemon-state").body.find("\"tool_search\""), std::string::npos);
}

TEST_F(ConfigReload, DisablingACoreToolTakesItOutOfTheNextRequestAndTheCatalog) {
  start();
  stream("/events", dir_ / "events.txt");
  prompt_reaches(first_);
  ASSERT_TRUE(tool_names(last_body(first_)).contains("web_fetch")) << last_body(first_);
  ASSERT_NE(request("GET", "/daemon-state").body.find("\"web_fetch\""), std::string::npos);
  const std::size_t changes_before = count_of(slurp(dir_ / "events.txt"), "\"type\":\"daemon_catalog_changed\"");

  write_config(first_, {}, "  disabled_tools: [web_fetch]\n");
  const boost::json::object answer = reload();
  EXPECT_TRUE(answer.at("failed").as_array().empty()) << boost::json::serialize(answer);
  prompt_reaches(first_);
  EXPECT_FALSE(tool_names(last_body(first_)).contains("web_fetch"));
  EXPECT_EQ(request("GET", "/daemon-state").body.find("\"web_fetch\""), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    return count_of(slurp(dir_ / "events.txt"), "\"type\":\"daemon_catalog_changed\"") == changes_before + 1;
  })) << slurp(dir_ / "events.txt");
}

TEST_F(ConfigReload, EditedAgentsFilesReachTheNextRequestOnceAndTheHitLedger) {
  spit(project() / "AGENTS.md", "ROOT-RULES-ONE\n");
  fs::create_directories(project() / "sub");
  spit(project() / "sub" / "notes.txt", "notes\n");
  spit(project() / "sub" / "AGENTS.md", "SUB-RULES-ONE\n");
  start();
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"[calls=1] [call file_read {\"path\": \"sub/notes.txt\"}]"})").status, 202);
  ASSERT_TRUE(eventually([&] { return first_.requests() >= 2; })) << slurp(session_dir() / "log.jsonl");
  slot_free();
  ASSERT_NE(slurp(session_dir() / "log.jsonl").find("SUB-RULES-ONE"), std::string::npos) << "the read in sub/ loaded it";

  // The newest ledger's hash of `file`.
  const auto ledger_hash_of = [&](const fs::path& file) {
    const std::string needle = "\"path\":\"" + fs::canonical(file).string() + "\",\"hash\":\"";
    std::string hash;
    for (const boost::json::object& update : logged_messages("state_update")) {
      const std::string text = boost::json::serialize(update);
      if (text.find("builtin.agents_md.hits") == std::string::npos) continue;
      if (const auto at = text.find(needle); at != std::string::npos) hash = text.substr(at + needle.size(), 16);
    }
    return hash;
  };
  // A reload before the edit makes every delivered file a hit of the ledger.
  EXPECT_EQ(reload().at("context_files_reloaded"), false);
  const std::string sub_hash_before = ledger_hash_of(project() / "sub" / "AGENTS.md");
  const std::string root_hash_before = ledger_hash_of(project() / "AGENTS.md");
  ASSERT_FALSE(sub_hash_before.empty()) << slurp(session_dir() / "log.jsonl");

  spit(project() / "AGENTS.md", "ROOT-RULES-TWO\n");
  spit(project() / "sub" / "AGENTS.md", "SUB-RULES-TWO\n");
  const boost::json::object edited = reload();
  EXPECT_EQ(edited.at("context_files_reloaded"), true) << boost::json::serialize(edited);
  EXPECT_TRUE(edited.at("failed").as_array().empty()) << boost::json::serialize(edited);
  const boost::json::object unchanged = reload();
  EXPECT_EQ(unchanged.at("context_files_reloaded"), false) << boost::json::serialize(unchanged);

  prompt_reaches(first_);
  const std::string body = last_body(first_);
  EXPECT_EQ(count_of(body, "ROOT-RULES-TWO"), 1u) << body;
  // The hit ledger holds both files at their new content.
  EXPECT_NE(ledger_hash_of(project() / "sub" / "AGENTS.md"), sub_hash_before);
  EXPECT_NE(ledger_hash_of(project() / "AGENTS.md"), root_hash_before);
}

}  // namespace
}  // namespace ow::e2e
