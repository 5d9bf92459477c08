// The configurator's background work on a real terminal: the test build in tmux, in a fresh
// HOME whose user layer is the XDG one. Device logins of a Codex and a Kimi Code account from
// the Providers pane against fake account servers on 127.0.0.1 (their origins in OW_E2E_*,
// tests/peers/fake_browser.py as the browser), the login cancelled before its code, and model
// discovery: F5 on an OpenRouter provider whose catalog a fake server lists, and quitting while
// discovery waits on a server that never answers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "base/test_peers.hpp"
#include "daemon/dynamic_catalog_orchestration/catalog_cache.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace std::chrono_literals;

Script json_answer(int status, const std::string& body, std::chrono::milliseconds delay = 0ms) {
  Script script{{{httpc::testing::head(status, status == 200 ? "OK" : status == 403 ? "Forbidden" : "Bad Request",
                                       {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                      body,
                  delay}}};
  return script;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

bool soon(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class configurator_logins : public ::testing::Test, public SpawnTree {
 protected:
  void SetUp() override {
    OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
    OW_SKIP_WITHOUT_PEER(std::system("command -v python3 >/dev/null 2>&1") == 0, "python3");
    fs::remove(project() / ".ostrawind" / "config.yaml");
    fs::create_directories(user_dir());
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) { return answer(r); });
  }
  void TearDown() override { tmux_.reset(); }

  // The account servers approve only once the browser has visited the verification page, so
  // every step before it can be seen on the screen.
  Script answer(const Recorded& r) {
    if (r.target.starts_with("/codex/device") || r.target.starts_with("/kimi/device")) {
      browser_visited_ = true;
      return json_answer(200, "{}");
    }
    if (r.target == "/api/accounts/deviceauth/usercode")
      return json_answer(200, R"({"user_code":"WXYZ-1234","device_auth_id":"dev-1","interval":"1"})", code_delay_);
    if (r.target == "/api/accounts/deviceauth/token")
      return browser_visited_ ? json_answer(200, R"({"authorization_code":"ac-1","code_challenge":"cc","code_verifier":"cv-1"})")
                              : json_answer(403, "");
    if (r.target == "/oauth/token")
      return json_answer(200, R"({"access_token":"codex-new","refresh_token":"codex-refresh","expires_at":"2099-01-01T00:00:00Z","id_token":"e30.eyJjaGF0Z3B0X2FjY291bnRfaWQiOiJhY2N0LTQyIn0.sig"})");
    if (r.target == "/api/oauth/device_authorization")
      return json_answer(200,
                         R"({"device_code":"kd-1","user_code":"KIMI-1","verification_uri":")" + server_->url("/kimi/device") +
                             R"(","verification_uri_complete":")" + server_->url("/kimi/device?user_code=KIMI-1") +
                             R"(","interval":1})",
                         code_delay_);
    if (r.target == "/api/oauth/token")
      return browser_visited_ ? json_answer(200, R"({"access_token":"kimi-new","refresh_token":"kimi-refresh","expires_in":3600})")
                              : json_answer(400, R"({"error":"authorization_pending"})");
    if (r.target == "/v1/models") return json_answer(200, R"({"data":[{"id":"m-1"},{"id":"m-2"}]})");
    if (r.target == "/api/v1/models") return json_answer(200, catalog_listing(++catalog_fetches_ > 1));
    if (r.target == "/silent/v1/models") {
      Script held;
      held.hold_open = true;
      return held;
    }
    return json_answer(404, "{}");
  }

  fs::path user_dir() const { return dir_ / "xdg/config/ostrawind"; }
  fs::path data_root() const { return dir_ / "xdg/data/ostrawind"; }
  fs::path browser_log() const { return dir_ / "browser.log"; }
  std::string env() const {
    return "env -u TMUX -u OSTRAWIND_DATA_PATH HOME=" + quoted(dir_ / "home") + " XDG_CONFIG_HOME=" + quoted(dir_ / "xdg/config") +
           " XDG_DATA_HOME=" + quoted(dir_ / "xdg/data") + " XDG_CACHE_HOME=" + quoted(dir_ / "xdg/cache") +
           " BROWSER=" + quoted(fs::path(OW_SOURCE_DIR "/tests/peers/fake_browser.py")) +
           " FAKE_BROWSER_LOG=" + quoted(browser_log()) + " FAKE_BROWSER_NO_FOLLOW=1" +
           " OW_E2E_CODEX_CLIENT_ID=app_e2e OW_E2E_KIMI_CLIENT_ID=kimi-e2e OW_E2E_CODEX_ISSUER_URL=" + server_->url("") +
           " OW_E2E_KIMI_AUTH_HOST_URL=" + server_->url("") + " ";
  }
  void configure(std::string_view providers) {
    spit(user_dir() / "config.yaml", "providers:\n" + std::string(providers));
  }
  void open_configurator(const std::string& binary = OW_BINARY) {
    const std::string script = "cd " + quoted(project()) + " && " + env() + binary +
                               " config ui; echo exit=$?; exec sleep 600";
    tmux_.emplace(TmuxOptions{{"bash", "--norc", "-c", script}, 140, 44});
    ASSERT_TRUE(shows("Configure Ostrawind"));
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows("Provider Details"));
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit = 20s) const {
    return tmux_->wait_for(literal(text), limit);
  }
  std::vector<Recorded> requests_to(std::string_view target) const {
    std::vector<Recorded> out;
    for (const Recorded& r : server_->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  void quit() {
    tmux_->send_keys({"Escape"});
    ASSERT_TRUE(shows("exit=0"));
  }

  // The device login from L to the stored token, for either kind of account; the pane's login
  // line follows the token file.
  void log_in(std::string_view code, std::string_view url_seen, std::string_view profile) {
    ASSERT_TRUE(shows("Login: not logged in"));
    ASSERT_TRUE(shows("[L] Login"));
    tmux_->send_keys({"L"});
    ASSERT_TRUE(shows("Codex Login"));
    ASSERT_TRUE(shows("Code: " + std::string(code)));
    EXPECT_NE(tmux_->screen().find(url_seen), std::string::npos) << tmux_->screen();
    EXPECT_NE(tmux_->screen().find("[Open URL]  [Copy URL]  [Copy Device Code]"), std::string::npos) << tmux_->screen();
    // Left from Open URL wraps to Copy Device Code.
    tmux_->send_keys({"Left"});
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows("Copied Codex device code. Copied " + std::to_string(code.size()) + " bytes via"));
    tmux_->send_keys({"Tab"});
    tmux_->send_keys({"Enter"});
    ASSERT_TRUE(shows("Profile '" + std::string(profile) + "' is logged in.", 30s));
    EXPECT_TRUE(tmux_->wait_gone("Codex Login"));
    EXPECT_TRUE(shows("Login: logged in"));
    EXPECT_TRUE(shows("[L] Relogin"));
    ASSERT_TRUE(soon([&] { return slurp(browser_log()).find(std::string(url_seen)) != std::string::npos; }))
        << slurp(browser_log());
  }

  // E on the only provider, its URL replaced, kept.
  void keep_url(const std::string& url) {
    tmux_->send_literal("E");
    ASSERT_TRUE(shows("Edit Provider: local"));
    tmux_->send_keys({"End"});
    for (int i = 0; i < 60; ++i) tmux_->send_keys({"BSpace"});
    tmux_->send_literal(url);
    ASSERT_TRUE(shows("URL: " + url));
    tmux_->send_keys({"C-s"});
    ASSERT_TRUE(shows("Kept provider changes."));
  }

  // The recorded OpenRouter listing; before the first refresh without its Qwen model.
  static std::string catalog_listing(bool full) {
    boost::json::value listing = boost::json::parse(slurp(OW_SOURCE_DIR "/src/providers/testdata/catalog_openrouter.json"));
    if (!full) {
      auto& data = listing.as_object()["data"].as_array();
      for (auto it = data.begin(); it != data.end();)
        it = std::string_view(it->as_object()["id"].as_string()).find("qwen") != std::string_view::npos ? data.erase(it) : it + 1;
    }
    return boost::json::serialize(listing);
  }

  std::unique_ptr<FakeServer> server_;
  std::atomic<int> catalog_fetches_{0};
  std::atomic<bool> browser_visited_{false};
  std::chrono::milliseconds code_delay_{0};
  std::optional<TmuxSession> tmux_;
};

