#include "client/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/record/api.hpp"
#include "httpc/fake_server.hpp"
#include "rt/rt.hpp"

namespace ow::client::http_client_test {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using httpc::testing::head;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class T>
T run(Task<T> task) {
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

constexpr std::string_view kToken = "tok_AbC-123";

std::string error_body(std::string_view code, std::string_view message) {
  return rl::to_json(core::ErrorBody{std::string(code), std::string(message), std::nullopt});
}

// One answer: status line, extra headers, then the body with its length (none for 204).
Script answer(int status, std::vector<std::string> headers, std::string body) {
  if (status != 204) headers.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{head(status, httpc::reason_phrase(status), headers) + body}}};
}

core::TuiAttachmentSnapshot holder() {
  return {.active_pid = 7, .active_process_start_token = 11, .active_terminal_label = "kitty",
          .last_seen_at = {1767225600, 0}, .expires_at = {1767225900, 0}};
}
core::TuiAttachmentLeaseId lease() { return *core::TuiAttachmentLeaseId::parse("6f0c3c8e-2a4b-4c1d-9e7f-0123456789ab"); }

enum class Op { health, version, attachment, claim, heartbeat, release, client_context, terminate, terminate_if_unattached };

// The call's outcome as one line: what it returned, or its error's display text.
Task<std::string> call(HttpClient client, Op op) {
  auto failed = [](const auto& e) { return e.display(); };
  switch (op) {
    case Op::health: {
      auto r = co_await client.health();
      co_return r ? "health " + r->session_id.as_str() + " pid " + std::to_string(r->pid) : failed(r.error());
    }
    case Op::version: {
      auto r = co_await client.get_version();
      co_return r ? "version " + *r : failed(r.error());
    }
    case Op::attachment: {
      auto r = co_await client.get_tui_attachment();
      co_return r ? "attachment " + rl::to_json(*r) : failed(r.error());
    }
    case Op::claim: {
      core::TuiAttachClaimRequest request{.pid = 42, .process_start_token = 9, .terminal_label = "tmux"};
      auto r = co_await client.claim_tui_attachment(std::move(request));
      if (!r) co_return failed(r.error());
      if (auto* c = std::get_if<TuiAttachClaimOutcome::Claimed>(&r->v)) co_return "claimed " + c->response.lease_id.to_string();
      if (auto* c = std::get_if<TuiAttachClaimOutcome::Conflict>(&r->v))
        co_return "held by " + std::to_string(c->response.active.active_pid) + " " + *c->response.active.active_terminal_label +
            ": " + c->response.message;
      co_return std::string("shutting down");
    }
    case Op::heartbeat: {
      core::TuiAttachHeartbeatRequest request{.lease_id = lease(), .pid = 42, .process_start_token = 9};
      auto r = co_await client.heartbeat_tui_attachment(std::move(request));
      co_return r ? "heartbeat " + rl::to_json(*r) : failed(r.error());
    }
    case Op::release: {
      auto r = co_await client.release_tui_attachment(lease());
      co_return r ? std::string("released") : failed(r.error());
    }
    case Op::client_context: {
      core::ClientContextRequest request{.harness_type = "tui", .orchestrators = std::vector<std::string>{"tmux"}};
      auto r = co_await client.set_client_context(std::move(request));
      co_return r ? "context " + rl::to_json(*r) : failed(r.error());
    }
    case Op::terminate: {
      auto r = co_await client.terminate();
      co_return r ? std::string("terminated") : failed(r.error());
    }
    case Op::terminate_if_unattached: {
      auto r = co_await client.terminate_if_unattached();
      co_return r ? std::string("terminated") : failed(r.error());
    }
  }
  co_return std::string();
}

