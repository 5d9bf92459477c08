#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"

#include "rt/rt.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <thread>

// ThreadSanitizer does not model the acquire fence in Asio's reference counts
// (asio/detail/atomic_count.hpp): an executor copy released on the clock's timer thread and the
// last one released on a worker look like a race on the executor's heap block.
extern "C" const char* __tsan_default_suppressions() { return "race:shared_target_executor\n"; }

namespace ow::httpc {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Recorded;
using testing::Script;
using testing::Step;
using testing::chunk;
using testing::head;
using ::testing::HasSubstr;

// Runs a client task on a two-worker runtime with the real clock (curl's own time-outs are
// real time anyway).
template <class T>
T run(Task<T> task) {
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

struct Fetched {
  int status = 0;
  std::string status_line;
  std::vector<Header> headers;
  std::vector<Header> trailers;
  std::string body;
  std::optional<TransportError> error;
};

Task<Fetched> fetch(Client client, Request request) {
  Fetched f;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    f.error = response.error();
    co_return f;
  }
  f.status = response->status;
  f.status_line = response->status_line();
  f.headers = response->headers;
  auto body = co_await response->body.read_all();
  if (body) f.body = *body;
  else f.error = body.error();
  f.trailers = response->body.trailers();
  co_return f;
}

// A named request keeps braced temporaries out of co_await expressions (GCC 12 coroutine bug).
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Fetched fetch_sync(const Client& client, Request request) { return run(fetch(client, std::move(request))); }

Script ok(std::string body, std::vector<std::string> extra = {}) {
  extra.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{head(200, "OK", extra) + body}}};
}

void wait_for_idle_engine() {
  for (int i = 0; i < 500 && engine_stats().active_transfers != 0; ++i) std::this_thread::sleep_for(10ms);
}

TEST(Client, JsonRequestWithDefaultAndOverridingHeaders) {
  FakeServer server([](const Recorded&) { return ok("{\"ok\":true}", {"Content-Type: application/json"}); });
  Client client({.default_headers = {{"User-Agent", "Ostrawind v0.10.2"}, {"X-Team", "a"}}});
  auto request = Request::json("POST", server.url("/v1/messages"), std::string(3'000'000, ' ') + "{}");
  request.headers.emplace_back("x-team", "b");
  auto f = fetch_sync(client, std::move(request));
  ASSERT_FALSE(f.error) << f.error->message;
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "{\"ok\":true}");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/messages");
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("user-agent"), "Ostrawind v0.10.2");
  EXPECT_EQ(seen.header("x-team"), "b");
  EXPECT_EQ(seen.header("expect"), "");  // a large body must not wait for 100 Continue
  EXPECT_EQ(seen.body.size(), 3'000'002u);
}

TEST(Client, BodilessRequestsCarryNoContentType) {
  FakeServer server([](const Recorded&) { return ok("", {}); });
  Client client({.default_headers = {}});
  for (const char* method : {"POST", "DELETE"}) {
    Request request;
    request.method = method;
    request.url = server.url("/turn/cancel");
    auto f = fetch_sync(client, std::move(request));
    ASSERT_FALSE(f.error) << f.error->message;
  }
  ASSERT_EQ(server.requests().size(), 2u);
  for (const auto& seen : server.requests()) {
    EXPECT_EQ(seen.header("content-type"), "") << seen.method;
    EXPECT_TRUE(seen.body.empty());
  }
}

