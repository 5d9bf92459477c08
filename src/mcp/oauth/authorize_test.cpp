// Starting and completing an authorization, the loopback callback and the redirect rules, against
// the real OAuth-protected MCP server of tests/peers/oauth_mcp_server.py where a server matters.
#include "mcp/oauth/authorize.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_temp_dir.hpp"
#include "mcp/oauth/local_callback.hpp"
#include "mcp/oauth/redirect.hpp"
#include "mcp/oauth/storage.hpp"
#include "mcp/oauth/test_support.hpp"

extern char** environ;

namespace ow::mcp::oauth {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::oauth_server;
using testing::run;
using testing::slurp;

class LoginFixture {
 public:
  explicit LoginFixture(std::vector<std::string> switches = {}) {
    std::vector<std::string> args = {"python3", std::string(OW_SOURCE_DIR) + "/tests/peers/oauth_mcp_server.py",
                                     "--port-file", (dir_.path() / "port").string(), "--log", log().string()};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir_.path() / "port"))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fs::exists(dir_.path() / "port")) port_ = slurp(dir_.path() / "port");
  }
  ~LoginFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(std::string_view path = "/mcp") const { return "http://127.0.0.1:" + port_ + std::string(path); }
  fs::path log() const { return dir_.path() / "requests.jsonl"; }
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    if (!fs::exists(log())) return out;
    std::istringstream in(slurp(log()));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::size_t token_requests() const {
    std::size_t n = 0;
    for (const auto& r : requests())
      if (r.contains("path") && r.at("path").as_string() == "/token") ++n;
    return n;
  }
  // Follows the authorization URL once, like a browser that is not redirected: the callback URL.
  std::string authorize(const std::string& authorization_url) const {
    const std::string path = authorization_url.substr(authorization_url.find("/authorize"));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port_)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto at = answer.find("Location: ");
    if (at == std::string::npos) return {};
    return answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
  }
  bool started() const { return !port_.empty(); }

 private:
  base::TempDir dir_;
  pid_t pid_ = -1;
  std::string port_;
};

class Authorization : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTRAWIND_DATA_PATH", data_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("OSTRAWIND_DATA_PATH"); }
  fs::path key_dir(std::string_view key) const { return data_.path() / "auth" / "mcp" / std::string(key); }
  StatesMap states(std::string_view key) const {
    auto read = read_states_file(key_dir(key) / "states.json");
    return read && *read ? **read : StatesMap{};
  }
  base::TempDir data_;
};

config::McpServerConfig with_registration(config::McpServerConfig c, config::McpOAuthRegistrationConfig r) {
  std::get<config::McpRemoteAuthConfig::OAuth>(std::get<config::McpHttpTransport>(c.transport.v).auth.v).registration = r;
  return c;
}
config::McpServerConfig with_fixed_redirect(config::McpServerConfig c, std::string uri) {
  std::get<config::McpRemoteAuthConfig::OAuth>(std::get<config::McpHttpTransport>(c.transport.v).auth.v).redirect.v =
      config::McpOAuthRedirectConfig::Fixed{std::move(uri)};
  return c;
}

std::string query_value(const std::string& url, std::string_view name) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  auto it = parsed->params().find(name);
  return it == parsed->params().end() ? std::string() : std::string((*it).value);
}