TEST_F(configurator_logins, ACodexAccountLogsInByDeviceCodeFromTheProvidersPane) {
  configure("  codex:\n    kind: {type: catalog, name: codex}\n    auth: {type: codex_device, profile: codex}\n"
            "modelgroups: {'ostrawind:default_model_full': codex/gpt-5.5}\n");
  open_configurator();
  log_in("WXYZ-1234", server_->url("/codex/device"), "codex");
  EXPECT_TRUE(shows("Login: logged in as acct-42"));
  const fs::path token = data_root() / "auth/codex/codex.json";
  ASSERT_TRUE(fs::exists(token));
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(requests_to("/api/accounts/deviceauth/usercode").at(0).body, R"({"client_id":"app_e2e"})");
  quit();
  const CommandResult status = run_shell("cd " + quoted(project()) + " && " + env() + OW_BINARY +
                                         " auth provider status --provider codex 2>&1");
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("Provider 'codex' is logged in as acct-42; profile 'codex'"), std::string::npos)
      << status.out;
}

TEST_F(configurator_logins, AKimiCodeAccountShowsTheCompleteVerificationUrl) {
  configure("  kimicode:\n    kind: {type: catalog, name: kimicode}\n    auth: {type: kimi_code_device, profile: kimi-code}\n"
            "modelgroups: {'ostrawind:default_model_full': kimicode/k3}\n");
  open_configurator();
  log_in("KIMI-1", server_->url("/kimi/device?user_code=KIMI-1"), "kimi-code");
  const fs::path token = data_root() / "auth/kimi-code/kimi-code.json";
  ASSERT_TRUE(fs::exists(token));
  EXPECT_EQ(mode_of(token), 0600u);
  quit();
  const CommandResult status = run_shell("cd " + quoted(project()) + " && " + env() + OW_BINARY +
                                         " auth provider status --provider kimicode 2>&1");
  EXPECT_NE(status.out.find("Provider 'kimicode' is logged in; profile 'kimi-code'"), std::string::npos)
      << status.out;
}