// Events written as separate TCP segments with the BOM and CRLF terminators split between them.
TEST(Client, EventStreamReplaysSplitBytes) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})},
                   {chunk("\xEF\xBB"), 5ms},
                   {chunk("\xBF" "data: {\"a\":1}\r"), 5ms},
                   {chunk("\n\r"), 5ms},
                   {chunk("\n: ping\n\nevent: done\ndata: [DONE]\n\n"), 5ms},
                   {chunk("") , 0ms}}};
  });
  auto task = [](Client client, std::string url) -> Task<std::vector<SseEvent>> {
    auto request = get(url);
    auto response = (co_await client.send(std::move(request))).value();
    EventStream events(std::move(response.body));
    std::vector<SseEvent> out;
    for (;;) {
      auto e = (co_await events.next()).value();
      if (!e) break;
      out.push_back(*e);
    }
    co_return out;
  };
  auto events = run(task(Client{}, server.url("/stream")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (SseEvent{"message", "{\"a\":1}", ""}));
  EXPECT_EQ(events[1], (SseEvent{"done", "[DONE]", ""}));
}

TEST(Client, EarlyEofIsABodyErrorAfterTheEventsSoFar) {
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Row> rows = {
      {"chunked stream cut", {{head(200, "OK", {"Transfer-Encoding: chunked"}) + chunk("data: a\n\n")}}},
      {"content-length short", {{head(200, "OK", {"Content-Length: 100"}) + "data: a\n\n"}}},
  };
  for (const auto& row : rows) {
    FakeServer server([&](const Recorded&) { return Script{row.steps}; });
    auto task = [](std::string url) -> Task<std::pair<std::vector<SseEvent>, TransportError>> {
      Client client;
      auto request = get(url);
      auto response = (co_await client.send(std::move(request))).value();
      EventStream events(std::move(response.body));
      std::vector<SseEvent> got;
      for (;;) {
        auto e = co_await events.next();
        if (!e) co_return std::pair{got, e.error()};
        if (!*e) co_return std::pair{got, TransportError{.message = "clean end"}};
        got.push_back(**e);
      }
    };
    auto [events, error] = run(task(server.url("/")));
    SCOPED_TRACE(row.name);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(error.is_body) << error.source_chain();
    EXPECT_THAT(error.source_chain(), HasSubstr("unexpected eof"));
  }
}

TEST(Client, ThrottledResponseKeepsStatusHeadersAndBody) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(429, "Slow Down", {"Retry-After: 7", "Content-Length: 4"}) + "busy"}}};
  });
  auto f = fetch_sync(Client{}, Request{.url = server.url("/")});
  EXPECT_EQ(f.status, 429);
  EXPECT_EQ(f.status_line, "429 Too Many Requests");  // the standard phrase, not the wire's
  EXPECT_THAT(f.headers, ::testing::Contains(Header{"Retry-After", "7"}));
  EXPECT_EQ(f.body, "busy");
}

// A chunked body's trailers are kept apart from the head, in arrival order.
TEST(Client, TrailersAfterAChunkedBodyAreReadApartFromTheHead) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(200, "OK", {"Transfer-Encoding: chunked", "Trailer: grpc-status, grpc-message"}) +
                    chunk("data") + "0\r\ngrpc-status: 0\r\ngrpc-message: fine\r\n\r\n"}}};
  });
  auto f = fetch_sync(Client{}, Request{.url = server.url("/")});
  ASSERT_FALSE(f.error) << f.error->display();
  EXPECT_EQ(f.body, "data");
  EXPECT_EQ(f.trailers, (std::vector<Header>{{"grpc-status", "0"}, {"grpc-message", "fine"}}));
  EXPECT_THAT(f.headers, ::testing::Not(::testing::Contains(::testing::Key("grpc-status"))));
}

TEST(Client, SlowConsumerPausesTheTransferWithoutLosingBytes) {
  const std::size_t total = 24u << 20;
  FakeServer server([&](const Recorded&) {
    std::string body(total, '\0');
    for (std::size_t i = 0; i < total; ++i) body[i] = static_cast<char>('a' + i % 23);
    return Script{{{head(200, "OK", {"Content-Length: " + std::to_string(total)}) + body}}};
  });
  auto before = engine_stats().pauses;
  auto task = [](std::string url, std::uint64_t before) -> Task<std::string> {
    Client client;
    auto request = get(url);
    auto response = (co_await client.send(std::move(request))).value();
    // Read nothing until the engine has run into the high-water mark and paused the transfer.
    while (engine_stats().pauses == before) co_await rt::sleep(2ms);
    std::string out;
    for (;;) {
      auto c = (co_await response.body.next()).value();
      if (!c) break;
      out += *c;
    }
    co_return out;
  };
  auto body = run(task(server.url("/"), before));
  ASSERT_EQ(body.size(), total);
  for (std::size_t i = 0; i < total; i += 4099) ASSERT_EQ(body[i], static_cast<char>('a' + i % 23)) << i;
  EXPECT_GT(engine_stats().pauses, before);
}

