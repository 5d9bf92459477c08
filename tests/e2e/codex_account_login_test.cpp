// `ostrawind auth provider login` for Codex and Kimi Code accounts through the test build
// ostrawind-e2e, in a fresh HOME with the providers in the user's configuration: the device
// logins against fake account servers on 127.0.0.1 (their origins in OW_E2E_*; the Codex one
// over TLS with a CA minted here and trusted through SSL_CERT_FILE), and the Codex
// browser login on the real callback ports (1455, then 1457) with curl as the browser's
// redirect. The product (no account server built in) refuses before sending anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "account_files/form_body.hpp"
#include "account_files/testing/account_fixtures.hpp"
#include "base/base64.hpp"
#include "base/test_peers.hpp"
#include "codex_auth/token_store.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"
#include "httpc/fake_server.hpp"
#include "kimi_auth/token_store.hpp"
#include "providers/testing/harness.hpp"
#include "tmux.hpp"

namespace ow::e2e {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace std::chrono_literals;

Script json_answer(int status, const std::string& body) {
  return Script{{{httpc::testing::head(status, status == 200 ? "OK" : status == 403 ? "Forbidden" : "Bad Request",
                                       {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                  body}}};
}

std::string jwt(std::string_view claims) { return "e30." + base::base64url_encode(claims) + ".sig"; }

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

bool soon(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A listener on 127.0.0.1:`port` for as long as the value lives; -1 when it could not bind.
class HeldPort {
 public:
  explicit HeldPort(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int reuse = 1;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

class AccountLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "xdg/config/ostrawind", "xdg/cache", "project"}) fs::create_directories(root() / d);
    spit(root() / "xdg/config/ostrawind/config.yaml",
         "providers:\n"
         "  codex:\n    kind: {type: custom_open_ai_responses}\n    protocol: codex_responses\n"
         "    url: \"http://127.0.0.1:9/v1\"\n    auth: {type: codex_device, profile: work}\n"
         "  kimi:\n    kind: {type: custom_anthropic_compatible}\n    protocol: kimi_code_messages\n"
         "    url: \"http://127.0.0.1:9\"\n    auth: {type: kimi_code_device, profile: work}\n"
         "models:\n  m: {provider: kimi, provider_name: k, class: full, context_window: 100000}\n");
    spit(root() / "browser.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.args\"; done\n");
    fs::permissions(root() / "browser.sh", fs::perms::owner_all);
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) { return answer(r); });
  }

  // The account server from here on answers over TLS under a CA the logins trust only through
  // SSL_CERT_FILE.
  void serve_over_tls() {
    tls_ = httpc::testing::TlsMaterial::generate();
    spit(root() / "ca.pem", tls_->ca_pem);
    server_ = std::make_unique<FakeServer>([this](const Recorded& r) { return answer(r); }, &*tls_);
  }

  Script answer(const Recorded& r) {
    if (r.target == "/api/accounts/deviceauth/usercode")
      return json_answer(200, R"({"user_code":"WXYZ-1234","device_auth_id":"dev-1","interval":"1"})");
    if (r.target == "/api/accounts/deviceauth/token")
      return ++codex_polls_ <= 2 ? json_answer(403, "")
                                 : json_answer(200, R"({"authorization_code":"ac-1","code_challenge":"cc","code_verifier":"cv-1"})");
    if (r.target == "/oauth/token") {
      const std::string id = jwt(R"({"chatgpt_account_id":"acct-42","chatgpt_plan_type":"plus"})");
      return json_answer(200, R"({"access_token":"codex-new","refresh_token":"codex-refresh","expires_at":"2099-01-01T00:00:00Z","id_token":")" +
                                  id + "\"}");
    }
    if (r.target == "/api/oauth/device_authorization")
      return json_answer(200, R"({"device_code":"kd-1","user_code":"KIMI-1","verification_uri":"https://kimi.test/device","interval":1})");
    if (r.target == "/api/oauth/token")
      return ++kimi_polls_ <= 2 ? json_answer(400, R"({"error":"slow_down"})")
                                : json_answer(200, R"({"access_token":"kimi-new","refresh_token":"kimi-refresh","expires_in":3600})");
    if (r.target.ends_with("/responses"))
      return providers::testing::sse_answer(providers::testing::read_capture("responses_text.sse"),
                                            providers::testing::Delivery::whole);
    return json_answer(404, "{}");
  }