// Every operation against a scripted daemon: the request it sends and what it makes of the
// answer. An `outcome` ending in "…" is a prefix.
TEST(HttpClient, OperationsAgainstScriptedAnswers) {
  const std::string health_json = rl::to_json(core::HealthResponse{
      .session_id = *core::SessionId::parse("0h2m3k-quiet"), .pid = 4242, .port = 1, .project_path = "/p"});
  const std::string claimed = rl::to_json(core::TuiAttachClaimResponse{.lease_id = lease(), .expires_at = {1767225900, 0}});
  const std::string conflict = rl::to_json(core::TuiAttachmentConflictResponse{holder(), "held by kitty"});
  const std::string heartbeat = R"({"expires_at":"2026-01-01T00:05:00Z"})";
  const std::string suppression = R"({"code":"suppression_window","message":"wait","retry_after_seconds":3})";
  struct Row {
    std::string name;
    Op op;
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string outcome;
    std::string method;
    std::string target;
    std::string base_suffix = "";
  };
  const std::vector<Row> rows = {
      {"health", Op::health, 200, {}, health_json, "health 0h2m3k-quiet pid 4242", "GET", "/health"},
      {"a trailing slash is not repaired", Op::health, 200, {}, health_json, "health 0h2m3k-quiet pid 4242", "GET", "//health", "/"},
      {"health accepts any 2xx", Op::health, 203, {}, health_json, "health 0h2m3k-quiet pid 4242", "GET", "/health"},
      {"health 503 reports status and body", Op::health, 503, {}, error_body("too_many_connections", "full"),
       R"(daemon returned error status 503: {"code":"too_many_connections","message":"full"})", "GET", "/health"},
      {"an empty 204 health does not decode", Op::health, 204, {}, "",
       "http request failed: error decoding response body for url (…", "GET", "/health"},
      {"401 is never recognised (ClientError)", Op::health, 401, {}, R"({"code":"unauthorized","message":"bad token"})",
       R"(daemon returned error status 401: {"code":"unauthorized","message":"bad token"})", "GET", "/health"},
      {"a redirect is not followed", Op::health, 307, {"Location: http://127.0.0.1:9/health"}, "",
       "daemon returned error status 307: ", "GET", "/health"},
      {"version", Op::version, 200, {}, R"({"version":"0.10.2"})", "version 0.10.2", "GET", "/version"},
      {"attachment", Op::attachment, 200, {}, "{}", "attachment {}", "GET", "/tui-attachment"},
      {"claim", Op::claim, 200, {}, claimed, "claimed " + lease().to_string(), "POST", "/tui-attachment/claim"},
      {"claim 409 with a holder", Op::claim, 409, {}, conflict, "held by 7 kitty: held by kitty", "POST",
       "/tui-attachment/claim"},
      {"claim 409 from a daemon shutting down", Op::claim, 409, {}, error_body("daemon_shutting_down", "bye"),
       "shutting down", "POST", "/tui-attachment/claim"},
      {"claim 409 with another code", Op::claim, 409, {}, error_body("lease_busy", "try later"),
       "conflict: [lease_busy] try later", "POST", "/tui-attachment/claim"},
      {"claim 409 with neither record", Op::claim, 409, {}, "nope", "unexpected response status 409: nope", "POST",
       "/tui-attachment/claim"},
      {"claim 400", Op::claim, 400, {}, error_body("invalid_pid", "pid 0"), "bad request: [invalid_pid] pid 0", "POST",
       "/tui-attachment/claim"},
      {"heartbeat", Op::heartbeat, 200, {}, heartbeat, "heartbeat " + heartbeat, "POST", "/tui-attachment/heartbeat"},
      {"heartbeat 404", Op::heartbeat, 404, {}, error_body("lease_not_found", "gone"), "not found: [lease_not_found] gone",
       "POST", "/tui-attachment/heartbeat"},
      {"heartbeat 409 code not inspected", Op::heartbeat, 409, {}, error_body("turn_in_flight", "x"),
       "conflict: [turn_in_flight] x", "POST", "/tui-attachment/heartbeat"},
      {"409 plain text", Op::heartbeat, 409, {"Content-Type: text/plain"}, "lease busy",
       "unexpected response status 409: lease busy", "POST", "/tui-attachment/heartbeat"},
      {"an unlisted status with an ErrorBody", Op::heartbeat, 418, {}, error_body("teapot", "short and stout"),
       R"(unexpected response status 418: {"code":"teapot","message":"short and stout"})", "POST",
       "/tui-attachment/heartbeat"},
      {"401 is never recognised (HttpError)", Op::heartbeat, 401, {}, R"({"code":"unauthorized","message":"bad token"})",
       R"(unexpected response status 401: {"code":"unauthorized","message":"bad token"})", "POST",
       "/tui-attachment/heartbeat"},
      {"503 with an ErrorBody where unlisted", Op::heartbeat, 503, {}, error_body("busy", "later"),
       R"(unexpected response status 503: {"code":"busy","message":"later"})", "POST", "/tui-attachment/heartbeat"},
      {"an undecodable success body", Op::heartbeat, 200, {}, R"({"expires":1})",
       "http transport error: error decoding response body for url (…", "POST", "/tui-attachment/heartbeat"},
      {"invalid UTF-8 in an error body", Op::heartbeat, 409, {}, "bad \xff byte",
       "unexpected response status 409: bad \xEF\xBF\xBD byte", "POST", "/tui-attachment/heartbeat"},
      {"release", Op::release, 204, {}, "", "released", "DELETE", "/tui-attachment/" + lease().to_string()},
      {"release answered 200", Op::release, 200, {}, "{}", "unexpected response status 200: {}", "DELETE",
       "/tui-attachment/" + lease().to_string()},
      {"client context", Op::client_context, 200, {}, R"({"harness_type":"tui","orchestrators":["tmux"]})",
       R"(context {"harness_type":"tui","orchestrators":["tmux"]})", "POST", "/client-context"},
      {"client context 500", Op::client_context, 500, {}, error_body("persist_failed", "disk"),
       "internal daemon error: [persist_failed] disk", "POST", "/client-context"},
      {"terminate", Op::terminate, 202, {}, R"({"status":"terminating"})", "terminated", "POST", "/terminate"},
      {"terminate with a bad body", Op::terminate, 200, {}, R"({"status":"done"})",
       "http request failed: error decoding response body for url (…", "POST", "/terminate"},
      {"terminate 500", Op::terminate, 500, {}, error_body("x", "y"),
       R"(daemon returned error status 500: {"code":"x","message":"y"})", "POST", "/terminate"},
      {"terminate if unattached", Op::terminate_if_unattached, 200, {}, R"({"status":"terminating"})", "terminated",
       "POST", "/terminate?only_if_unattached=true"},
      {"terminate if unattached, attached", Op::terminate_if_unattached, 409, {}, error_body("tui_attached", "held"),
       "a TUI is attached to this session", "POST", "/terminate?only_if_unattached=true"},
      {"terminate if unattached, another conflict", Op::terminate_if_unattached, 409, {}, suppression,
       "conflict: [suppression_window] wait", "POST", "/terminate?only_if_unattached=true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server([&](const Recorded&) { return answer(row.status, row.headers, row.body); });
    auto client = HttpClient::with_bearer_token(server.url("") + row.base_suffix, kToken);
    ASSERT_TRUE(client) << client.error();
    const std::string outcome = run(call(*client, row.op));
    if (row.outcome.ends_with("…"))
      EXPECT_THAT(outcome, StartsWith(row.outcome.substr(0, row.outcome.size() - std::string_view("…").size())));
    else
      EXPECT_EQ(outcome, row.outcome);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, row.method);
    EXPECT_EQ(requests[0].target, row.target);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(requests[0].header("accept-encoding"), "");
    if (row.method != "POST" || row.target.starts_with("/terminate")) {
      EXPECT_EQ(requests[0].body, "");
    }
  }
}

