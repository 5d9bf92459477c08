#include "copilot/boundary.hpp"

#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;

TEST(CopilotBoundary, LoopbackDestinations) {
  struct Row {
    std::string url;
    bool loopback;
  };
  std::vector<Row> rows = {
      {"http://LOCALHOST:8080/v1", true},       {"https://127.0.0.1/x", true},  {"http://127.200.3.4/", true},
      {"http://[::1]:9/", true},                {"http://0.0.0.0/", false},     {"http://[::ffff:127.0.0.1]/", false},
      {"https://api.example.com/v1", false},    {"http://localhost.example/", false},
      {"/v1/chat/completions", false},          {"not a url", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_loopback_url(row.url), row.loopback) << row.url;
}

TEST(CopilotBoundary, ModelRequestsArePostsToAModelPath) {
  struct Row {
    std::string method, url;
    bool model;
  };
  std::vector<Row> rows = {
      {"post", "http://127.0.0.1:1/v1/chat/completions?stream=true", true},
      {"GET", "http://127.0.0.1:1/v1/chat/completions?stream=true", false},
      {"POST", "/responses?x=1", true},
      {"POST", "/v1/messages#frag", true},
      {"POST", "https://h/agents", true},
      {"POST", "https://h/v1/completions", true},
      {"POST", "https://h/v1/models", false},
      {"PUT", "https://h/responses", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_model_request(row.method, row.url), row.model) << row.method << " " << row.url;
  EXPECT_EQ(url_path("/responses?x=1"), "/responses");
  EXPECT_EQ(url_path("https://h/a/b?c#d"), "/a/b");
}

TEST(CopilotBoundary, HopByHopHeadersAreDroppedInAnyCase) {
  HeaderList headers = {{"Connection", "x"}, {"Keep-Alive", "x"}, {"Host", "x"},     {"TE", "x"},
                        {"Trailer", "x"},    {"Upgrade", "x"},    {"Proxy-Connection", "x"}, {"Content-Length", "3"},
                        {"Transfer-Encoding", "chunked"},         {"Sec-WebSocket-Key", "k"}, {"Authorization", "Bearer a"},
                        {"host", "again"},   {"Accept", "*/*"}};
  strip_hop_by_hop_headers(headers);
  EXPECT_EQ(headers, (HeaderList{{"Authorization", "Bearer a"}, {"Accept", "*/*"}}));
}

TEST(CopilotBoundary, TheRedispatchRefusalIsExactly159Bytes) { EXPECT_EQ(kRedispatchRefusalBody.size(), 159u); }

rt::Task<std::pair<int, std::string>> exchange(std::shared_ptr<CopilotRequestBoundary> boundary, BoundaryRequest request) {
  BoundaryContext context;
  context.session_id = "s1";
  auto sending = boundary->send_request(std::move(request), context);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::pair{0, answer.error()};
  std::string body;
  while (true) {
    auto reading = answer->body->next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::pair{answer->status, "body error: " + chunk.error()};
    if (!*chunk) break;
    body += **chunk;
  }
  co_return std::pair{answer->status, body};
}

TEST(CopilotBoundary, ForwardingRules) {
  FakeServer upstream([](const Recorded& request) {
    if (request.target == "/moved")
      return Script{{{httpc::testing::head(302, "Found", {"Location: /elsewhere", "Content-Length: 0"})}}};
    return Script{{{httpc::testing::head(200, "OK", {"Content-Length: 2"}) + "ok"}}};
  });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto open = *CopilotRequestBoundary::create(false);
  auto loopback = *CopilotRequestBoundary::create(true);
  struct Row {
    std::string name;
    std::shared_ptr<CopilotRequestBoundary> boundary;
    BoundaryRequest request;
    int status;
    std::string body;
  };
  std::vector<Row> rows = {
      {"a plain GET", open, {"GET", upstream.url("/models"), {}, ""}, 200, "ok"},
      {"a redirect is handed back, not followed", open, {"GET", upstream.url("/moved"), {}, ""}, 302, ""},
      {"the loopback rule lets 127.0.0.1 through", loopback, {"GET", upstream.url("/models"), {}, ""}, 200, "ok"},
      {"the loopback rule refuses other hosts", loopback, {"GET", "https://api.example.com/models", {}, ""}, 0,
       "Ostrawind's Copilot request boundary refuses non-loopback destinations"},
      {"a method with a space", open, {"GE T", upstream.url("/models"), {}, ""}, 0, "invalid HTTP method: GE T"},
      {"a model request without an open attempt", open, {"POST", upstream.url("/v1/responses"), {}, "{}"}, 400,
       std::string(kRedispatchRefusalBody)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [status, body] = runtime.block_on(exchange(row.boundary, row.request));
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(body, row.body);
  }
  for (const Recorded& seen : upstream.requests()) EXPECT_NE(seen.target, "/elsewhere");
  // A bare path has no server to go to.
  auto [status, body] = runtime.block_on(exchange(open, {"GET", "/models", {}, ""}));
  EXPECT_EQ(status, 0);
  EXPECT_THAT(body, ::testing::StartsWith("Copilot model request could not be forwarded: "));
}

rt::Task<std::string> cancelled_exchange(std::shared_ptr<CopilotRequestBoundary> boundary, std::string url, bool during_body) {
  BoundaryContext context;
  auto cancel = context.cancel;
  if (!during_body) cancel->fire();
  auto sending = boundary->send_request(BoundaryRequest{"GET", std::move(url), {}, ""}, context);
  auto answer = co_await std::move(sending);
  if (!answer) co_return "head: " + answer.error();
  auto first = answer->body->next();
  auto chunk = co_await std::move(first);
  if (!chunk) co_return "first chunk: " + chunk.error();
  cancel->fire();
  auto second = answer->body->next();
  auto rest = co_await std::move(second);
  co_return rest ? std::string("no cancel") : "body: " + rest.error();
}

TEST(CopilotBoundary, TheCliCancelsBeforeTheHeadOrDuringTheBody) {
  FakeServer upstream([](const Recorded&) {
    Script script{{{httpc::testing::head(200, "OK", {"Transfer-Encoding: chunked"}) + httpc::testing::chunk("a")}}};
    script.hold_open = true;
    return script;
  });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto boundary = *CopilotRequestBoundary::create(true);
  EXPECT_EQ(runtime.block_on(cancelled_exchange(boundary, upstream.url("/stream"), false)), "head: Request cancelled by runtime");
  EXPECT_EQ(runtime.block_on(cancelled_exchange(boundary, upstream.url("/stream"), true)), "body: Request cancelled by runtime");
}

TEST(CopilotBoundary, TheWebSocketTransportIsRefused) {
  auto boundary = *CopilotRequestBoundary::create(false);
  EXPECT_EQ(boundary->open_websocket({}), "Ostrawind's Copilot request boundary does not forward the WebSocket model transport");
  auto global = CopilotRequestBoundary::process_global();
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->get(), CopilotRequestBoundary::process_global()->get());
}

// A model request of session s1 (or of none) read to its end, or to its first chunk when
// `cancel_after_first` fires the CLI's cancel there; the body is dropped before returning.
struct ModelExchange {
  int status = 0;
  std::string body;
};

rt::Task<ModelExchange> model_exchange(std::shared_ptr<CopilotRequestBoundary> boundary, std::string url,
                                       std::optional<std::string> session, bool cancel_before = false, bool cancel_after_first = false) {
  BoundaryContext context;
  context.session_id = std::move(session);
  context.agent_invocation_id = "agent-1";
  if (cancel_before) context.cancel->fire();
  auto sending = boundary->send_request(BoundaryRequest{"post", std::move(url), {}, "{}"}, context);
  auto answer = co_await std::move(sending);
  if (!answer) co_return ModelExchange{0, answer.error()};
  ModelExchange out{answer->status, {}};
  while (true) {
    auto reading = answer->body->next();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      out.body += "<" + chunk.error() + ">";
      break;
    }
    if (!*chunk) break;
    out.body += **chunk;
    if (cancel_after_first) context.cancel->fire();
  }
  co_return out;
}

TEST(CopilotBoundaryAttempts, OneModelRequestPerAttemptIsForwardedAndEveryOtherRefused) {
  FakeServer upstream([](const Recorded& request) {
    if (request.target == "/missing/v1/chat/completions")
      return Script{{{httpc::testing::head(404, "Not Found", {"Content-Length: 36"}) + R"({"error":{"code":"model_not_found"}})"}}};
    return Script{{{httpc::testing::head(200, "OK", {"Content-Length: 2"}) + "ok"}}};
  });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto boundary = *CopilotRequestBoundary::create(true);
  const std::string refusal(kRedispatchRefusalBody);

  boundary->begin_attempt("s1");
  auto first = runtime.block_on(model_exchange(boundary, upstream.url("/v1/chat/completions?stream=true"), "s1"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "ok");
  auto second = runtime.block_on(model_exchange(boundary, upstream.url("/v1/chat/completions"), "s1"));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, refusal);
  // Plain traffic of the session touches no slot.
  auto [status, plain] = runtime.block_on(exchange(boundary, {"GET", upstream.url("/v1/chat/completions"), {}, ""}));
  EXPECT_EQ(status, 200);
  AttemptRecord record = boundary->take_attempt("s1");
  EXPECT_EQ(record.traces, (std::vector<RequestTrace>{{"post", "/v1/chat/completions", TraceState::forwarded, 200},
                                                      {"post", "/v1/chat/completions", TraceState::refused_redispatch, 0}}));
  EXPECT_EQ(record.forwarded, 1u);
  EXPECT_EQ(record.refused, 1u);
  EXPECT_EQ(record.agent_invocation_id, "agent-1");
  EXPECT_FALSE(record.failure.has_value());
  EXPECT_EQ(upstream.requests().size(), 2u);

  // Without a session id, or without an open attempt: the refusal, nothing recorded.
  EXPECT_EQ(runtime.block_on(model_exchange(boundary, upstream.url("/responses"), std::nullopt)).body, refusal);
  EXPECT_EQ(runtime.block_on(model_exchange(boundary, upstream.url("/responses"), "s1")).body, refusal);
  EXPECT_EQ(boundary->take_attempt("s1"), AttemptRecord{});

  // An upstream rejection is classified into the record; the CLI still gets the whole body.
  boundary->begin_attempt("s1");
  auto missing = runtime.block_on(model_exchange(boundary, upstream.url("/missing/v1/chat/completions"), "s1"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":{"code":"model_not_found"}})");
  record = boundary->take_attempt("s1");
  ASSERT_TRUE(record.failure.has_value());
  EXPECT_EQ(std::get<UpstreamFailure::Rejected>(record.failure->v).error_code, "model_not_found");
}

TEST(CopilotBoundaryAttempts, RefusedDestinationsCancelsAndWebSocketsAreRecorded) {
  FakeServer upstream([](const Recorded&) {
    Script script{{{httpc::testing::head(200, "OK", {"Transfer-Encoding: chunked"}) + httpc::testing::chunk("a")}}};
    script.hold_open = true;
    return script;
  });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto boundary = *CopilotRequestBoundary::create(true);

  boundary->begin_attempt("s1");
  EXPECT_EQ(runtime.block_on(model_exchange(boundary, "https://api.example.com/v1/responses", "s1")).body, std::string(kNonLoopbackRefusal));
  AttemptRecord refused = boundary->take_attempt("s1");
  EXPECT_EQ(refused.traces.at(0).state, TraceState::refused_non_loopback);
  EXPECT_EQ(refused.failure, (UpstreamFailure{UpstreamFailure::Rejected{
                                 502, std::nullopt, std::nullopt, "Ostrawind's Copilot request boundary refused a non-loopback destination"}}));

  boundary->begin_attempt("s1");
  EXPECT_EQ(runtime.block_on(model_exchange(boundary, upstream.url("/v1/responses"), "s1", true)).body, std::string(kCancelledByRuntime));
  AttemptRecord before_head = boundary->take_attempt("s1");
  EXPECT_EQ(before_head.traces.at(0).state, TraceState::cancelled);
  EXPECT_EQ(before_head.cancelled_by_runtime, 1u);

  // Cancelled during the body: counted once, by the read, the drop and the take together.
  boundary->begin_attempt("s1");
  auto during = runtime.block_on(model_exchange(boundary, upstream.url("/v1/responses"), "s1", false, true));
  EXPECT_EQ(during.body, "a<Request cancelled by runtime>");
  EXPECT_EQ(boundary->take_attempt("s1").cancelled_by_runtime, 1u);

  BoundaryContext context;
  context.session_id = "s1";
  boundary->begin_attempt("s1");
  EXPECT_EQ(boundary->open_websocket(context), std::string(kWebSocketRefusal));
  EXPECT_EQ(boundary->take_attempt("s1").refused_websockets, 1u);
}

rt::Task<std::string> read_then_cancel(std::shared_ptr<CopilotRequestBoundary> boundary, std::string url) {
  BoundaryContext context;
  context.session_id = "s1";
  auto sending = boundary->send_request(BoundaryRequest{"POST", std::move(url), {}, "{}"}, context);
  auto answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  std::string body;
  while (true) {
    auto reading = answer->body->next();
    auto chunk = co_await std::move(reading);
    if (!chunk || !*chunk) break;
    body += **chunk;
  }
  context.cancel->fire();  // after the end: the drop below must not count it
  co_return body;
}

TEST(CopilotBoundaryAttempts, ABodyThatEndedNeverCountsAsCancelled) {
  FakeServer upstream([](const Recorded&) { return Script{{{httpc::testing::head(200, "OK", {"Content-Length: 2"}) + "ok"}}}; });
  rt::Runtime runtime({.worker_threads = 2, .thread_name = "ow-test"});
  auto boundary = *CopilotRequestBoundary::create(true);
  boundary->begin_attempt("s1");
  EXPECT_EQ(runtime.block_on(read_then_cancel(boundary, upstream.url("/v1/messages"))), "ok");
  EXPECT_EQ(boundary->take_attempt("s1").cancelled_by_runtime, 0u);
}

}  // namespace
}  // namespace ow::copilot
