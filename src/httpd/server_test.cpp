#include "httpd/server.hpp"

#include "httpc/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace ow::httpd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Frames shared by every subscriber; next() polls, so cancelling it loses nothing.
struct Hub {
  std::mutex mutex;
  std::vector<std::string> frames;
  bool closed = false;
  std::atomic<int> live_sources{0};
  void publish(std::string f) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(f));
  }
};

class HubSource final : public FrameSource {
 public:
  explicit HubSource(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) { ++hub_->live_sources; }
  ~HubSource() override { --hub_->live_sources; }
  Task<std::optional<std::string>> next() override {
    for (;;) {
      {
        std::lock_guard lock(hub_->mutex);
        if (index_ < hub_->frames.size()) co_return hub_->frames[index_++];
        if (hub_->closed) co_return std::nullopt;
      }
      co_await sleep_for(2ms);
    }
  }

 private:
  std::shared_ptr<Hub> hub_;
  std::size_t index_ = 0;
};

Task<Response> text_handler(std::string body) { co_return Response::text(200, std::move(body)); }

Router test_router(std::shared_ptr<Hub> hub) {
  Router r;
  r.route("GET", "/health", [](Request&) { return text_handler("ok"); });
  r.route("GET", "/goal", [](Request&) { return text_handler("status"); });
  r.route("POST", "/goal", [](Request&) { return text_handler("set"); });
  r.route("POST", "/tui-attachment/claim", [](Request&) { return text_handler("claimed"); });
  r.route("DELETE", "/tui-attachment/{lease_id}", [](Request& q) { return text_handler(std::string(q.param("lease_id"))); });
  r.route("GET", "/plugins/{plugin_name}/openapi.json", [](Request&) { return text_handler("{}"); }, false);
  r.any("/plugins/{plugin_name}/http/{*plugin_path}", [](Request& q) {
    return text_handler(q.method + " " + std::string(q.param("plugin_name")) + "|" + std::string(q.param("plugin_path")));
  });
  r.route("POST", "/echo", [](Request& q) -> Task<Response> {
    auto body = co_await read_json_body(q);
    if (!body) co_return std::move(body.error());
    co_return Response::json(200, std::to_string(body->size()));
  });
  r.route("GET", "/slow", [](Request&) -> Task<Response> {
    co_await sleep_for(300ms);
    co_return Response::text(200, "slow done");
  });
  r.route("GET", "/events", [hub](Request&) -> Task<Response> {
    co_return Response::event_stream(StreamBody{std::make_shared<HubSource>(hub), 30ms});
  });
  return r;
}

Task<Response> require_bearer(Request& request, const Next& next) {
  if (request.header("authorization") != "Bearer t")
    co_return Response::json(401, R"({"code":"unauthorized","message":"missing bearer token"})");
  co_return co_await next(request);
}

Task<void> wait_for_cancel(asio::steady_timer* trigger) {
  co_await trigger->async_wait(asio::as_tuple(asio::use_awaitable));
}