TEST(HttpClient, RequestBodiesAreTheWireRecords) {
  FakeServer server([&](const Recorded&) {
    return answer(200, {}, rl::to_json(core::TuiAttachClaimResponse{.lease_id = lease(), .expires_at = {1767225900, 0}}));
  });
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  EXPECT_EQ(run(call(client, Op::claim)), "claimed " + lease().to_string());
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.body, R"({"pid":42,"process_start_token":9,"terminal_label":"tmux"})");
}

// The decode error names the URL and says what did not decode; it never holds the token.
TEST(HttpClient, TransportErrorsNameTheUrl) {
  FakeServer server([](const Recorded&) { return answer(200, {}, "{}"); });
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  const std::string decode = run(call(client, Op::heartbeat));
  EXPECT_THAT(decode, HasSubstr("(" + server.url("/tui-attachment/heartbeat") + ")"));
  EXPECT_THAT(decode, HasSubstr("missing field `expires_at`"));

  auto refused = HttpClient::with_bearer_token("http://127.0.0.1:" + std::to_string(httpc::testing::free_port()), kToken).value();
  const std::string sent = run(call(refused, Op::heartbeat));
  EXPECT_THAT(sent, StartsWith("http transport error: error sending request for url (" + refused.base_url() +
                               "/tui-attachment/heartbeat): error trying to connect"));
  EXPECT_THAT(run(call(refused, Op::health)), StartsWith("http request failed: error sending request for url ("));
  for (const auto& text : {decode, sent}) EXPECT_THAT(text, ::testing::Not(HasSubstr(kToken)));
}