TEST_F(configurator_logins, EscBeforeTheCodeArrivesStopsTheLoginWithNothingStored) {
  code_delay_ = 1500ms;
  configure("  codex:\n    kind: {type: catalog, name: codex}\n");
  open_configurator();
  tmux_->send_keys({"L"});
  ASSERT_TRUE(shows("Starting browser login..."));
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("Cancelled Codex login."));
  EXPECT_TRUE(tmux_->wait_gone("Codex Login"));
  // The code request returns, the worker sees the cancel and polls nothing.
  ASSERT_TRUE(soon([&] { return server_->requests().size() == 1; }));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(requests_to("/api/accounts/deviceauth/token").empty());
  EXPECT_FALSE(fs::exists(data_root() / "auth/codex/codex.json"));
  quit();
}

// The product has no account server built in: the login fails at its first step, sends nothing,
// and says so in the login error dialog.
TEST_F(configurator_logins, TheProductRefusesTheLoginBeforeSendingAnything) {
  configure("  codex:\n    kind: {type: catalog, name: codex}\n    auth: {type: codex_device, profile: codex}\n");
  open_configurator(OW_PLAIN_BINARY);
  tmux_->send_keys({"L"});
  ASSERT_TRUE(shows("Codex Login Error"));
  ASSERT_TRUE(shows("invalid codex issuer URL: no Codex account server is set in"));
  EXPECT_TRUE(server_->requests().empty());
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("Codex Login Error"));
  quit();
}

