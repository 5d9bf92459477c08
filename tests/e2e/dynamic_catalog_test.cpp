// Dynamic model catalogs with the real executable, configured in the user layer: a fake
// OpenRouter service on 127.0.0.1 publishes the catalog, and the catalog cache lives under
// OSTRAWIND_CACHE_PATH. `models` lists the discovered models, `new --no-attach` starts on a
// discovered default model (or fails with the discovery's cause), the cache spares the service,
// a stale cache keeps a session going with a notice, and `exec` runs a turn on a cached model.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/test_peers.hpp"
#include "base/timestamp.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "providers/testing/harness.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

namespace json = boost::json;
using httpc::testing::Recorded;
using namespace std::chrono_literals;

constexpr std::string_view kCatalog =
    R"({"data":[{"id":"anthropic/claude-x","name":"Claude X","context_length":200000,)"
    R"("top_provider":{"max_completion_tokens":8192},"supported_parameters":["tools","reasoning"]},)"
    R"({"id":"openai/gpt-y","name":"GPT Y","context_length":100000,"supported_parameters":["tools","reasoning_effort"]}]})";

class DynamicCatalog : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
    ::setenv("OSTRAWIND_DATA_PATH", (dir_ / "data").c_str(), 1);
    ::setenv("OSTRAWIND_CACHE_PATH", (dir_ / "catalog-cache").c_str(), 1);
    fs::remove(project() / ".ostrawind" / "config.yaml");
    ASSERT_EQ(run_shell("git init -q " + quoted(project())).status, 0);
  }
  void TearDown() override {
    tmux_.reset();
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
    ::unsetenv("OSTRAWIND_DATA_PATH");
    ::unsetenv("OSTRAWIND_CACHE_PATH");
  }
  fs::path sessions_dir() const { return dir_ / "data" / "sessions"; }
  fs::path catalog_dir() const { return dir_ / "catalog-cache" / "provider-catalogs" / "openrouter"; }

  // The router provider at `url`, with the discovered model as the default.
  void write_config(const std::string& url) const {
    spit(dir_ / "xdg/config/ostrawind/config.yaml",
         "providers:\n  router:\n    kind: {type: catalog, name: openrouter}\n    url: \"" + url +
             "\"\n    auth: {type: static_key, key: sk-e2e}\n"
             "modelgroups: {'ostrawind:default_model_full': router/anthropic/claude-x}\n");
  }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(catalog_dir(), ec)) out.push_back(entry.path());
    return out;
  }
  // Moves the record's times `seconds` into the past.
  void age_cache(std::int64_t seconds) const {
    const auto files = cache_files();
    ASSERT_EQ(files.size(), 1u);
    json::object record = json::parse(slurp(files[0])).as_object();
    const base::Timestamp then{base::now_utc().seconds - seconds, 0};
    record["fetched_at"] = base::format_rfc3339(then);
    record["last_attempt_at"] = base::format_rfc3339(then);
    spit(files[0], json::serialize(record));
  }
  CommandResult run(const std::string& words) const {
    return run_shell("cd " + quoted(project()) + " && env -u TMUX " + OW_BINARY + " " + words + " 2>&1");
  }
  // Starts a session; its output when the start failed.
  std::optional<std::string> start() {
    const CommandResult spawned = run("new --no-attach");
    std::smatch m;
    if (!std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n"))) return spawned.out;
    port_ = static_cast<std::uint16_t>(std::stoi(m[2]));
    id_ = m[1].str();
    const core::SessionRecord rec = daemon::registry::read_for_session(sessions_dir(), *core::SessionId::parse(m[1].str())).value();
    token_ = daemon::credential::DaemonCredential::read_and_validate(*rec.credential_file_path).value().token;
    return std::nullopt;
  }
  void stop_all() const {
    for (const core::SessionRecord& r : daemon::registry::list_and_cleanup(sessions_dir()))
      stop_process(static_cast<pid_t>(r.pid));
  }
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const std::string& body = {}) const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token_ + "'";
    if (!body.empty()) {
      spit(dir_ / "body", body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(dir_ / "body");
    }
    const std::string out = run_shell(command + " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port_) + path).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, {}};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  json::object get(const std::string& path) const {
    const auto [status, body] = request("GET", path);
    EXPECT_EQ(status, 200) << path << ": " << body;
    return status == 200 ? json::parse(body).as_object() : json::object{};
  }
  std::size_t catalog_requests() const {
    std::size_t n = 0;
    for (const Recorded& r : server_.requests()) n += r.target == "/v1/models";
    return n;
  }

  std::atomic<int> catalog_status_{200};
  const std::string capture_ = providers::testing::read_capture("messages_text.sse");
  httpc::testing::FakeServer server_{[this](const Recorded& r) {
    if (r.target == "/v1/models") return providers::testing::plain_answer(catalog_status_.load(), {}, kCatalog);
    httpc::testing::Script answer = providers::testing::sse_answer(capture_, providers::testing::Delivery::whole);
    // A turn whose prompt says "hold-on" is answered after four seconds.
    if (r.body.find("hold-on") != std::string::npos) answer.steps.front().delay_before = 4s;
    return answer;
  }};
  // The response of `path` streamed into `file` in the background.
  void stream(const std::string& path, const fs::path& file) const {
    run_shell("curl -sN --http1.1 --max-time 40 -H 'Authorization: Bearer " + token_ + "' http://127.0.0.1:" +
              std::to_string(port_) + path + " > " + quoted(file) + " 2>/dev/null &");
  }
  // A stale cache and a failing service, as a session meets them at start-up.
  void start_on_stale_cache() {
    write_config(server_.url(""));
    ASSERT_EQ(run("models").status, 0);
    age_cache(400);
    catalog_status_ = 500;
    ASSERT_EQ(start(), std::nullopt);
  }

  std::uint16_t port_ = 0;
  std::string id_;
  std::string token_;
  std::optional<TmuxSession> tmux_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

constexpr std::string_view kRefusal =
    "A configured dynamic default model is unavailable after catalog resolution. Run `ostrawind config ui` to select a "
    "valid default.";

// The daemon state names the model somewhere in its model catalog.
bool lists_model(const json::object& state, std::string_view name) {
  return json::serialize(state.at("models")).find("\"" + std::string(name) + "\"") != std::string::npos;
}

TEST_F(DynamicCatalog, ModelsListsTheDiscoveredModelsAndTheCacheSparesTheService) {
  write_config(server_.url(""));
  CommandResult r = run("models");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("- router/anthropic/claude-x (default, dynamic)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("- router/openai/gpt-y (dynamic)\n"), std::string::npos) << r.out;
  EXPECT_EQ(catalog_requests(), 1u);
  const auto files = cache_files();
  ASSERT_EQ(files.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const json::object record = json::parse(slurp(files[0])).as_object();
  EXPECT_EQ(record.at("schema_version"), 1);
  EXPECT_EQ(record.at("provider_kind"), "openrouter");
  // Inside the freshness window the cache answers.
  r = run("print models");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("router/openai/gpt-y\n"), std::string::npos) << r.out;
  EXPECT_EQ(catalog_requests(), 1u);
}

TEST_F(DynamicCatalog, StartUpWithLiveCacheAndFailedDiscovery) {
  // No service and no cache: the start fails with the validation text and the discovery's cause.
  const std::string dead = "http://127.0.0.1:" + std::to_string(httpc::testing::free_port());
  write_config(dead);
  std::optional<std::string> failed = start();
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("effective config validation failed"), std::string::npos) << *failed;
  EXPECT_NE(failed->find("\nprovider router model discovery failed (transport): The model catalog request failed. The "
                         "connection reported a transport error."),
            std::string::npos)
      << *failed;
  failed = run("models").out;
  EXPECT_NE(failed->find("warning: dynamic catalog resolution failed; dynamic models are not shown: effective config "
                         "validation failed"),
            std::string::npos)
      << *failed;

  // The service: the session starts on the discovered default and lists the discovered models.
  write_config(server_.url(""));
  ASSERT_EQ(start(), std::nullopt);
  const json::object state = get("/daemon-state");
  EXPECT_TRUE(lists_model(state, "router/anthropic/claude-x")) << json::serialize(state);
  EXPECT_TRUE(lists_model(state, "router/openai/gpt-y")) << json::serialize(state);
  EXPECT_EQ(catalog_requests(), 1u);
  stop_all();
  // A second start inside the freshness window asks nothing.
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(catalog_requests(), 1u);
  {
    // An empty notice list is left out of the state.
    const json::object state = get("/state");
    const json::value* notices = state.if_contains("provider_notices");
    EXPECT_TRUE(!notices || notices->as_array().empty()) << json::serialize(state);
  }
  stop_all();

  // A stale cache and a failing service: the session starts with the notice.
  age_cache(400);
  catalog_status_ = 500;
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(catalog_requests(), 2u);
  json::array notices = get("/state").at("provider_notices").as_array();
  ASSERT_EQ(notices.size(), 1u) << json::serialize(notices);
  EXPECT_EQ(notices[0].at("provider"), "router");
  EXPECT_EQ(notices[0].at("code"), "transport");
  EXPECT_EQ(notices[0].at("cached_models_available"), true);
  EXPECT_EQ(notices[0].at("message"),
            "provider router catalog refresh failed (transport): The model catalog request failed. The connection "
            "reported a transport error.; cached models remain available");
  // An undiscovered model of that provider names the failure.
  const auto [status, body] = request("POST", "/model", R"({"model":"router/x"})");
  EXPECT_EQ(status, 400) << body;
  EXPECT_NE(body.find("is not in the configured models list Router model discovery failed: transport: provider router "
                      "catalog refresh failed (transport)"),
            std::string::npos)
      << body;

  // A reload after the service came back drops the notice.
  catalog_status_ = 200;
  age_cache(400);
  const auto [reload_status, reload_body] = request("POST", "/reload");
  EXPECT_EQ(reload_status, 200) << reload_body;
  {
    // An empty notice list is left out of the state.
    const json::object state = get("/state");
    const json::value* notices = state.if_contains("provider_notices");
    EXPECT_TRUE(!notices || notices->as_array().empty()) << json::serialize(state);
  }
  stop_all();

  // Inside the back-off after the failed attempt: served with the previous failure.
  age_cache(400);
  catalog_status_ = 500;
  ASSERT_EQ(start(), std::nullopt);   // fails the refresh, marks the record
  stop_all();
  const std::size_t asked = catalog_requests();
  ASSERT_EQ(start(), std::nullopt);
  EXPECT_EQ(catalog_requests(), asked);
  notices = get("/state").at("provider_notices").as_array();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].at("message"),
            "provider router catalog refresh failed (transport): A previous model discovery attempt failed.; cached "
            "models remain available");
}