// An error body cut off mid-way: Unexpected with the status and an empty body.
TEST(HttpClient, ErrorBodyLostInTransitIsEmpty) {
  FakeServer server([](const Recorded&) {
    return Script{{{head(409, "Conflict", {"Content-Length: 100"}) + R"({"code":"x")"}}, true, false, true};
  });
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  EXPECT_EQ(run(call(client, Op::heartbeat)), "unexpected response status 409: ");
}

// The token must never reach anything but 127.0.0.1: proxies from the environment are ignored.
TEST(HttpClient, ProxyVariablesAreIgnored) {
  FakeServer server([](const Recorded&) { return answer(200, {}, R"({"version":"1"})"); });
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  const std::string outcome = run(call(client, Op::version));
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(outcome, "version 1");
}

// Callers bound calls with their own deadlines: a dropped call hangs up on the daemon, and
// the client serves the next call as before.
Task<std::string> health_within(HttpClient client, std::chrono::milliseconds limit) {
  auto health = co_await rt::timeout(limit, client.health());
  if (!health) co_return std::string("timed out");
  co_return *health ? std::string("healthy") : health->error().display();
}

TEST(HttpClient, DroppedCallHangsUpAndTheClientStaysUsable) {
  std::atomic<int> calls{0};
  const std::string health_json = rl::to_json(core::HealthResponse{.session_id = *core::SessionId::parse("0h2m3k-quiet")});
  FakeServer server([&](const Recorded&) {
    if (calls++ == 0) return Script{{}, false, true};   // never answers the first call
    return answer(200, {}, health_json);
  });
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  EXPECT_EQ(run(health_within(client, std::chrono::milliseconds(200))), "timed out");
  for (int i = 0; i < 500 && server.client_hangups() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.client_hangups(), 1);
  EXPECT_EQ(run(health_within(client, std::chrono::seconds(30))), "healthy");
}

// Several tasks share one client; each call stands alone.
Task<std::vector<std::string>> concurrent_health(HttpClient client, int count) {
  std::vector<rt::JoinHandle<std::string>> handles;
  for (int i = 0; i < count; ++i) handles.push_back(rt::spawn(health_within(client, std::chrono::seconds(30)), "call"));
  std::vector<std::string> out;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    out.push_back(joined ? *joined : std::string("join failed"));
  }
  co_return out;
}