TEST_F(configurator_logins, F5RefreshesAnOpenRouterCatalogAndWritesTheDaemonsCache) {
  configure("  router:\n    kind: {type: catalog, name: openrouter}\n    url: \"" + server_->url("/api") +
            "\"\n    auth: {type: static_key, key: sk-test}\n");
  open_configurator();
  ASSERT_TRUE(shows("router: Ready"));
  EXPECT_NE(tmux_->screen().find("Retry model discovery"), std::string::npos) << tmux_->screen();
  // The Models pane lists what the first discovery found, and F5 there fetches again.
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(shows("deepseek-v5"));
  EXPECT_EQ(tmux_->screen().find("qwen-4-coder"), std::string::npos) << tmux_->screen();
  tmux_->send_keys({"F5"});
  ASSERT_TRUE(shows("qwen-4-coder"));
  EXPECT_EQ(requests_to("/api/v1/models").size(), 2u);
  const auto record = daemon::dynamic_catalog_orchestration::read_cache(
      daemon::dynamic_catalog_orchestration::catalog_cache_path(dir_ / "xdg/cache/ostrawind", "openrouter", "router",
                                                                server_->url("/api")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->provider_kind, "openrouter");
  EXPECT_NE(boost::json::serialize(record->raw).find("qwen-4-coder"), std::string::npos);
  quit();
}

TEST_F(configurator_logins, QuittingWhileDiscoveryWaitsReturnsAtOnceAndDropsTheConnection) {
  configure("  router:\n    kind: {type: catalog, name: openrouter}\n    url: \"" + server_->url("/silent") +
            "\"\n    auth: {type: static_key, key: sk-test}\n");
  open_configurator();
  ASSERT_TRUE(shows("router: Discovering"));
  ASSERT_TRUE(soon([&] { return server_->connections() == 1; }));
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("exit=0", 5s));
  EXPECT_TRUE(soon([&] { return server_->client_hangups() == 1; }));
}

TEST_F(configurator_logins, KeepingAnEditedProviderProbesItAndAFailedProbeDoesNotBlockTheSave) {
  configure("  local:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
            "    url: \"" + server_->url("/start") + "\"\n    auth: {type: no_auth}\n"
            "models:\n  m: {provider: local, provider_name: m-1, class: full, context_window: 100000}\n"
            "modelgroups: {'ostrawind:default_model_full': m}\n");
  open_configurator();
  keep_url(server_->url("/v1"));
  ASSERT_TRUE(shows("Models: listed 2 models"));

  // A server that never answers: the probe gives up after its 15 s and drops the connection.
  keep_url(server_->url("/silent/v1"));
  ASSERT_TRUE(shows("Models: probing the model list..."));
  ASSERT_TRUE(shows("Models: failed: list-models probe timed out after 15s", 40s));
  EXPECT_TRUE(soon([&] { return server_->client_hangups() == 1; }));
  tmux_->send_keys({"End"});
  ASSERT_TRUE(shows("Provider Probe Advisories (non-blocking)"));
  ASSERT_TRUE(shows("providers.local.url: list-models probe failed: list-models probe timed out after 15s"));
  tmux_->send_keys({"C-s"});
  ASSERT_TRUE(shows("Saved config."));
  EXPECT_NE(slurp(user_dir() / "config.yaml").find(server_->url("/silent/v1")), std::string::npos);
}

// Adding a model probes every provider that has no answer yet; the picker lists what it answered.
TEST_F(configurator_logins, TheAddModelPickerListsWhatTheProviderAnswered) {
  configure("  local:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
            "    url: \"" + server_->url("/v1") + "\"\n    auth: {type: no_auth}\n");
  open_configurator();
  tmux_->send_keys({"Tab"});
  ASSERT_TRUE(shows("[N]"));
  tmux_->send_literal("N");
  ASSERT_TRUE(shows("m-2"));
  EXPECT_EQ(requests_to("/v1/models").size(), 1u);
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(tmux_->wait_gone("m-2"));
  quit();
}

TEST_F(configurator_logins, QuittingWhileAProbeWaitsReturnsAtOnceAndDropsTheConnection) {
  configure("  local:\n    kind: {type: custom_open_ai_compatible}\n    protocol: openai_chat_completions\n"
            "    url: \"" + server_->url("/start") + "\"\n    auth: {type: no_auth}\n");
  open_configurator();
  keep_url(server_->url("/silent/v1"));
  ASSERT_TRUE(soon([&] { return server_->connections() == 1; }));
  // Kept changes are unsaved: Esc asks, and "Quit without saving" is the second choice.
  tmux_->send_keys({"Escape"});
  ASSERT_TRUE(shows("Unsaved changes"));
  tmux_->send_keys({"Down"});
  tmux_->send_keys({"Enter"});
  ASSERT_TRUE(shows("exit=0", 5s));
  EXPECT_TRUE(soon([&] { return server_->client_hangups() == 1; }));
}

}  // namespace
}  // namespace ow::e2e