TEST_F(DynamicCatalog, ReloadWithoutTheCatalogFallsBackToTheStaticConfiguration) {
  write_config(server_.url(""));
  ASSERT_EQ(start(), std::nullopt);
  // The service and the cache gone: the configuration without the catalog validates, so it is
  // staged, and the discovered default model it lacks is reported as the failed part.
  for (const fs::path& f : cache_files()) fs::remove(f);
  catalog_status_ = 500;
  const auto [status, body] = request("POST", "/reload");
  EXPECT_EQ(status, 200) << body;
  const json::object answer = json::parse(body).as_object();
  EXPECT_EQ(json::serialize(answer.at("failed")), R"(["active_model"])") << body;
  const json::array notices = get("/state").at("provider_notices").as_array();
  ASSERT_EQ(notices.size(), 1u) << json::serialize(notices);
  EXPECT_EQ(notices[0].at("cached_models_available"), false);
}

TEST_F(DynamicCatalog, ExecRunsOnACachedModelAndLogsTheDeferredWarningOnce) {
  write_config(server_.url(""));
  ASSERT_EQ(run("models").status, 0);
  age_cache(400);
  catalog_status_ = 500;
  const CommandResult r = run("exec hi");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Hello, w\u00f6rld"), std::string::npos) << r.out;
  std::string traces;
  for (const auto& entry : fs::recursive_directory_iterator(dir_ / "data"))
    if (entry.path().filename() == "trace.jsonl") traces += slurp(entry.path());
  std::size_t count = 0;
  for (std::size_t at = traces.find("dynamic catalog resolution failed before daemon logging started");
       at != std::string::npos; at = traces.find("dynamic catalog resolution failed before daemon logging started", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << "OUT:\n" << r.out << "\nTRACES:\n" << traces.substr(0, 4000);
  bool posted = false;
  for (const Recorded& req : server_.requests()) posted = posted || (req.method == "POST" && req.target == "/v1/messages");
  EXPECT_TRUE(posted);
}

TEST_F(DynamicCatalog, AReloadWithoutCatalogOrValidStaticConfigurationIsRefusedAndKeepsTheSession) {
  write_config(server_.url(""));
  ASSERT_EQ(start(), std::nullopt);
  // The service and the cache gone, and a server with a zero time-out added: neither the
  // configuration with the catalogs nor the one without them validates.
  for (const fs::path& f : cache_files()) fs::remove(f);
  catalog_status_ = 500;
  const fs::path config = dir_ / "xdg/config/ostrawind/config.yaml";
  spit(config, slurp(config) + "mcp_servers:\n  zeta: {transport: stdio, command: zeta-mcp, default_timeout_seconds: 0}\n");
  const auto [status, body] = request("POST", "/reload");
  EXPECT_EQ(status, 422) << body;
  EXPECT_EQ(body, R"({"code":"dynamic_default_unavailable","message":")" + std::string(kRefusal) + "\"}");
  // The committed configuration stays: the discovered models, and no notice.
  const json::object state = get("/daemon-state");
  EXPECT_TRUE(lists_model(state, "router/openai/gpt-y")) << json::serialize(state).substr(0, 2000);
  const json::value* notices = get("/state").if_contains("provider_notices");
  EXPECT_TRUE(!notices || notices->as_array().empty());

  // Queued behind a turn, the same reload completes with the refusal as its failure.
  stream("/events", dir_ / "events.txt");
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(request("POST", "/prompt", R"({"content":"hold-on"})").first, 202);
  ASSERT_TRUE(eventually([&] {
    for (const Recorded& r : server_.requests())
      if (r.target == "/v1/messages" && r.body.find("hold-on") != std::string::npos) return true;
    return false;
  }));
  const auto [queued_status, queued_body] = request("POST", "/reload");
  ASSERT_EQ(queued_status, 200) << queued_body;
  EXPECT_NE(queued_body.find(R"("queued":true)"), std::string::npos) << queued_body;
  std::string completed;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& line : lines_of(slurp(dir_ / "events.txt")))
      if (line.find("\"type\":\"reload_completed\"") != std::string::npos) completed = line;
    return !completed.empty();
  }, 40s)) << slurp(dir_ / "events.txt");
  EXPECT_NE(completed.find(R"("failed":["active_model"])"), std::string::npos) << completed;
  EXPECT_NE(completed.find(R"("failed_details":[")" + std::string(kRefusal) + "\"]"), std::string::npos) << completed;
  EXPECT_TRUE(lists_model(get("/daemon-state"), "router/openai/gpt-y"));
}

