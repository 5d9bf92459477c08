// The bearer layer in front of a real server on 127.0.0.1, driven over raw sockets so that the
// exact bytes of every header reach the server.
#include "daemon/startup/auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "rt/rt.hpp"

namespace ow::daemon::auth {
namespace {

const std::vector<std::uint8_t> kSecret(32, 0x42);
const std::string kToken = base::base64url_encode(kSecret);

rt::Task<httpd::Response> ok_route(httpd::Request& request) {
  auto body = co_await request.read_body();
  co_return httpd::Response::text(200, body ? "ok:" + *body : std::string("ok"));
}

rt::Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

// One trivial route behind the layer, on a three-worker runtime of its own.
class LayeredServer {
 public:
  explicit LayeredServer(ExpectedToken expected) : runtime_({.worker_threads = 3, .thread_name = "auth-test"}) {
    auto listener = httpd::Listener::bind_loopback_ephemeral().value();
    port_ = listener.port();
    httpd::Router router;
    router.route("GET", "/health", [](httpd::Request& r) { return ok_route(r); });
    router.route("POST", "/health", [](httpd::Request& r) { return ok_route(r); });
    router.route("GET", "/events", [](httpd::Request& r) { return ok_route(r); });
    server_ = std::make_unique<httpd::Server>(std::move(listener), std::move(router), bearer_layer(std::move(expected)));
    serving_ = runtime_.spawn(server_->serve(wait_notified(&stop_)), "serve");
  }
  ~LayeredServer() {
    stop_.notify_one();
    serving_.state()->wait_blocking();
  }

  // Sends `request` on a fresh connection and returns everything the server sends back before
  // it closes the connection or goes quiet for a while.
  std::string exchange(std::string_view request) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "connect failed";
    }
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  rt::Notify stop_;
  rt::Runtime runtime_;
  std::uint16_t port_ = 0;
  std::unique_ptr<httpd::Server> server_;
  rt::JoinHandle<std::expected<void, std::error_code>> serving_;
};

std::string get(std::string_view path, std::string_view headers) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) +
         "Connection: close\r\n\r\n";
}

std::string refusal(std::string_view message) {
  return "{\"code\":\"unauthorized\",\"message\":\"" + std::string(message) + "\"}";
}

struct Row {
  const char* name;
  std::string request;
  std::string expected;  // the refusal message, or empty when admitted
};