Task<void> read_one(ByteStream* body) { (void)co_await body->next(); }

// Aborting a task parked in a read removes the transfer: the server sees the client hang up.
TEST(Client, CancelledReadRemovesTheTransfer) {
  FakeServer server([](const Recorded&) {
    Script s{{{head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"}) + chunk("data: 1\n\n")}}};
    s.hold_open = true;
    return s;
  });
  auto task = [](std::string url) -> Task<bool> {
    Client client;
    auto request = get(url);
    auto response = (co_await client.send(std::move(request))).value();
    (void)(co_await response.body.next()).value();
    auto read = rt::spawn(read_one(&response.body), "read");
    co_await rt::sleep(50ms);  // let the read park; an earlier abort is cancelled all the same
    read.abort();
    auto joined = co_await read.join();
    co_return !joined && joined.error().is_cancelled();
  };
  EXPECT_TRUE(run(task(server.url("/"))));
  wait_for_idle_engine();
  EXPECT_EQ(engine_stats().active_transfers, 0u);
  for (int i = 0; i < 500 && server.client_hangups() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.client_hangups(), 1);
}

// A one-shot call past its deadline on a current-thread runtime: the aborted send never runs
// again once the runtime is gone, and dropping its frame still removes the transfer.
TEST(Client, SendDroppedWithItsRuntimeRemovesTheTransfer) {
  FakeServer server([](const Recorded&) {
    Script s;
    s.close = false;
    s.hold_open = true;  // never answers
    return s;
  });
  auto task = [](std::string url, std::chrono::milliseconds deadline) -> Task<bool> {
    Client client;
    auto request = get(url);
    auto sent = co_await rt::timeout(deadline, client.send(std::move(request)));
    co_return !sent.has_value();
  };
  // On a loaded machine the request may not reach the server before a short deadline; then
  // nothing was held open and the case is retried with a longer one.
  for (auto deadline : {100ms, 1000ms, 10000ms}) {
    {
      rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
      EXPECT_TRUE(runtime.block_on(task(server.url("/"), deadline)));
    }
    wait_for_idle_engine();
    EXPECT_EQ(engine_stats().active_transfers, 0u);
    if (!server.requests().empty()) break;
  }
  const int held = static_cast<int>(server.requests().size());
  ASSERT_GE(held, 1);
  for (int i = 0; i < 500 && server.client_hangups() < held; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.client_hangups(), held);
}

// A readiness wait that loses a select consumes nothing: every byte still arrives, in order.
TEST(Client, ReadableBranchLosingASelectLosesNothing) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(200, "OK", {"Transfer-Encoding: chunked"}) + chunk("first ")},
                   {chunk("second "), 30ms},
                   {chunk("third") + chunk(""), 30ms}}};
  });
  auto task = [](std::string url) -> Task<std::pair<std::string, int>> {
    Client client;
    auto request = get(url);
    auto response = (co_await client.send(std::move(request))).value();
    auto& clock = rt::current_clock();
    std::string body;
    int quiet = 0;
    for (;;) {
      auto won = co_await rt::select_biased(response.body.on_readable(), rt::on_sleep(clock, 1ms));
      if (won.index() == 1) {
        ++quiet;
        continue;
      }
      auto chunk = (co_await response.body.next()).value();
      if (!chunk) break;
      body += *chunk;
    }
    co_return std::pair{body, quiet};
  };
  auto [body, quiet] = run(task(server.url("/")));
  EXPECT_EQ(body, "first second third");
  (void)quiet;  // how often the deadline won depends on scheduling
}