TEST(HttpClient, TasksShareOneClient) {
  const std::string health_json = rl::to_json(core::HealthResponse{.session_id = *core::SessionId::parse("0h2m3k-quiet")});
  FakeServer server([&](const Recorded&) {
    Script s = answer(200, {}, health_json);
    s.close = false;
    return s;
  });
  auto client = HttpClient::with_bearer_token(server.url(""), kToken).value();
  // One after another, the calls share one kept-alive connection, even from separate runtimes.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run(health_within(client, std::chrono::seconds(30))), "healthy");
  EXPECT_EQ(server.connections(), 1);
  rt::Runtime runtime({.worker_threads = 3, .thread_name = "ow-test"});
  EXPECT_EQ(runtime.block_on(concurrent_health(client, 8)), std::vector<std::string>(8, "healthy"));
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, Construction) {
  struct Row {
    std::string token;
    std::string error;   // empty: built
  };
  const std::vector<Row> rows = {
      {"abc_DEF-123", ""},
      {"", ""},
      {"with\ttab", ""},
      {"line\nbreak", "failed to parse bearer token as header value: invalid HTTP header value: control byte 0x0A at offset 11"},
      {"car\rriage", "failed to parse bearer token as header value: invalid HTTP header value: control byte 0x0D at offset 10"},
      {std::string("nul\0x", 5), "failed to parse bearer token as header value: invalid HTTP header value: control byte 0x00 at offset 10"},
      {"del\x7f", "failed to parse bearer token as header value: invalid HTTP header value: control byte 0x7F at offset 10"},
  };
  for (const Row& row : rows) {
    auto client = HttpClient::with_bearer_token("http://127.0.0.1:1", row.token);
    if (row.error.empty()) {
      ASSERT_TRUE(client) << client.error();
      EXPECT_EQ(client->base_url(), "http://127.0.0.1:1");
      EXPECT_EQ(client->connect_timeout(), std::chrono::seconds(10));
      const auto& config = client->connection().config();
      EXPECT_EQ(config.connect_timeout, std::chrono::seconds(10));
      EXPECT_EQ(config.total_timeout.count(), 0);
      EXPECT_FALSE(config.follow_redirects);
      EXPECT_EQ(config.proxy.mode, httpc::ProxyPolicy::Mode::none);
      EXPECT_FALSE(config.accept_encoding);
    } else {
      ASSERT_FALSE(client) << row.token;
      EXPECT_EQ(client.error(), row.error);
    }
  }
}

// A client made by new_ sends no Authorization header at all.
TEST(HttpClient, UnauthenticatedClientSendsNoAuthorization) {
  FakeServer server([](const Recorded&) { return answer(401, {}, R"({"code":"unauthorized","message":"no"})"); });
  auto client = HttpClient::new_(server.url("")).value();
  EXPECT_EQ(run(call(client, Op::terminate)), R"(daemon returned error status 401: {"code":"unauthorized","message":"no"})");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "");
}