  fs::path root() const { return data_.root(); }
  std::string env(bool servers = true) const {
    return "env -u TMUX HOME=" + quoted(root() / "home") + " XDG_CONFIG_HOME=" + quoted(root() / "xdg/config") +
           " XDG_DATA_HOME=" + quoted(root()) + " XDG_CACHE_HOME=" + quoted(root() / "xdg/cache") +
           " BROWSER=" + quoted(root() / "browser.sh") + " OW_E2E_CODEX_CLIENT_ID=app_e2e OW_E2E_KIMI_CLIENT_ID=kimi-e2e" +
           (servers ? " OW_E2E_CODEX_ISSUER_URL=" + server_->url("") + " OW_E2E_KIMI_AUTH_HOST_URL=" + server_->url("") : "") +
           (tls_ ? " SSL_CERT_FILE=" + quoted(root() / "ca.pem") : "") + " ";
  }
  std::string command(const std::string& words, const std::string& binary = OW_BINARY, bool servers = true) const {
    return "cd " + quoted(root() / "project") + " && " + env(servers) + "timeout 120 " + binary + " auth provider login " +
           words + " </dev/null >" + quoted(root() / "out.txt") + " 2>" + quoted(root() / "err.txt");
  }
  CommandResult login(const std::string& words, const std::string& binary = OW_BINARY, bool servers = true) const {
    return run_shell(command(words, binary, servers));
  }
  std::future<CommandResult> login_in_background(const std::string& words) const {
    return std::async(std::launch::async, [this, words] { return login(words); });
  }
  std::string out() const { return slurp(root() / "out.txt"); }
  std::string err() const { return slurp(root() / "err.txt"); }
  std::vector<Recorded> requests_to(std::string_view target) const {
    std::vector<Recorded> out;
    for (const Recorded& r : server_->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  fs::path codex_file() const { return data_.data_root() / "auth/codex/work.json"; }
  // The printed authorization URL, once the running login has printed it.
  std::string authorization_url() const {
    std::string url;
    soon([&] {
      std::smatch m;
      const std::string text = fs::exists(root() / "out.txt") ? out() : std::string();
      if (std::regex_search(text, m, std::regex("Open (\\S+)\n"))) url = m[1];
      return !url.empty();
    });
    return url;
  }
  static std::string query_value(const std::string& url, const std::string& key) {
    std::smatch m;
    return std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)")) ? std::string(m[1]) : std::string();
  }

  account_testing::ScopedDataRoot data_;
  std::atomic<int> codex_polls_{0};
  std::atomic<int> kimi_polls_{0};
  std::optional<httpc::testing::TlsMaterial> tls_;
  std::unique_ptr<FakeServer> server_;
};

TEST_F(AccountLogin, CodexDeviceLoginOverTlsStoresTheAccountsTokens) {
  serve_over_tls();
  // Not trusting the CA, the login fails the handshake and stores nothing.
  const CommandResult untrusted = login("--provider codex", std::string("env -u SSL_CERT_FILE ") + OW_BINARY);
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_NE(err().find("certificate"), std::string::npos) << err();
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(codex_file()));