TEST(Client, ConnectRefusedAndTimeoutAreMapped) {
  int port;
  {
    FakeServer closed([](const Recorded&) { return Script{}; });
    port = closed.port();
  }
  auto refused = fetch_sync(Client{}, Request{.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is_connect);
  EXPECT_THAT(refused.error->message, HasSubstr("refused"));

  FakeServer silent([](const Recorded&) {
    Script s;
    s.hold_open = true;
    return s;
  });
  auto timed_out = fetch_sync(Client{}, Request{.url = silent.url("/"), .timeout = 200ms});
  ASSERT_TRUE(timed_out.error);
  EXPECT_TRUE(timed_out.error->is_timeout);
}

TEST(Client, RedirectsFollowOrComeBack) {
  FakeServer server([](const Recorded& r) {
    if (r.target == "/old") return Script{{{head(302, "Found", {"Location: /new", "Content-Length: 0"})}}, false};
    return Script{ok("new place").steps, false};
  });
  auto followed = fetch_sync(Client{}, Request{.url = server.url("/old")});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "new place");
  auto kept = fetch_sync(Client({.follow_redirects = false}), Request{.url = server.url("/old")});
  EXPECT_EQ(kept.status, 302);
  EXPECT_THAT(kept.headers, ::testing::Contains(Header{"Location", "/new"}));
}

TEST(Client, ZstdBodiesBothWays) {
  const std::string text(10000, 'z');
  FakeServer server([&](const Recorded&) {
    return ok(compress_zstd(text).value(), {"Content-Encoding: zstd"});
  });
  Request request = Request::json("POST", server.url("/"), "{\"text\":\"" + text + "\"}");
  request.zstd_body = true;
  auto f = fetch_sync(Client({.accept_encoding = ""}), std::move(request));
  EXPECT_EQ(f.body, text);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("content-encoding"), "zstd");
  EXPECT_THAT(seen.header("accept-encoding"), HasSubstr("zstd"));
  std::string plain(ZSTD_getFrameContentSize(seen.body.data(), seen.body.size()), '\0');
  ZSTD_decompress(plain.data(), plain.size(), seen.body.data(), seen.body.size());
  EXPECT_EQ(plain, "{\"text\":\"" + text + "\"}");
}

TEST(Client, KeepAliveConnectionsAreReused) {
  FakeServer server([](const Recorded&) { return Script{ok("x").steps, false}; });
  Client client;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch_sync(client, Request{.url = server.url("/")}).body, "x");
  EXPECT_EQ(server.connections(), 1);
}

TEST(Client, ExplicitProxyIsUsedPerScheme) {
  FakeServer proxy([](const Recorded&) { return ok("via proxy"); });
  Client client({.proxy = {ProxyPolicy::Mode::explicit_by_scheme, proxy.url(""), ""}});
  auto f = fetch_sync(client, Request{.url = "http://upstream.invalid/path"});
  EXPECT_EQ(f.body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://upstream.invalid/path");
}

TEST(Client, TlsWithGeneratedCa) {
  auto tls = testing::TlsMaterial::generate();
  FakeServer server([](const Recorded&) { return ok("secure"); }, &tls);
  auto trusted = fetch_sync(Client({.trust_pem = tls.ca_pem}), Request{.url = server.url("/")});
  ASSERT_FALSE(trusted.error) << trusted.error->source_chain();
  EXPECT_EQ(trusted.body, "secure");
  auto untrusted = fetch_sync(Client{}, Request{.url = server.url("/")});
  ASSERT_TRUE(untrusted.error);
  EXPECT_TRUE(untrusted.error->is_connect);
  EXPECT_THAT(untrusted.error->message, HasSubstr("certificate"));
}

}  // namespace
}  // namespace ow::httpc
