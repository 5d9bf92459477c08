#include "httpd/server.hpp"

#include "httpc/client.hpp"
#include "rt/rt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

// ThreadSanitizer does not model the acquire fence in Asio's reference counts
// (asio/detail/atomic_count.hpp): an executor copy released on the clock's timer thread and the
// last one released on a worker look like a race on the executor's heap block.
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::httpd {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Frames shared by every subscriber; next() waits on a Notify, so cancelling it loses nothing.
struct Hub {
  std::mutex mutex;
  std::vector<std::string> frames;
  bool closed = false;
  std::atomic<int> live_sources{0};
  rt::Notify changed;
  rt::Notify subscribed;
  void publish(std::string f) {
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(f));
    }
    changed.notify_waiters();
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_waiters();
  }
};

class HubSource final : public FrameSource {
 public:
  explicit HubSource(std::shared_ptr<Hub> hub) : hub_(std::move(hub)) {
    ++hub_->live_sources;
    hub_->subscribed.notify_one();
  }
  ~HubSource() override { --hub_->live_sources; }
  Task<std::optional<std::string>> next() override {
    for (;;) {
      auto changed = hub_->changed.notified();
      if (auto frame = try_frame()) co_return *frame;
      co_await changed.wait();
    }
  }
  std::optional<std::string> try_next() override {
    auto frame = try_frame();
    if (frame && *frame) return **frame;
    return std::nullopt;
  }

 private:
  // A frame, the end (nullopt inside), or nothing yet.
  std::optional<std::optional<std::string>> try_frame() {
    std::lock_guard lock(hub_->mutex);
    if (index_ < hub_->frames.size()) return std::optional<std::string>(hub_->frames[index_++]);
    if (hub_->closed) return std::optional<std::string>();
    return std::nullopt;
  }

  std::shared_ptr<Hub> hub_;
  std::size_t index_ = 0;
};

Task<Response> text_handler(std::string body) { co_return Response::text(200, std::move(body)); }

// Slow requests that have reached their handler (a connection accepted but not yet read counts
// as idle, and a drain closes it).
std::atomic<int> slow_requests_started{0};

Task<Response> slow_handler() {
  slow_requests_started.fetch_add(1);
  co_await rt::sleep(300ms);
  co_return Response::text(200, "slow done");
}

Task<Response> events_handler(std::shared_ptr<Hub> hub, std::chrono::milliseconds keep_alive) {
  co_return Response::event_stream(StreamBody{std::make_shared<HubSource>(std::move(hub)), keep_alive});
}

Task<Response> echo_handler(Request& q) {
  auto body = co_await read_json_body(q);
  if (!body) co_return std::move(body.error());
  co_return Response::json(200, std::to_string(body->size()));
}

Router test_router(std::shared_ptr<Hub> hub, std::chrono::milliseconds keep_alive = 30ms) {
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
  r.route("POST", "/echo", echo_handler);
  r.route("GET", "/slow", [](Request&) { return slow_handler(); });
  r.route("GET", "/events", [hub, keep_alive](Request&) { return events_handler(hub, keep_alive); });
  return r;
}

Task<Response> require_bearer(Request& request, const Next& next) {
  if (request.header("authorization") != "Bearer t")
    co_return Response::json(401, R"({"code":"unauthorized","message":"missing bearer token"})");
  co_return co_await next(request);
}

Task<void> wait_notified(rt::Notify* notify) { co_await notify->wait(); }

// A server on 127.0.0.1 running as a task of a two-worker runtime until shutdown().
class Running {
 public:
  explicit Running(std::shared_ptr<Hub> hub = std::make_shared<Hub>(), ServerLimits limits = {})
      : hub_(std::move(hub)), runtime_({.worker_threads = 2, .thread_name = "ow-server"}) {
    auto listener = Listener::bind_loopback(0).value();
    port_ = listener.port();
    server_ = std::make_unique<Server>(std::move(listener), test_router(hub_), require_bearer, limits);
    serving_ = runtime_.spawn(server_->serve(wait_notified(&stop_)), "serve");
  }
  ~Running() {
    shutdown();
    serving_.state()->wait_blocking();
  }
  void shutdown() { stop_.notify_one(); }
  std::expected<void, std::error_code> result() { return runtime_.block_on(serving_.join()).value(); }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int port() const { return port_; }
  Server& server() { return *server_; }