  const CommandResult ran = login("--provider codex");
  ASSERT_EQ(ran.status, 0) << err();
  EXPECT_EQ(out(), "Open " + server_->url("/codex/device") + "\nEnter code WXYZ-1234\nProvider 'codex' is logged in.\n");
  EXPECT_EQ(requests_to("/api/accounts/deviceauth/usercode").at(0).body, R"({"client_id":"app_e2e"})");
  EXPECT_EQ(requests_to("/api/accounts/deviceauth/token").size(), 3u);
  const auto exchange = requests_to("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].body, "grant_type=authorization_code&client_id=app_e2e&code=ac-1&code_verifier=cv-1&redirect_uri=" +
                                  account_files::form_encode(server_->url("/deviceauth/callback")));
  EXPECT_EQ(mode_of(codex_file()), 0600u);
  auto stored = codex_auth::read("work");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "codex-new");
  EXPECT_EQ((*stored)->account_id, "acct-42");
  EXPECT_EQ((*stored)->plan_type, "plus");
  EXPECT_EQ((*stored)->client_id, "app_e2e");

  // A turn on that provider sends the new token as it is: no refresh. Providers trust the CA
  // through the configured trust store (the sign-in took it from SSL_CERT_FILE).
  spit(root() / "xdg/config/ostrawind/config.yaml",
       "providers:\n  codex:\n    kind: {type: custom_open_ai_responses}\n    protocol: codex_responses\n"
       "    url: \"" + server_->url("/backend-api/codex/v1") + "\"\n    auth: {type: codex_device, profile: work}\n"
       "models:\n  m: {provider: codex, provider_name: gpt-6-sol, class: full, context_window: 100000}\n"
       "daemon:\n  cache_warming: never\n  tls:\n    trust_store: \"" + (root() / "ca.pem").string() + "\"\n");
  ASSERT_EQ(::system(("cd " + quoted(root() / "project") + " && git init -q .").c_str()), 0);
  const CommandResult turn = run_shell("cd " + quoted(root() / "project") + " && " + env() + "timeout 120 " + OW_BINARY +
                                       " exec hello </dev/null 2>" + quoted(root() / "err.txt"));
  EXPECT_NE(turn.out.find("Hello"), std::string::npos) << turn.out << err();
  std::size_t turns = 0;
  for (const Recorded& r : server_->requests())
    if (r.target.ends_with("/responses")) {
      ++turns;
      EXPECT_EQ(r.header("authorization"), "Bearer codex-new");
      EXPECT_EQ(r.header("chatgpt-account-id"), "acct-42");
    }
  EXPECT_GT(turns, 0u) << err();
  EXPECT_EQ(requests_to("/oauth/token").size(), 1u);   // the exchange only

  // The product has no account server: refused before anything is sent.
  const std::size_t before = server_->requests().size();
  const CommandResult plain = login("--provider codex --force", OW_PLAIN_BINARY);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(err(), "Error: invalid built-in codex issuer URL: no Codex account server is set in this build\n");
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(AccountLogin, KimiCodeDeviceLoginSlowsDownAndStoresABearerToken) {
  const CommandResult ran = login("--provider kimi");
  ASSERT_EQ(ran.status, 0) << err();
  EXPECT_EQ(out(), "Open https://kimi.test/device\nEnter code KIMI-1\nProvider 'kimi' is logged in.\n");
  EXPECT_EQ(requests_to("/api/oauth/token").size(), 3u);
  auto stored = kimi_auth::read("work");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->access_token, "kimi-new");
  EXPECT_EQ((*stored)->token_type, "Bearer");
  EXPECT_EQ((*stored)->client_id, "kimi-e2e");
  EXPECT_EQ(mode_of(data_.kimi_dir() / "work.json"), 0600u);
  const CommandResult status = run_shell("cd " + quoted(root() / "project") + " && " + env() + OW_BINARY +
                                         " auth provider status --provider kimi </dev/null");
  EXPECT_TRUE(std::regex_search(status.out, std::regex("access token expires in 59m; last refresh ")) ||
              std::regex_search(status.out, std::regex("access token expires in 60m; last refresh ")))
      << status.out;
}