TEST_F(Authorization, LoginRoundTripStoresTokensAndConsumesTheState) {
  LoginFixture peer;
  ASSERT_TRUE(peer.started());
  const auto config = oauth_server(peer.url());
  auto started = run(start_authorization("x", config, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(started->redirect_uri, "http://127.0.0.1:1/callback");
  EXPECT_EQ(query_value(started->authorization_url, "resource"), peer.url());
  EXPECT_EQ(query_value(started->authorization_url, "code_challenge_method"), "S256");
  // The challenge names mcp.tools; offline_access is advertised, so it is appended.
  EXPECT_EQ(query_value(started->authorization_url, "scope"), "mcp.tools offline_access");
  auto client = read_client_file(key_dir("x") / "client.json");
  ASSERT_TRUE(client && *client);
  EXPECT_EQ((*client)->redirect_uri, "http://127.0.0.1:1/callback");
  EXPECT_EQ(states("x").size(), 1u);

  const std::string callback = peer.authorize(started->authorization_url);
  ASSERT_THAT(callback, StartsWith("http://127.0.0.1:1/callback?code="));
  auto done = run(complete_authorization("x", config, callback));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_TRUE(*done);
  auto credentials = read_credentials_file(key_dir("x") / "credentials.json");
  ASSERT_TRUE(credentials && *credentials);
  EXPECT_EQ((*credentials)->resource, peer.url());
  EXPECT_EQ((*credentials)->client_id, (*client)->client_id);
  EXPECT_TRUE(states("x").empty());

  auto again = run(complete_authorization("x", config, callback));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().display(), HasSubstr("Authorization state not found"));
  auto kept = read_credentials_file(key_dir("x") / "credentials.json");
  EXPECT_EQ(**kept, **credentials);

  // Each start registers anew and gets its own state and challenge.
  auto second = run(start_authorization("x", config, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(second);
  EXPECT_NE(query_value(second->authorization_url, "state"), query_value(started->authorization_url, "state"));
  EXPECT_NE(query_value(second->authorization_url, "code_challenge"),
            query_value(started->authorization_url, "code_challenge"));
}

TEST_F(Authorization, RegistrationModesAgainstAServerWithoutRegistration) {
  LoginFixture peer({"--no-registration"});
  ASSERT_TRUE(peer.started());
  auto automatic = run(start_authorization("x", oauth_server(peer.url()), "http://127.0.0.1:1/callback"));
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error().display(), "MCP OAuth auth error: Registration failed: Dynamic client registration not supported");
  EXPECT_FALSE(fs::exists(key_dir("x") / "client.json"));

  const auto pre = with_registration(oauth_server(peer.url()),
                                     {config::McpOAuthRegistrationConfig::PreRegistered{"pre-1", std::string("s3cret")}});
  auto started = run(start_authorization("x", pre, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(query_value(started->authorization_url, "client_id"), "pre-1");
  const auto metadata_url = with_registration(
      oauth_server(peer.url()), {config::McpOAuthRegistrationConfig::ClientMetadataUrl{"https://example.com/client.json"}});
  auto by_url = run(start_authorization("x", metadata_url, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(by_url) << by_url.error().display();
  EXPECT_EQ(query_value(by_url->authorization_url, "client_id"), "https://example.com/client.json");
}

TEST_F(Authorization, IssuerMismatchConsumesTheStateAndSendsNoTokenRequest) {
  LoginFixture peer;
  ASSERT_TRUE(peer.started());
  const auto config = oauth_server(peer.url());
  auto started = run(start_authorization("x", config, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(started);
  std::string callback = peer.authorize(started->authorization_url);
  const auto iss = callback.find("&iss=");
  ASSERT_NE(iss, std::string::npos) << callback;
  // The recorded issuer with a trailing "/" is another issuer.
  callback = callback.substr(0, iss) + "&iss=" + boost::urls::encode(peer.url("/"), boost::urls::unreserved_chars);
  auto done = run(complete_authorization("x", config, callback));
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().display(), HasSubstr("Authorization server issuer mismatch: expected " + peer.url("") +
                                                ", received " + peer.url("/")));
  EXPECT_TRUE(states("x").empty());
  EXPECT_EQ(peer.token_requests(), 0u);
}

TEST_F(Authorization, CompletionFailuresBeforeTheExchangeKeepTheState) {
  LoginFixture peer;
  ASSERT_TRUE(peer.started());
  const auto config = oauth_server(peer.url());
  auto started = run(start_authorization("x", config, "http://127.0.0.1:1/callback"));
  ASSERT_TRUE(started);
  const std::string state = query_value(started->authorization_url, "state");
  struct Row {
    std::string url;
    config::McpServerConfig config;
    std::string error;
  };
  const Row rows[] = {
      {"http://127.0.0.1:1/callback?Code=c&STATE=" + state, config, "MCP OAuth callback URL did not contain both code and state"},
      {"http://127.0.0.1:1/callback#code=c&state=" + state, config, "MCP OAuth callback URL did not contain both code and state"},
      {"http://127.0.0.1:1/callback?error=access_denied&state=" + state, config,
       "MCP OAuth callback URL did not contain both code and state"},
      {"http://u:pw@127.0.0.1:9/cb?code=c&state=" + state, with_fixed_redirect(config, "http://127.0.0.1:9/cb"),
       "pasted redirect URL http://[redacted]127.0.0.1:9/cb?code=c&state=" + state +
           " does not match this server's configured fixed redirect URI http://127.0.0.1:9/cb"},
      {"http://[::1", config, "invalid redirect url: "},
  };
  for (const Row& row : rows) {
    auto done = run(complete_authorization("x", row.config, row.url));
    ASSERT_FALSE(done) << row.url;
    EXPECT_THAT(done.error().display(), StartsWith(row.error)) << row.url;
    EXPECT_EQ(states("x").size(), 1u) << row.url;
  }
  fs::remove(key_dir("x") / "client.json");
  auto no_client = run(complete_authorization("x", config, "http://127.0.0.1:1/callback?code=c&state=" + state));
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error().display(), "MCP OAuth I/O error: MCP OAuth client config not found; start authorization first");
  EXPECT_EQ(states("x").size(), 1u);
}

TEST_F(Authorization, RefusedBeforeAnyRequest) {
  config::McpServerConfig stdio;
  stdio.transport.v = config::McpStdioTransport{};
  config::McpServerConfig plain_http = oauth_server("https://mcp.example/mcp");
  std::get<config::McpHttpTransport>(plain_http.transport.v).auth.v = config::McpRemoteAuthConfig::None{};
  struct Row {
    config::McpServerConfig config;
    std::string error;
  };
  const Row rows[] = {
      {oauth_server("http://mcp.example/mcp"), "MCP OAuth requires https for non-loopback servers"},
      {stdio, "MCP OAuth is only available for HTTP transports"},
      {plain_http, "MCP server \"x\" is not configured for OAuth"},
  };
  for (const Row& row : rows) {
    auto started = run(start_authorization("x", row.config, "http://127.0.0.1:1/callback"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().display(), row.error);
    auto completed = run(complete_authorization("x", row.config, "http://127.0.0.1:1/callback?code=c&state=s"));
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error().display(), row.error);
  }
  EXPECT_FALSE(fs::exists(key_dir("x")));
}

TEST(IssuerCheck, TheSevenRows) {
  const std::optional<std::string> a = "https://as.example", b = "https://as.example/", none;
  const std::string unrecorded =
      "OAuth authorization failed: Authorization callback issuer cannot be validated because expected issuer was not recorded";
  struct Row {
    std::optional<std::string> expected, received;
    bool require;
    std::string outcome;   // empty: passes
  };
  const Row rows[] = {
      {a, a, true, ""},
      {a, b, false, "Authorization server issuer mismatch: expected https://as.example, received https://as.example/"},
      {a, none, false, ""},
      {a, none, true, "Authorization server response missing required issuer: expected https://as.example"},
      {none, none, false, ""},
      {none, a, false, unrecorded},
      {none, none, true, unrecorded},
  };
  for (const Row& row : rows) {
    auto refused = check_issuer(row.expected, row.received, row.require);
    EXPECT_EQ(refused ? refused->display() : std::string(), row.outcome);
  }
}

TEST(RedirectRules, FixedRedirectMatches) {
  struct Row {
    std::string configured, callback;
    bool matches;
  };
  const Row rows[] = {
      {"https://app.example/cb", "https://app.example/cb?code=1&state=2", true},
      {"https://app.example/cb", "https://app.example:443/cb", true},
      {"app.example/cb", "https://app.example/cb", true},
      {"127.0.0.1:7777/cb", "http://127.0.0.1:7777/cb", true},
      {"https://app.example/cb", "https://app.example:8443/cb", false},
      {"https://app.example/cb", "https://app.example/other", false},
      {"https://app.example/cb", "http://app.example/cb", false},
      {"https://app.example/cb", "https://other.example/cb", false},
      {"https://app.example/cb", "https://user@app.example/cb", false},
      {"https://app.example/cb", "https://user:pw@app.example/cb", false},
      {"http://[::1", "https://app.example/cb", false},
  };
  for (const Row& row : rows) {
    auto callback = core::parse_url(row.callback);
    ASSERT_TRUE(callback) << row.callback;
    EXPECT_EQ(fixed_redirect_uri_matches(row.configured, *callback), row.matches) << row.configured << " " << row.callback;
  }
  config::McpServerConfig plain = oauth_server("https://mcp.example/mcp");
  EXPECT_EQ(redirect_policy(plain), std::nullopt);
  EXPECT_EQ(redirect_policy(with_fixed_redirect(plain, "not a url")), "not a url");
}

TEST(RedirectRules, OAuthErrorCallbacks) {
  struct Row {
    std::string query;
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {"error=access_denied&error_description=User+denied", "MCP OAuth authorization failed: access_denied (User denied)"},
      {"error=access_denied", "MCP OAuth authorization failed: access_denied"},
      {"error=access_denied&error_description=", "MCP OAuth authorization failed: access_denied ()"},
      {"error=first&error=second", "MCP OAuth authorization failed: second"},
      {"error_description=only", std::nullopt},
      {"code=c&state=s", std::nullopt},
  };
  for (const Row& row : rows) {
    auto url = core::parse_url("http://127.0.0.1:1/callback?" + row.query);
    ASSERT_TRUE(url);
    auto error = reject_oauth_error_callback(*url);
    EXPECT_EQ(error ? std::optional(error->display()) : std::nullopt, row.message) << row.query;
  }
}

TEST(ScopeChoice, ConfiguredChallengeResourceAndAdvertised) {
  const auto manager_with = [](std::vector<std::string> advertised) {
    AuthorizationManager manager("https://mcp.example/mcp", nullptr, FileCredentialStore("/nonexistent/c"),
                                 FileStateStore("/nonexistent/s"));
    AuthorizationMetadata metadata;
    metadata.scopes_supported = std::move(advertised);
    manager.set_metadata(metadata);
    return manager;
  };
  using V = std::vector<std::string>;
  struct Row {
    V configured, advertised, chosen;
  };
  const Row rows[] = {
      {{"a", "b"}, {"a", "offline_access"}, {"a", "b"}},
      {{}, {}, {}},
      {{}, {"a", "offline_access"}, {"a", "offline_access"}},
      {{}, {"offline_access"}, {"offline_access"}},
  };
  for (const Row& row : rows) EXPECT_EQ(choose_scopes(row.configured, manager_with(row.advertised)), row.chosen);
  EXPECT_EQ(registration_body("http://127.0.0.1:5/callback", {"a", "b"}),
            R"({"client_name":"Ostrawind","redirect_uris":["http://127.0.0.1:5/callback"],"grant_types":)"
            R"(["authorization_code","refresh_token"],"token_endpoint_auth_method":"none","response_types":["code"],)"
            R"("scope":"a b","application_type":"native"})");
  EXPECT_EQ(registration_body("r", {}).find("scope"), std::string::npos);
}

TEST(LocalCallbackRequest, RequestHeads) {
  const std::string base = "http://127.0.0.1:4321/callback";
  const std::string missing = "MCP OAuth callback URL did not contain both code and state";
  struct Row {
    std::string head;
    std::string outcome;   // the URL, or the error text
  };
  const Row rows[] = {
      {"GET /callback?code=c&state=s HTTP/1.1\r\nHost: x\r\n\r\n", base + "?code=c&state=s"},
      {"GET /callback?code=c&state=s HTTP/1.1\nHost: x\n\n", base + "?code=c&state=s"},
      {"GET /callback HTTP/1.1\r\n\r\n", base},
      {"GET /callbackextra?code=c HTTP/1.1\r\n\r\n", "http://127.0.0.1:4321/callbackextra?code=c"},
      {"POST /callback?code=c&state=s HTTP/1.1\r\n\r\n", missing},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", missing},
      {"get /callback?code=c HTTP/1.1\r\n\r\n", missing},
      {"", missing},
      {"GET /callback?error=access_denied&error_description=User+denied HTTP/1.1\r\n\r\n",
       "MCP OAuth authorization failed: access_denied (User denied)"},
  };
  for (const Row& row : rows) {
    auto url = callback_url_of_request(row.head, base);
    EXPECT_EQ(url ? *url : url.error().display(), row.outcome) << row.head;
  }
  EXPECT_EQ(callback_response(200, kCallbackSuccessText),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 48\r\nConnection: close\r\n\r\n"
            "OAuth complete. You can now return to Ostrawind.");
}

// Sends `request` to the listener and returns the whole answer.
std::string send_to_listener(const std::string& redirect_uri, const std::string& request) {
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17, redirect_uri.find('/', 17) - 17)));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)::write(fd, request.data(), request.size());
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

TEST_F(Authorization, LocalCallbackServesOneConnection) {
  LoginFixture peer;
  ASSERT_TRUE(peer.started());
  const auto config = oauth_server(peer.url());
  struct Row {
    std::string name;
    std::function<std::string(const std::string& authorization_url)> request;   // from the authorization URL
    std::string status_line;
    std::string body_start;
    bool completed;
  };
  const Row rows[] = {
      {"callback", [&](const std::string& u) {
         const std::string cb = peer.authorize(u);
         return "GET " + cb.substr(cb.find("/callback")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
       }, "HTTP/1.1 200 OK", std::string(kCallbackSuccessText), true},
      {"head over the limit", [](const std::string&) {
         const std::string prefix = "GET /favicon.ico HTTP/1.1\r\nX: ";
         return prefix + std::string(kCallbackHeadLimit - prefix.size(), 'a');
       },
       "HTTP/1.1 400 Bad Request", "MCP OAuth callback URL did not contain both code and state", false},
      {"no query", [](const std::string&) { return std::string("GET /callback HTTP/1.1\r\n\r\n"); },
       "HTTP/1.1 502 Bad Gateway", "OAuth token exchange failed: MCP OAuth callback URL did not contain both code and state", false},
  };
  for (const Row& row : rows) {
    auto bound = bind_local_callback();
    ASSERT_TRUE(bound);
    const std::string redirect = bound->redirect_uri();
    auto started = run(start_authorization("x", config, redirect));
    ASSERT_TRUE(started) << row.name;
    const std::string request = row.request(started->authorization_url);
    std::string answer;
    std::thread browser([&] { answer = send_to_listener(redirect, request); });
    auto done = run(accept_local_callback(std::move(*bound), "x", config));
    browser.join();
    EXPECT_EQ(done.has_value(), row.completed) << row.name << (done ? "" : done.error().display());
    EXPECT_THAT(answer, StartsWith(row.status_line)) << row.name;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4).substr(0, row.body_start.size()), row.body_start) << row.name;
    // One connection only: the listener is gone.
    EXPECT_EQ(send_to_listener(redirect, "GET /callback HTTP/1.1\r\n\r\n"), "connect failed") << row.name;
  }
}

TEST(LocalCallbackRequest, GivesUpWhenNoBrowserComes) {
  auto bound = bind_local_callback();
  ASSERT_TRUE(bound);
  auto done = run(accept_local_callback(std::move(*bound), "x", oauth_server("http://127.0.0.1:1/mcp"), std::chrono::seconds(0)));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "MCP OAuth local callback timed out after 0s");
}

}  // namespace
}  // namespace ow::mcp::oauth