 private:
  std::shared_ptr<Hub> hub_;
  rt::Notify stop_;
  rt::Runtime runtime_;
  std::unique_ptr<Server> server_;
  rt::JoinHandle<std::expected<void, std::error_code>> serving_;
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

Task<Got> exchange(httpc::Request request) {
  httpc::Client client({.proxy = {httpc::ProxyPolicy::Mode::none}});
  auto response = co_await client.send(std::move(request));
  // A transport failure shows as status -1 with the error chain as the body.
  if (!response) co_return Got{-1, {}, response.error().source_chain()};
  Got g{response->status, response->headers, {}};
  auto body = co_await response->body.read_all();
  if (!body) co_return Got{-1, {}, body.error().source_chain()};
  g.body = std::move(*body);
  co_return g;
}

Got call(std::string method, std::string url, std::string body = {}, std::vector<httpc::Header> headers = {{"Authorization", "Bearer t"}}) {
  httpc::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread});
  return runtime.block_on(exchange(std::move(r)));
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
      // Under a prefix the API knows, the mistake is named in its error form.
      {"GET", "/goal/extra", 404, R"({"code":"not_found","message":"no route for GET /goal/extra"})"},
      {"POST", "/goal/x%22y/%C3%A9", 404, R"({"code":"not_found","message":"no route for POST /goal/x%22y/%C3%A9"})"},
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
      // The answer comes while the client is still sending the body.
      {16u << 20, {auth, json}, 413, "Failed to buffer the request body: length limit exceeded"},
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
  hub->close();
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