TEST(HttpClient, DisplayTexts) {
  using H = HttpError;
  httpc::TransportError cause{.message = "error sending request for url (http://127.0.0.1:1/x): refused"};
  const std::vector<std::pair<HttpError, std::string>> rows = {
      {{H::Transport{cause}}, "http transport error: error sending request for url (http://127.0.0.1:1/x): refused"},
      {{H::TurnInFlight{}}, "a turn is already in flight for this session"},
      {{H::TuiAttached{}}, "a TUI is attached to this session"},
      {{H::ReloadBlockedQueuedInput{"reload_blocked_queued_input", "queued"}},
       "reload is blocked by queued user input: [reload_blocked_queued_input] queued"},
      {{H::ReloadAlreadyQueued{"reload_already_queued", "once"}}, "a reload is already queued: [reload_already_queued] once"},
      {{H::NoTurnInFlight{}}, "no turn is in flight"},
      {{H::OperationExpired{}}, "the correlated operation window has expired"},
      {{H::NoBackgroundableTool{409, "nothing runs"}}, "no backgroundable tool: [409] nothing runs"},
      {{H::NoChange{}}, "nothing changed"},
      {{H::CompactionAlreadyActive{}}, "a compaction is already in flight for this session"},
      {{H::CompactionSuppressed{12}}, "compaction suppression window active; retry after 12s"},
      {{H::CompactionSuppressed{}}, "compaction suppression window active"},
      {{H::Conflict{"c", "m"}}, "conflict: [c] m"},
      {{H::TodoDeleteDependents{"dependents_exist", "m", {{3, "a", core::TodoStatus::pending},
                                                          {4, "say \"hi\"", core::TodoStatus::in_progress}}}},
       R"(todo has dependents: [TodoDeleteDependent { id: 3, title: "a", status: Pending }, )"
       R"(TodoDeleteDependent { id: 4, title: "say \"hi\"", status: InProgress }])"},
      {{H::TodoDeleteDependents{"dependents_exist", "m", {}}}, "todo has dependents: []"},
      {{H::GoalNoActiveGoal{"no_active_goal", "m"}}, "no active goal to transition: [no_active_goal] m"},
      {{H::GoalInvalidTransition{"invalid_transition", "m"}}, "invalid goal transition: [invalid_transition] m"},
      {{H::BadRequest{"c", "m"}}, "bad request: [c] m"},
      {{H::Unprocessable{"c", "m"}}, "unprocessable entity: [c] m"},
      {{H::Forbidden{"c", "m"}}, "forbidden: [c] m"},
      {{H::ServiceUnavailable{"too_many_connections", "cap"}}, "service unavailable: [too_many_connections] cap"},
      {{H::InternalError{"c", "m"}}, "internal daemon error: [c] m"},
      {{H::Unexpected{418, "tea"}}, "unexpected response status 418: tea"},
      {{H::NotFound{"c", "m"}}, "not found: [c] m"},
      {{H::EditFormatLocked{"hashline", "a\"b\\c"}},
       R"(edit format locked to "hashline"; cannot swap to model with format "a\"b\\c")"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.display(), text);
  const HttpError transport{H::Transport{cause}};
  ASSERT_NE(transport.source(), nullptr);
  EXPECT_EQ(*transport.source(), cause);
  EXPECT_EQ(HttpError{H::NoChange{}}.source(), nullptr);

  EXPECT_EQ((ClientError{ClientError::Request{cause}}).display(),
            "http request failed: error sending request for url (http://127.0.0.1:1/x): refused");
  EXPECT_EQ((ClientError{ClientError::Status{"down", 503}}).display(), "daemon returned error status 503: down");
}

TEST(HttpClient, GoalConflicts) {
  const std::vector<std::pair<std::string, HttpError>> rows = {
      {"turn_in_flight", {HttpError::TurnInFlight{}}},
      {"no_active_goal", {HttpError::GoalNoActiveGoal{"no_active_goal", "m"}}},
      {"invalid_transition", {HttpError::GoalInvalidTransition{"invalid_transition", "m"}}},
      {"other", {HttpError::Conflict{"other", "m"}}},
  };
  for (const auto& [code, error] : rows) EXPECT_EQ(goal_conflict_from_error_body({code, "m", std::nullopt}), error) << code;
}

TEST(HttpClient, PercentEncodePathSegment) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a b", "a%20b"}, {"a/b", "a%2Fb"}, {"\xC3\xA9", "%C3%A9"}, {"AZaz09-._~", "AZaz09-._~"},
      {"%", "%25"},     {"", ""},         {"?#", "%3F%23"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(percent_encode_path_segment(in), out) << in;
}

}  // namespace
}  // namespace ow::client::http_client_test