TEST_F(DynamicCatalog, DoctorChecksTheDiscoveredModels) {
  write_config(server_.url(""));
  CommandResult r = run("doctor");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2 dynamic model(s) resolved"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("not resolved in this build"), std::string::npos) << r.out;
  EXPECT_EQ(catalog_requests(), 1u);
  // A stale cache behind a failing service: the cached models, with the notice as a warning.
  age_cache(400);
  catalog_status_ = 500;
  r = run("doctor --format json");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("2 dynamic model(s) resolved from stale cache (live fetch failed)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("provider router catalog refresh failed (transport)"), std::string::npos) << r.out;
  // No service and no cache: the discovered default model is missing, and the check says why.
  for (const fs::path& f : cache_files()) fs::remove(f);
  r = run("doctor");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("provider router model discovery failed (transport)"), std::string::npos) << r.out;
}

TEST_F(DynamicCatalog, TheInterfaceShowsTheNoticeCardAndThePickerLine) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  start_on_stale_cache();
  const std::string script =
      "cd " + quoted(project()) + " && " + OW_BINARY + " attach " + id_ + "; echo exit=$?; exec sleep 600";
  tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 200, 50});
  ASSERT_TRUE(tmux_->wait_for(std::regex("perms: "), 30s)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("router refresh failed; cached models available"), 15s)) << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("catalog refresh failed \\(transport\\)"), 5s)) << tmux_->screen();
  tmux_->send_literal("/model ");
  EXPECT_TRUE(tmux_->wait_for(std::regex("! router discovery failed: provider router catalog refresh failed"), 15s))
      << tmux_->screen();
  EXPECT_TRUE(tmux_->wait_for(std::regex("router/openai/gpt-y"), 5s)) << tmux_->screen();

  // A reload after the service came back takes the card away.
  for (int i = 0; i < 7; ++i) tmux_->send_keys({"BSpace"});
  catalog_status_ = 200;
  age_cache(400);
  tmux_->send_literal("/reload");
  tmux_->send_keys({"Enter"});
  EXPECT_TRUE(eventually([&] { return tmux_->screen().find("refresh failed; cached models available") == std::string::npos; },
                         15s))
      << tmux_->screen();
}

}  // namespace
}  // namespace ow::e2e