TEST_F(AccountLogin, CodexBrowserLoginThroughTheLoopbackCallback) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  HeldPort first(1455);
  ASSERT_TRUE(first.held()) << "port 1455 is in use";
  auto running = login_in_background("--provider codex --authorization-code");
  const std::string url = authorization_url();
  ASSERT_FALSE(url.empty()) << out() << err();
  EXPECT_TRUE(url.starts_with(server_->url("/oauth/authorize?response_type=code&client_id=app_e2e&redirect_uri=")));
  EXPECT_NE(out().find("\nRedirect URI http://localhost:1457/auth/callback\n"), std::string::npos) << out();
  const std::string state = query_value(url, "state");
  ASSERT_EQ(state.size(), 43u) << url;
  // The browser got the URL as one argument.
  ASSERT_TRUE(soon([&] { return fs::exists(root() / "browser.sh.args"); }));
  EXPECT_EQ(slurp(root() / "browser.sh.args"), url + "\n");

  const std::string callback = "http://127.0.0.1:1457/auth/callback?code=bc-1&state=" + state;
  EXPECT_EQ(run_shell("curl -s -X POST '" + callback + "'").out, "login callback must be a GET request to /auth/callback");
  EXPECT_EQ(run_shell("curl -s '" + callback + "'").out, "Codex login complete. You can now return to Ostrawind.");
  const CommandResult ran = running.get();
  EXPECT_EQ(ran.status, 0) << err();
  EXPECT_TRUE(out().ends_with("Provider 'codex' is logged in.\n")) << out();
  const auto exchange = requests_to("/oauth/token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_TRUE(exchange[0].body.starts_with("grant_type=authorization_code&client_id=app_e2e&code=bc-1&redirect_uri=http%3A%2F%"
                                           "2Flocalhost%3A1457%2Fauth%2Fcallback&code_verifier="))
      << exchange[0].body;
  auto stored = codex_auth::read("work");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->account_id, "acct-42");
}

TEST_F(AccountLogin, CodexBrowserLoginWithoutCallbackOrTerminal) {
  HeldPort first(1455), second(1457);
  ASSERT_TRUE(first.held() && second.held()) << "a callback port is in use";
  const CommandResult ran = login("--provider codex --authorization-code");
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(err(),
            "Error: cannot complete browser login without the local callback or an interactive terminal: free port 1455 "
            "or 1457 so the login callback can bind, or run the command interactively to paste the redirected URL\n");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(root() / "browser.sh.args"));
}

TEST_F(AccountLogin, ABrowserThatFailsLeavesTheClipboardLine) {
  OW_SKIP_WITHOUT_PEER(have_curl(), "curl");
  spit(root() / "browser.sh", "#!/bin/sh\nexit 3\n");
  auto running = login_in_background("--provider codex --authorization-code");
  const std::string url = authorization_url();
  ASSERT_FALSE(url.empty()) << out() << err();
  ASSERT_TRUE(soon([&] { return out().find("Could not open browser automatically: ") != std::string::npos; })) << out();
  const std::string callback = "http://127.0.0.1:1455/auth/callback?code=bc-1&state=" + query_value(url, "state");
  ASSERT_TRUE(soon([&] { return run_shell("curl -s '" + callback + "'").out.starts_with("Codex login complete."); }));
  EXPECT_EQ(running.get().status, 0) << err();
  const std::string text = out();
  EXPECT_TRUE(std::regex_search(text, std::regex("\nCould not open browser automatically: [^\n]*exited with status 3\n"
                                                 "(Copied the authorization URL to the clipboard\\.|Could not copy the "
                                                 "authorization URL[^\n]*)\n")))
      << text;
}

TEST_F(AccountLogin, APastedRedirectWithAForeignStateFailsInATerminal) {
  OW_SKIP_WITHOUT_PEER(have_tmux(), "tmux");
  TmuxSession t(TmuxOptions{{"sh", "-c",
                             "cd " + quoted(root() / "project") + " && " + env() + OW_BINARY +
                                 " auth provider login --provider codex --authorization-code; echo EXIT=$?; sleep 600"},
                            250, 40});
  ASSERT_TRUE(t.wait_for(literal("Paste final redirected URL, or press Enter to wait for local callback:"), 60s)) << t.screen();
  t.send_literal("http://localhost:1455/auth/callback?code=x&state=not-the-state");
  t.send_keys({"Enter"});
  ASSERT_TRUE(t.wait_for(literal("provider login failed: device auth failed: login callback state mismatch"), 30s))
      << t.screen();
  EXPECT_TRUE(t.wait_for(literal("EXIT=1"), 10s)) << t.screen();
  EXPECT_TRUE(requests_to("/oauth/token").empty());
}

}  // namespace
}  // namespace ow::e2e