// A server on 127.0.0.1 running on two threads until shutdown().
class Running {
 public:
  explicit Running(std::shared_ptr<Hub> hub = std::make_shared<Hub>()) : hub_(std::move(hub)), trigger_(io_) {
    auto listener = Listener::bind_loopback(0).value();
    port_ = listener.port();
    server_ = std::make_unique<Server>(std::move(listener), test_router(hub_), require_bearer);
    trigger_.expires_at(asio::steady_timer::time_point::max());
    result_ = asio::co_spawn(io_, server_->serve(wait_for_cancel(&trigger_)), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Running() {
    shutdown();
    for (auto& t : threads_) t.join();
  }
  void shutdown() {
    if (!stopped_.exchange(true)) asio::post(io_, [this] { trigger_.cancel(); });
  }
  std::expected<void, std::error_code> result() { return result_.get(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Hub> hub_;
  asio::io_context io_;
  asio::steady_timer trigger_;
  std::unique_ptr<Server> server_;
  std::future<std::expected<void, std::error_code>> result_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopped_{false};
  int port_ = 0;
};

struct Got {
  int status = 0;
  std::vector<httpc::Header> headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    return "<absent>";
  }
};

asio::awaitable<Got> exchange(httpc::Request request) {
  httpc::Client client({.proxy = {httpc::ProxyPolicy::Mode::none}});
  auto response = (co_await client.send(std::move(request))).value();
  Got g{response.status, response.headers, {}};
  g.body = (co_await response.body.read_all()).value();
  co_return g;
}

Got call(std::string method, std::string url, std::string body = {}, std::vector<httpc::Header> headers = {{"Authorization", "Bearer t"}}) {
  httpc::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  asio::io_context io;
  auto f = asio::co_spawn(io, exchange(std::move(r)), asio::use_future);
  io.run();
  return f.get();
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Server, RoutingAndFrameworkAnswers) {
  Running server;
  struct Row {
    std::string method, path;
    int status;
    std::string body;
    std::string allow = "<absent>";
  };
  const std::vector<Row> rows = {
      {"GET", "/goal", 200, "status"},
      {"POST", "/goal", 200, "set"},
      {"DELETE", "/goal", 405, "", "GET,HEAD,POST"},
      {"GET", "/nowhere", 404, ""},
      {"GET", "/goal/extra", 404, ""},
      {"DELETE", "/tui-attachment/claim", 405, "", "POST"},  // the static segment wins
      {"DELETE", "/tui-attachment/l%20x", 200, "l x"},
      {"PATCH", "/plugins/p/http/a/b/c", 200, "PATCH p|a/b/c"},
      {"POST", "/plugins/p/openapi.json", 405, "", "GET,HEAD"},
  };
  for (const auto& row : rows) {
    auto got = call(row.method, server.url(row.path));
    SCOPED_TRACE(row.method + " " + row.path);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.body, row.body);
    EXPECT_EQ(got.header("allow"), row.allow);
  }
  auto head = call("HEAD", server.url("/goal"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), "6");
}

TEST(Server, OutermostLayerCoversEverything) {
  Running server;
  for (std::string path : {"/health", "/nowhere", "/echo"}) {
    auto got = call("GET", server.url(path), {}, {});
    EXPECT_EQ(got.status, 401) << path;
    EXPECT_EQ(got.body, R"({"code":"unauthorized","message":"missing bearer token"})");
  }
}

TEST(Server, JsonBodyLimitsAndContentType) {
  Running server;
  const httpc::Header auth{"Authorization", "Bearer t"};
  const httpc::Header json{"Content-Type", "application/json"};
  struct Row {
    std::size_t size;
    std::vector<httpc::Header> headers;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {2, {auth, json}, 200, "2"},
      {kDefaultBodyLimit, {auth, json}, 200, std::to_string(kDefaultBodyLimit)},
      {kDefaultBodyLimit + 1, {auth, json}, 413, "Failed to buffer the request body: length limit exceeded"},
      {2, {auth}, 415, "Expected request with `Content-Type: application/json`"},
      {2, {auth, {"Content-Type", "text/plain"}}, 415, "Expected request with `Content-Type: application/json`"},
      {2, {auth, {"Content-Type", "application/vnd.x+json; charset=utf-8"}}, 200, "2"},
  };
  for (const auto& row : rows) {
    auto got = call("POST", server.url("/echo"), std::string(row.size, ' '), row.headers);
    EXPECT_EQ(got.status, row.status) << row.size;
    EXPECT_EQ(got.body, row.body);
  }
  EXPECT_EQ(json_syntax_rejection("EOF while parsing a value at line 1 column 0").body,
            "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(json_data_rejection("missing field `text`").status, 422);
}

// curl --http1.1 shows the exact bytes: status line, Content-Length, chunk framing.
TEST(Server, ByteExactFramingWithCurl) {
  auto hub = std::make_shared<Hub>();
  hub->publish("id: 1\ndata: {\"a\":1}\n\n");
  hub->closed = true;
  Running server(hub);
  const std::string base = "curl -s -i --raw --http1.1 --noproxy '*' -H 'Authorization: Bearer t' ";
  auto health = run_command(base + "-H 'Connection: close' " + server.url("/health"));
  EXPECT_THAT(health, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(health, HasSubstr("Content-Length: 2\r\n"));
  EXPECT_THAT(health, HasSubstr("\r\n\r\nok"));

  auto events = run_command(base + server.url("/events"));
  EXPECT_THAT(events, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(events, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(events, HasSubstr("\r\n\r\n15\r\nid: 1\ndata: {\"a\":1}\n\n\r\n0\r\n\r\n"));

  // A body past 1 MiB makes curl ask for 100 Continue; the server grants it.
  auto big = std::string(1'500'000, ' ');
  auto path = ::testing::TempDir() + "big.json";
  FILE* f = std::fopen(path.c_str(), "w");
  std::fwrite(big.data(), 1, big.size(), f);
  std::fclose(f);
  auto posted = run_command(base + "-H 'Content-Type: application/json' -H 'Expect: 100-continue' --data-binary @" +
                            path + " " + server.url("/echo"));
  EXPECT_THAT(posted, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(posted, HasSubstr("\r\n\r\n1500000"));
}

int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_until(int fd, std::string_view marker) {
  std::string got;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Server, SubscribersThatVanishReleaseTheirStreams) {
  auto hub = std::make_shared<Hub>();
  Running server(hub);
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    int fd = connect_raw(server.port());
    ASSERT_GE(fd, 0);
    std::string req = "GET /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    fds.push_back(fd);
  }
  hub->publish("data: hello\n\n");
  for (int fd : fds) EXPECT_THAT(read_until(fd, "data: hello"), HasSubstr("data: hello"));
  // Keep-alive comments flow while nothing is published.
  EXPECT_THAT(read_until(fds[0], ": \n\n"), HasSubstr("4\r\n: \n\n\r\n"));
  EXPECT_EQ(hub->live_sources, 16);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (i % 2 == 0) {
      linger reset{1, 0};  // abortive close: RST instead of FIN
      ::setsockopt(fds[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fds[i]);
  }
  EXPECT_TRUE(eventually([&] { return hub->live_sources == 0; }));
  EXPECT_TRUE(eventually([&] { return server.server().stats().open_streams == 0; }));
}

TEST(Server, GracefulDrainFinishesInFlightAndClosesIdle) {
  Running server;
  int idle = connect_raw(server.port());
  std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n";
  ASSERT_EQ(::write(idle, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_THAT(read_until(idle, "ok"), HasSubstr("ok"));

  auto slow = std::async(std::launch::async, [&] { return call("GET", server.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return server.server().stats().open_connections == 2; }));
  server.shutdown();
  auto got = slow.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "slow done");
  char byte;
  EXPECT_EQ(::read(idle, &byte, 1), 0);  // the idle keep-alive connection was closed
  ::close(idle);
  EXPECT_TRUE(server.result().has_value());
  EXPECT_EQ(connect_raw(server.port()), -1);
}

TEST(Listener, AdoptsOnlyLoopbackAddresses) {
  int any = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(any, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(any, 4);
  auto refused = Listener::adopt(any);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "listener is not bound to a loopback address");
  EXPECT_EQ(::fcntl(any, F_GETFD), -1);  // a refused descriptor is closed

  auto bound = Listener::bind_loopback(0);
  ASSERT_TRUE(bound);
  EXPECT_GT(bound->port(), 0);
}

}  // namespace
}  // namespace ow::httpd