// A chunked body announces no length, so only the limit applied while reading can stop it.
TEST(Server, ChunkedBodyPastTheLimitIsRefusedAndTheConnectionClosed) {
  Running server;
  int fd = connect_raw(server.port());
  ASSERT_GE(fd, 0);
  timeval guard{30, 0};  // a connection left open fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  // The server may answer and stop reading before the body is through, so send from aside.
  std::thread sender([fd] {
    std::string out =
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";  // 64 KiB of body
    for (std::size_t body = 0; body <= kDefaultBodyLimit; body += 0x10000) out += chunk;
    out += "0\r\n\r\n";
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  const bool closed_by_server = n == 0;
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 413 "));
  EXPECT_THAT(answer, HasSubstr("\r\n\r\nFailed to buffer the request body: length limit exceeded"));
  EXPECT_TRUE(closed_by_server);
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

  int started = slow_requests_started.load();
  auto slow = std::async(std::launch::async, [&] { return call("GET", server.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return slow_requests_started.load() == started + 1; }));
  EXPECT_EQ(server.server().stats().open_connections, 2u);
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

// The server dropped by its owner while clients keep it busy, at a different moment each round:
// every client gets whole answers until its connection closes, and the acceptor and executor the
// serving task held go on the serving thread, not beside the workers that still tear its frames
// down (the thread tree of scripts/test runs this test to hold that).
TEST(Server, TeardownUnderLoadAnswersWholeOrCloses) {
  const std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = std::make_unique<Running>();
    const int port = server->port();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> cut_short{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        while (!stop) {
          const int fd = connect_raw(port);
          if (fd < 0) return;  // no longer listening
          // A server that neither answers nor closes fails the test instead of hanging it.
          timeval patience{30, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
          for (int i = 0; i < 8 && !stop; ++i) {
            if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
            const std::string got = read_until(fd, "\r\n\r\nok");
            if (got.empty()) break;  // closed by the drain before this request was read
            if (got.starts_with("HTTP/1.1 200 ") && got.ends_with("\r\n\r\nok")) {
              ++answered;
            } else {
              ++cut_short;
              break;
            }
          }
          ::close(fd);
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    const int before_teardown = (round % 4) * 8;
    while (answered.load() < before_teardown && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(answered.load(), before_teardown);
    server.reset();
    stop = true;
    for (auto& t : clients) t.join();
    EXPECT_EQ(cut_short.load(), 0);
  }
}
// Publishes `count` frames `every` apart once a subscriber is attached; returns when the last went.
Task<rt::Instant> publish_every(std::shared_ptr<Hub> hub, std::chrono::seconds every, int count) {
  co_await hub->subscribed.wait();
  for (int i = 1; i <= count; ++i) {
    co_await rt::sleep(every);
    hub->publish("data: " + std::to_string(i) + "\n\n");
  }
  co_return rt::current_clock().now();
}

struct QuietStream {
  std::string until_keep_alive;  // the stream up to and including its first keep-alive
  rt::Duration keep_alive_after_last_frame{};
  std::string tail;
  bool served_ok = false;
};

Task<QuietStream> quiet_stream_scenario(std::shared_ptr<Hub> hub) {
  auto& clock = rt::current_clock();
  auto listener = Listener::bind_loopback(0).value();
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/events";
  // The test runtime jumps its clock to the next timer while the real client is on its way, so
  // any request-head deadline would pass before the request arrives: none here.
  ServerLimits limits;
  limits.request_head_timeout = 0ms;
  limits.keep_alive_idle_timeout = 0ms;
  Server server(std::move(listener), test_router(hub, 25s), {}, limits);
  rt::Notify stop;
  auto serving = rt::spawn(server.serve(wait_notified(&stop)), "serve");
  auto publisher = rt::spawn(publish_every(hub, 10s, 3), "publisher");

  httpc::Client client({.proxy = {httpc::ProxyPolicy::Mode::none}});
  httpc::Request request;
  request.url = url;
  request.headers = {{"Authorization", "Bearer t"}};
  auto response = (co_await client.send(std::move(request))).value();
  QuietStream out;
  std::string seen;
  while (seen.find(": \n\n") == std::string::npos) {
    auto chunk = (co_await response.body.next()).value();
    if (!chunk) break;
    seen += *chunk;
  }
  auto observed = clock.now();
  out.until_keep_alive = seen.substr(0, seen.find(": \n\n") + 4);
  auto last_frame = (co_await publisher.join()).value();
  out.keep_alive_after_last_frame = observed - last_frame;
  hub->close();
  out.tail = (co_await response.body.read_all()).value();
  stop.notify_one();
  auto served = (co_await serving.join()).value();
  out.served_ok = served.has_value();
  co_return out;
}

// On virtual time: frames 10 s apart keep the stream busy; the 25 s quiet period then ends in a
// keep-alive comment, without waiting for real.
TEST(Server, KeepAliveCommentOnlyAfterTheQuietPeriod) {
  rt::TestRuntime runtime;
  auto out = runtime.block_on(quiet_stream_scenario(std::make_shared<Hub>()));
  EXPECT_EQ(out.until_keep_alive, "data: 1\n\ndata: 2\n\ndata: 3\n\n: \n\n");
  EXPECT_GE(out.keep_alive_after_last_frame, 25s);
  EXPECT_TRUE(out.served_ok);
}

// ---- limits: raw sockets, as an idle or malformed client holds them ----

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes, or until `patience` passes without an end
// ("<open>" appended then).
std::string read_until_closed(int fd, std::chrono::milliseconds patience = 10s) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return out + "<open>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(ServerLimits, ClientsThatSendNothingAreClosedAndNeverLockOthersOut) {
  ServerLimits limits;
  limits.max_connections = 4;
  limits.request_head_timeout = 500ms;
  Running server(std::make_shared<Hub>(), limits);
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(connect_to(server.port()));
  // Twelve silent clients on four places: each newcomer closed the one idle the longest, and a
  // real request still gets through beside them.
  EXPECT_EQ(call("GET", server.url("/health")).status, 200);
  for (int fd : idle) {
    EXPECT_EQ(read_until_closed(fd), "") << "a silent client is closed, without an answer";
    ::close(fd);
  }
}

TEST(ServerLimits, KeptAliveConnectionsCloseWhenIdleAndStalledBodiesAreAnswered408) {
  ServerLimits limits;
  limits.keep_alive_idle_timeout = 300ms;
  limits.body_stall_timeout = 300ms;
  Running server(std::make_shared<Hub>(), limits);
  {
    const int fd = connect_to(server.port());
    const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string answer = read_until_closed(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.ends_with("ok")) << "answered, kept alive, then closed: " << answer;
    ::close(fd);
  }
  {
    const int fd = connect_to(server.port());
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n"
        "Content-Length: 10\r\n\r\n[1,";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    const std::string answer = read_until_closed(fd);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 408 Request Timeout");
    EXPECT_NE(answer.find("no data received for 300 ms"), std::string::npos) << answer;
    ::close(fd);
  }
}

TEST(ServerLimits, RequestHeadsTheServerCannotTakeAreAnswered) {
  Running server;
  std::string many_headers = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": value\r\n";
  struct Row {
    std::string name;
    std::string request;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"a 100 KB target", "GET /" + std::string(100'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
      {"a 1 MB header", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1'000'000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"ten thousand headers", many_headers + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"Content-Length beside Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"two Content-Lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "HTTP/1.1 400 Bad Request"},
      {"a negative Content-Length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not HTTP at all", std::string("\x01\x02 nonsense\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
  };
  for (const Row& row : rows) {
    const int fd = connect_to(server.port());
    // The server may answer and close before all of a huge head is sent.
    (void)::send(fd, row.request.data(), row.request.size(), MSG_NOSIGNAL);
    EXPECT_EQ(status_line(read_until_closed(fd)), row.status) << row.name;
    ::close(fd);
  }
}

TEST(ServerLimits, PathCapturesThatAreNotUtf8AreRefused) {
  Running server;
  const Got got = call("DELETE", server.url("/tui-attachment/%ff%fe"));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, "Invalid URL: path parameter `lease_id` is not valid UTF-8");
  EXPECT_EQ(call("DELETE", server.url("/tui-attachment/caf%C3%A9")).body, "caf\xc3\xa9");
}

}  // namespace
}  // namespace ow::httpd
