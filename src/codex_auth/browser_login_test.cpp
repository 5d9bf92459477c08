// The Codex browser login's pieces: PKCE and state, the authorization URL, the callback's
// request checks and parameters, and the loopback server answering a real socket, its code
// exchanged with a fake account server.
#include "codex_auth/browser_login.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account_files/form_body.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

namespace ow::codex_auth {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using namespace std::chrono_literals;

const BrowserLoginParams kParams{"http://localhost:1455/auth/callback", "state-1", PkcePair{"verifier-1", "challenge-1"}};

TEST(BrowserLogin, PkceAndStateAreFreshBase64Url) {
  const PkcePair a = generate_pkce();
  const PkcePair b = generate_pkce();
  EXPECT_EQ(a.verifier.size(), 86u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_NE(a.verifier, b.verifier);
  const base::Sha256Digest digest = base::sha256(a.verifier);
  EXPECT_EQ(a.challenge, base::base64url_encode(std::span<const std::uint8_t>(digest)));
  EXPECT_EQ(generate_state().size(), 43u);
  EXPECT_NE(generate_state(), generate_state());
}

TEST(BrowserLogin, TheAuthorizationUrlHasItsTenPairsInOrder) {
  auto url = build_authorization_url("https://issuer.test/x?y=1", "app_c", kParams);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://issuer.test/oauth/authorize?response_type=code&client_id=app_c&redirect_uri=http%3A%2F%2Flocalhost%"
            "3A1455%2Fauth%2Fcallback&scope=openid+profile+email+offline_access+api.connectors.read+api.connectors."
            "invoke&code_challenge=challenge-1&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_"
            "simplified_flow=true&state=state-1&originator=codex_cli_rs");
}

TEST(BrowserLogin, OnlyAGetForTheCallbackPathIsTheCallback) {
  const struct {
    std::string method, target;
    bool accepted;
  } rows[] = {
      {"GET", "/auth/callback?code=c&state=s", true},
      {"GET", "http://127.0.0.1:9999/auth/callback?code=c", true},
      {"GET", "http://localhost/auth/callback", true},
      {"POST", "/auth/callback?code=c&state=s", false},
      {"get", "/auth/callback", false},
      {"GET", "/auth/callback/x", false},
      {"GET", "/", false},
      {"GET", "http://user@127.0.0.1/auth/callback", false},
      {"GET", "http://user:pw@localhost/auth/callback", false},
      {"GET", "https://localhost/auth/callback", false},
      {"GET", "http://example.com/auth/callback", false},
      {"GET", "", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parse_callback_target_if_exact_path(row.method, row.target).has_value(), row.accepted)
        << row.method << " " << row.target;
  const RequestLine line = parse_request_line("GET  /auth/callback?x  HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(line.method, "GET");
  EXPECT_EQ(line.target, "/auth/callback?x");
  EXPECT_EQ(parse_request_line("").method, "");
}

TEST(BrowserLogin, CallbackParameters) {
  const struct {
    std::string query;
    std::string outcome;   // the code, or the error's text
  } rows[] = {
      {"code=c1&state=state-1", "c1"},
      {"code=c1&code=c%202&state=x&state=state-1", "c 2"},
      {"error=access_denied&error_description=User+cancelled&code=c&state=state-1",
       "device auth failed: authorization was rejected: access_denied (User cancelled)"},
      {"error=access_denied", "device auth failed: authorization was rejected: access_denied"},
      {"code=c1", "device auth failed: login callback did not include an authorization code and state"},
      {"code=c1&state=other", "device auth failed: login callback state mismatch"},
  };
  for (const auto& row : rows) {
    auto code = extract_callback_params("http://localhost/auth/callback?" + row.query, "state-1");
    EXPECT_EQ(code ? *code : code.error().display(), row.outcome) << row.query;
  }
}

TEST(BrowserLogin, TheListenerTakesTheNextPortWhenTheFirstIsBusy) {
  auto first = bind_login_callback(std::array<std::uint16_t, 1>{static_cast<std::uint16_t>(httpc::testing::free_port())});
  ASSERT_TRUE(first);
  const std::string busy = first->redirect_uri();
  const std::uint16_t busy_port = static_cast<std::uint16_t>(std::stoi(busy.substr(busy.rfind(':') + 1)));
  const std::uint16_t other = static_cast<std::uint16_t>(httpc::testing::free_port());
  auto second = bind_login_callback(std::array<std::uint16_t, 2>{busy_port, other});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->redirect_uri(), "http://localhost:" + std::to_string(other) + "/auth/callback");
  EXPECT_FALSE(bind_login_callback(std::array<std::uint16_t, 1>{busy_port}));
  EXPECT_EQ(paste_only_redirect_uri(), "http://localhost:1455/auth/callback");
}

// One connection to the listener: `bytes` sent (then, unless `hold`, the sending side shut),
// the whole answer read.
std::string exchange_bytes(std::uint16_t port, const std::string& bytes, bool shut = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (shut && !bytes.empty()) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? response : response.substr(end + 4);
}

class CallbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    account_ = std::make_unique<FakeServer>([this](const Recorded&) {
      const std::string body = exchange_body_;
      return Script{{{httpc::testing::head(exchange_status_, exchange_status_ == 200 ? "OK" : "Bad Request",
                                           {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                      body}}};
    });
    port_ = static_cast<std::uint16_t>(httpc::testing::free_port());
    auto callback = bind_login_callback(std::array<std::uint16_t, 1>{port_});
    ASSERT_TRUE(callback);
    params_ = kParams;
    params_.redirect_uri = callback->redirect_uri();
    serving_ = std::async(std::launch::async, [this, cb = std::move(*callback)]() mutable {
      return runtime_.block_on(serve_login_callback(std::move(cb), service(), params_, head_timeout()));
    });
  }
  virtual std::chrono::milliseconds head_timeout() const { return 300ms; }
  DeviceAuthService service() const { return DeviceAuthService{account_->url(""), "app_c", "", httpc::Client()}; }
  std::string get(const std::string& target) {
    return exchange_bytes(port_, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  }

  int exchange_status_ = 200;
  std::string exchange_body_ = R"({"access_token":"a.eyJleHAiOjE3MDAwMDAwMDB9.s","refresh_token":"r"})";
  std::unique_ptr<FakeServer> account_;
  rt::Runtime runtime_;
  std::uint16_t port_ = 0;
  BrowserLoginParams params_;
  std::future<std::expected<CodexTokenRecord, DeviceAuthError>> serving_;
};

TEST_F(CallbackServer, RequestsThatAreNotTheCallbackAreRefusedAndTheServingGoesOn) {
  const std::string refused = "login callback must be a GET request to /auth/callback";
  EXPECT_EQ(body_of(exchange_bytes(port_, "POST /auth/callback?code=c&state=state-1 HTTP/1.1\r\n\r\n")), refused);
  EXPECT_EQ(body_of(get("https://localhost/auth/callback?code=c&state=state-1")), refused);
  EXPECT_EQ(body_of(exchange_bytes(port_, std::string(8193, 'a'))),
            "device auth failed: login callback request headers exceed size limit");
  EXPECT_EQ(body_of(exchange_bytes(port_, "GET /auth/cal")),
            "device auth failed: login callback request ended before headers were complete");
  EXPECT_EQ(body_of(exchange_bytes(port_, "GET /auth/callback HTTP/1.1\r\nX: \xff\r\n\r\n")),
            "device auth failed: login callback request was not valid UTF-8");
  // Silence: the connection is answered once the head's time is up.
  EXPECT_EQ(body_of(exchange_bytes(port_, "", false)), "timed out reading login callback request");
  const std::string done = get("/auth/callback?code=c1&state=state-1");
  EXPECT_EQ(done,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 54\r\nConnection: close\r\n\r\n"
            "Codex login complete. You can now return to Ostrawind.");
  auto record = serving_.get();
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->access_token, "a.eyJleHAiOjE3MDAwMDAwMDB9.s");
  // No expires_at: the access token's own exp.
  EXPECT_EQ(record->access_token_expires_at, (base::Timestamp{1'700'000'000, 0}));
  const auto sent = account_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "grant_type=authorization_code&client_id=app_c&code=c1&redirect_uri=" +
                              account_files::form_encode(params_.redirect_uri) + "&code_verifier=verifier-1");
}

// A head read cut off by its deadline is still being cancelled when the answer is written and
// the connection closed: many such connections in a row, each a chance for the two to overlap.
class CallbackServerWithAShortHeadTime : public CallbackServer {
 protected:
  std::chrono::milliseconds head_timeout() const override { return 2ms; }
};

TEST_F(CallbackServerWithAShortHeadTime, SilentConnectionsAreEachAnsweredAndTheLoginStillCompletes) {
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(body_of(exchange_bytes(port_, "", false)), "timed out reading login callback request") << "connection " << i;
  // On a busy machine even a prompt request may miss so short a head time; it is then refused
  // like the silent ones and the next try goes on.
  std::string done;
  for (int i = 0; i < 50 && !done.starts_with("HTTP/1.1 200 OK"); ++i) done = get("/auth/callback?code=c1&state=state-1");
  EXPECT_EQ(body_of(done), kLoginCompleteText);
  auto record = serving_.get();
  ASSERT_TRUE(record) << record.error().display();
}

TEST_F(CallbackServer, AForeignStateEndsTheLogin) {
  EXPECT_EQ(body_of(get("/auth/callback?code=c1&state=nope")), "device auth failed: login callback state mismatch");
  auto record = serving_.get();
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().display(), "device auth failed: login callback state mismatch");
  EXPECT_TRUE(account_->requests().empty());
}

TEST_F(CallbackServer, AFailedExchangeIsABadGateway) {
  exchange_status_ = 400;
  exchange_body_ = "bad code";
  const std::string answer = get("/auth/callback?code=c1&state=state-1");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_EQ(body_of(answer),
            "authorization-code exchange failed: authorization-code exchange endpoint returned HTTP 400 Bad Request: bad code");
  EXPECT_FALSE(serving_.get());
}

TEST(BrowserLogin, APastedRedirectIsCheckedAndExchanged) {
  FakeServer account([](const Recorded&) {
    const std::string body = R"({"access_token":"a","refresh_token":"r","id_token":"x.eyJleHAiOjE3MDAwMDAwMDB9.y"})";
    return Script{{{httpc::testing::head(200, "OK", {"Content-Length: " + std::to_string(body.size())}) + body}}};
  });
  rt::Runtime runtime;
  const DeviceAuthService service{account.url(""), "app_c", "", httpc::Client()};
  auto mismatch = runtime.block_on(complete_pasted_redirect("localhost:1455/auth/callback?code=c&state=x", service, kParams));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "device auth failed: login callback state mismatch");
  auto record = runtime.block_on(complete_pasted_redirect("localhost:1/elsewhere?code=c&state=state-1", service, kParams));
  ASSERT_TRUE(record) << record.error().display();
  // Neither expires_at nor a readable access token: the ID token's exp.
  EXPECT_EQ(record->access_token_expires_at, (base::Timestamp{1'700'000'000, 0}));
  EXPECT_EQ(account.requests().size(), 1u);
}

}  // namespace
}  // namespace ow::codex_auth