TEST(auth_layer, EveryRowOverRawSockets) {
  LayeredServer server(std::make_shared<const std::vector<std::uint8_t>>(kSecret));
  const std::string other = base::base64url_encode(std::vector<std::uint8_t>(32, 0x43));
  const std::string shorter = base::base64url_encode(std::vector<std::uint8_t>(31, 0x42));
  const Row rows[] = {
      {"bearer on /health", get("/health", "Authorization: Bearer " + kToken + "\r\n"), ""},
      {"bearer on /events", get("/events", "Authorization: Bearer " + kToken + "\r\n"), ""},
      {"lower-case scheme", get("/health", "authorization: bearer " + kToken + "\r\n"), ""},
      {"upper-case scheme", get("/health", "AUTHORIZATION: BEARER " + kToken + "\r\n"), ""},
      // Beast trims white space around field values, so the trailing space never reaches us.
      {"trailing space (trimmed by the parser)", get("/health", "Authorization: Bearer " + kToken + " \r\n"), ""},
      {"no header", get("/health", ""), "missing Authorization header"},
      {"unknown path without header", get("/nowhere", ""), "missing Authorization header"},
      {"basic", get("/health", "Authorization: Basic dXNlcjpwYXNz\r\n"), "authorization scheme must be Bearer"},
      {"scheme alone", get("/health", "Authorization: Bearer\r\n"), "bearer token is empty"},
      {"scheme and a space (trimmed to the scheme)", get("/health", "Authorization: Bearer \r\n"),
       "bearer token is empty"},
      {"two spaces", get("/health", "Authorization: Bearer  " + kToken + "\r\n"), "bearer token is not valid base64url"},
      {"padding", get("/health", "Authorization: Bearer " + kToken + "=\r\n"), "bearer token is not valid base64url"},
      {"tab inside", get("/health", "Authorization: Bearer " + kToken.substr(0, 4) + "\t" + kToken.substr(4) + "\r\n"),
       "bearer token is not valid base64url"},
      {"byte 0x80 and above", get("/health", "Authorization: Bearer \xc3\xa9" + kToken + "\r\n"),
       "authorization header is not valid ASCII"},
      {"two headers", get("/health", "Authorization: Bearer " + kToken + "\r\nAuthorization: Bearer " + kToken + "\r\n"),
       "expected exactly one Authorization header"},
      {"another credential", get("/health", "Authorization: Bearer " + other + "\r\n"), "bearer token does not match"},
      {"another length", get("/health", "Authorization: Bearer " + shorter + "\r\n"), "bearer token does not match"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string response = server.exchange(row.request);
    if (row.expected.empty()) {
      EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
      continue;
    }
    EXPECT_TRUE(response.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << response;
    EXPECT_NE(response.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << response;
    EXPECT_EQ(response.find("WWW-Authenticate"), std::string::npos);
    EXPECT_TRUE(response.ends_with("\r\n\r\n" + refusal(row.expected))) << response;
    EXPECT_EQ(response.find(kToken), std::string::npos);
  }
}

TEST(auth_layer, ControlBytesAreRefusedByTheParserBeforeTheLayer) {
  LayeredServer server(std::make_shared<const std::vector<std::uint8_t>>(kSecret));
  for (std::string_view control : {std::string_view("\x01"), std::string_view("\x7f")}) {
    const std::string response =
        server.exchange(get("/health", "Authorization: Bearer " + std::string(control) + kToken + "\r\n"));
    // Beast rejects the header line while parsing and closes without an answer.
    EXPECT_EQ(response.find("200 OK"), std::string::npos) << response;
    EXPECT_EQ(response.find("authorization header is not valid ASCII"), std::string::npos) << response;
  }
}

TEST(auth_layer, NoExpectedTokenRefusesEveryone) {
  LayeredServer server(nullptr);
  const std::string response = server.exchange(get("/health", "Authorization: Bearer " + kToken + "\r\n"));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << response;
  EXPECT_TRUE(response.ends_with(refusal("authentication not configured"))) << response;
}

TEST(auth_layer, ARefusedExpectContinueGetsNoContinue) {
  LayeredServer server(std::make_shared<const std::vector<std::uint8_t>>(kSecret));
  const std::string refused = server.exchange(
      "POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  EXPECT_TRUE(refused.ends_with(refusal("missing Authorization header"))) << refused;

  // Past the layer the route reads the body, and only then is the client asked to send it.
  const std::string admitted = server.exchange("POST /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                                               "\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: "
                                               "close\r\n\r\nhi");
  EXPECT_TRUE(admitted.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << admitted;
  EXPECT_TRUE(admitted.ends_with("ok:hi")) << admitted;
}

TEST(auth_layer, RefusalReasonsWithoutAServer) {
  const ExpectedToken expected = std::make_shared<const std::vector<std::uint8_t>>(kSecret);
  httpd::Request request;
  request.headers = {{"Authorization", "Bearer " + kToken + " "}};  // as a parser that keeps spaces would pass it
  EXPECT_EQ(refusal_reason(expected, request), "bearer token is not valid base64url");
  request.headers = {{"Authorization", "Bearer \x01" + kToken}};
  EXPECT_EQ(refusal_reason(expected, request), "authorization header is not valid ASCII");
  request.headers = {{"Authorization", "Bearer\t" + kToken}};
  EXPECT_EQ(refusal_reason(expected, request), "authorization scheme must be Bearer");
  request.headers = {{"authorization", "Bearer " + kToken}};
  EXPECT_EQ(refusal_reason(expected, request), std::nullopt);
}

}  // namespace
}  // namespace ow::daemon::auth
