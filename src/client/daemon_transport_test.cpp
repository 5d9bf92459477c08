#include "client/daemon_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "client/testing/daemon_operations.hpp"
#include "httpc/fake_server.hpp"
#include "rt/clock.hpp"
#include "rt/rt.hpp"

namespace ow::client {
namespace {

using httpc::testing::chunk;
using httpc::testing::FakeServer;
using httpc::testing::head;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::compaction;
using testing::interrogative;
using testing::lease;
using testing::operations;

template <class T>
T run(rt::Task<T> task) {
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test"});
  return runtime.block_on(std::move(task));
}

constexpr std::string_view kToken = "tok_AbC-123";

std::string error_body(std::string_view code, std::string_view message) {
  return rl::to_json(core::ErrorBody{std::string(code), std::string(message), std::nullopt});
}

Script answer(int status, std::vector<std::string> headers, std::string body) {
  if (status != 204) headers.push_back("Content-Length: " + std::to_string(body.size()));
  return Script{{{head(status, httpc::reason_phrase(status), headers) + body}}};
}

ProductionDaemonTransport transport_for(const FakeServer& server) {
  auto transport = ProductionDaemonTransport::from_base_url(server.url(""), kToken);
  EXPECT_TRUE(transport) << transport.error();
  return std::move(*transport);
}

// Every special row and the edge rows, with the exact request each operation sends.
TEST(DaemonTransport, OperationsAgainstScriptedAnswers) {
  const std::string lease_id = lease().to_string();
  const std::string compaction_id = compaction().to_string();
  const std::string dependents = rl::to_json(core::TodoDeleteConflictResponse{core::TodoDeleteConflictResponse::DependentsExist{
      "dependents_exist", "has dependents", {core::TodoDeleteDependent{8, "write docs", core::TodoStatus::pending}}}});
  const std::string todo_busy = rl::to_json(core::TodoDeleteConflictResponse{
      core::TodoDeleteConflictResponse::TurnInFlight{"turn_in_flight", "busy", std::nullopt}});
  const std::string locked = rl::to_json(core::EditFormatLockedResponse::make("hashline", "v4a"));
  const std::string suppressed = R"({"code":"suppression_window","message":"wait","retry_after_seconds":3})";
  const std::string ndjson = "Content-Type: application/x-ndjson; charset=utf-8";
  struct Row {
    std::string name;
    std::string op;
    int status;
    std::vector<std::string> headers;
    std::string body;
    std::string outcome;   // ending in "…": a prefix
    std::string method;
    std::string target;
    std::string request_body = "";   // "*": any non-empty body
  };
  const std::vector<Row> rows = {
      {"prompt 409 with any code is Conflict", "prompt", 409, {}, error_body("turn_in_flight", "busy"),
       "conflict: [turn_in_flight] busy", "POST", "/prompt", R"({"content":"hi"})"},
      {"prompt 422", "prompt", 422, {}, error_body("empty", "no text"), "unprocessable entity: [empty] no text", "POST",
       "/prompt", "*"},
      {"prompt 503 is unlisted", "prompt", 503, {}, error_body("busy", "x"),
       R"(unexpected response status 503: {"code":"busy","message":"x"})", "POST", "/prompt", "*"},
      {"cancel 409 no turn", "cancel_turn", 409, {}, error_body("no_turn_in_flight", "idle"), "no turn is in flight", "POST",
       "/turn/cancel"},
      {"cancel 409 turn in flight", "cancel_turn", 409, {}, error_body("turn_in_flight", "x"),
       "a turn is already in flight for this session", "POST", "/turn/cancel"},
      {"cancel 409 other", "cancel_turn", 409, {}, error_body("odd", "x"), "conflict: [odd] x", "POST", "/turn/cancel"},
      {"cancel 409 not an error body is a decoding failure", "cancel_turn", 409, {}, "busy",
       "http transport error: error decoding response body for url (…", "POST", "/turn/cancel"},
      {"cancel 410 expired", "cancel_turn", 410, {}, error_body("operation_expired", "late"),
       "the correlated operation window has expired", "POST", "/turn/cancel"},
      {"cancel 410 other code: the body rewritten compactly", "cancel_turn", 410, {},
       "{ \"code\" : \"gone\",\n \"message\" : \"x\" }", R"(unexpected response status 410: {"code":"gone","message":"x"})",
       "POST", "/turn/cancel"},
      {"dequeue 409 whatever the body", "dequeue", 409, {}, "not json", "a turn is already in flight for this session",
       "DELETE", "/turn/input/newest"},
      {"background 409 none", "background", 409, {}, error_body("no_backgroundable_tool", "nothing to move"),
       "no backgroundable tool: [409] nothing to move", "POST", "/turn/background-current-tool"},
      {"background 409 no turn", "background", 409, {}, error_body("no_turn_in_flight", "idle"), "no turn is in flight",
       "POST", "/turn/background-current-tool"},
      {"background 409 other: the message", "background", 409, {}, error_body("odd", "strange"),
       "unexpected response status 409: strange", "POST", "/turn/background-current-tool"},
      {"respond", "respond", 200, {}, "", "ok", "POST", "/interrogative/" + interrogative().to_string() + "/respond",
       R"({"kind":"permission_answer","granted":true})"},
      {"respond 404 is Unexpected", "respond", 404, {}, error_body("interrogative_not_found", "gone"),
       R"(unexpected response status 404: {"code":"interrogative_not_found","message":"gone"})", "POST",
       "/interrogative/" + interrogative().to_string() + "/respond", "*"},
      {"respond 403", "respond", 403, {}, error_body("denied", "no"), "forbidden: [denied] no", "POST",
       "/interrogative/" + interrogative().to_string() + "/respond", "*"},
      {"compact trims its guidance", "compact", 409, {}, suppressed,
       "compaction suppression window active; retry after 3s", "POST", "/compact", R"({"guidance":"keep the tests"})"},
      {"compact of blank guidance sends no body", "compact_blank", 409, {}, error_body("compaction_already_active", "x"),
       "a compaction is already in flight for this session", "POST", "/compact"},
      {"compact 409 other keeps the text", "compact", 409, {}, error_body("odd", "x"),
       R"(unexpected response status 409: {"code":"odd","message":"x"})", "POST", "/compact", "*"},
      {"cancel compact 404", "cancel_compact", 404, {}, error_body("compaction_not_found", "x"),
       "not found: [compaction_not_found] x", "POST", "/compact/" + compaction_id + "/cancel"},
      {"clear 409 turn", "clear_context", 409, {}, error_body("turn_in_flight", "x"),
       "a turn is already in flight for this session", "POST", "/clear"},
      {"reset shell 409 other", "reset_shell", 409, {}, error_body("odd", "x"), "conflict: [odd] x", "POST", "/reset-shell"},
      {"rewind 409 turn in flight keeps the route's text", "rewind", 409, {},
       error_body("turn_in_flight", "cannot rewind while a turn is in flight"),
       "conflict: [turn_in_flight] cannot rewind while a turn is in flight", "POST", "/rewind", "*"},
      {"rewind 409 other keeps the text", "rewind", 409, {}, error_body("odd", "x"),
       R"(unexpected response status 409: {"code":"odd","message":"x"})", "POST", "/rewind", "*"},
      {"local shell body", "local_shell", 422, {}, error_body("empty_command", "x"), "unprocessable entity: [empty_command] x",
       "POST", "/local-shell", R"({"command":"ls -a","shared_with_agent":true})"},
      {"set goal 409 other", "set_goal", 409, {}, error_body("goal_exists", "x"), "conflict: [goal_exists] x", "POST", "/goal",
       R"({"summary":"ship it"})"},
      {"pause goal no goal", "pause_goal", 409, {}, error_body("no_active_goal", "none"),
       "no active goal to transition: [no_active_goal] none", "POST", "/goal/pause"},
      {"resume goal invalid", "resume_goal", 409, {}, error_body("invalid_transition", "done"),
       "invalid goal transition: [invalid_transition] done", "POST", "/goal/resume"},
      {"resume goal 503", "resume_goal", 503, {}, error_body("busy", "x"), "service unavailable: [busy] x", "POST",
       "/goal/resume"},
      {"clear goal 204", "clear_goal", 204, {}, "", "cleared", "POST", "/goal/clear"},
      {"clear goal 409 turn", "clear_goal", 409, {}, error_body("turn_in_flight", "x"),
       "a turn is already in flight for this session", "POST", "/goal/clear"},
      {"delete todo", "delete_todo", 204, {}, "", "ok", "DELETE", "/todos/7"},
      {"delete todo dependents", "delete_todo", 409, {}, dependents, "todo has dependents: …", "DELETE", "/todos/7"},
      {"delete todo busy", "delete_todo", 409, {}, todo_busy, "a turn is already in flight for this session", "DELETE",
       "/todos/7"},
      {"delete todo other conflict", "delete_todo", 409, {}, error_body("odd", "x"), "conflict: [odd] x", "DELETE", "/todos/7"},
      {"jobs window query", "jobs_window", 422, {}, error_body("anchor_not_found", "x"),
       "unprocessable entity: [anchor_not_found] x", "GET",
       "/jobs/window?offset=5&limit=20&filter=active&include_snapshots=false&anchor=job%201&folded=a%2Fb&folded=c&search="
       "grep%26sed"},
      {"jobs window defaults", "jobs_window_plain", 500, {}, error_body("x", "y"),
       R"(unexpected response status 500: {"code":"x","message":"y"})", "GET",
       "/jobs/window?offset=0&limit=200&filter=all&include_snapshots=true"},
      {"a path parameter is one segment", "get_job", 404, {}, error_body("job_not_found", "x"), "not found: [job_not_found] x",
       "GET", "/job/a%2Fb%3Fc%23d"},
      {"job output query", "job_output", 409, {}, error_body("busy", "x"), "conflict: [busy] x", "GET",
       "/job/j1/output?channel=stderr&offset=10"},
      {"job result 500", "job_result", 500, {}, error_body("x", "y"), "internal daemon error: [x] y", "GET", "/job/j1/result"},
      {"cancel job", "cancel_job", 200, {}, "", "ok", "POST", "/job/j1/cancel"},
      {"history limit only", "history", 503, {}, error_body("busy", "x"), "service unavailable: [busy] x", "GET",
       "/history?limit=50"},
      {"subagent TRUE", "subagent_history", 200, {"x-ostrawind-history-truncated: TRUE"}, "[]", "0 messages, truncated", "GET",
       "/subagent/agent-1/history?offset=2&limit=3"},
      {"subagent no header", "subagent_history", 200, {}, "[]", "0 messages", "GET",
       "/subagent/agent-1/history?offset=2&limit=3"},
      {"subagent not an array", "subagent_history", 200, {}, "{}", "http transport error: error decoding response body for url (…",
       "GET", "/subagent/agent-1/history?offset=2&limit=3"},
      {"model locked first", "model", 409, {}, locked, R"(edit format locked to "hashline"; cannot swap to model with format "v4a")",
       "POST", "/model", R"({"model":"big"})"},
      {"model no change", "model", 409, {}, error_body("no_change", "x"), "nothing changed", "POST", "/model", "*"},
      {"facet turn", "facet", 409, {}, error_body("turn_in_flight", "x"), "a turn is already in flight for this session",
       "POST", "/facet", R"({"facet":"plan"})"},
      {"facet other", "facet", 409, {}, error_body("odd", "x"), "conflict: [odd] x", "POST", "/facet", "*"},
      {"model 409 not json", "model", 409, {}, "locked", "unexpected response status 409: locked", "POST", "/model", "*"},
      {"model options no change", "model_options", 409, {}, error_body("no_change", "x"), "nothing changed", "POST",
       "/model/options", "*"},
      {"reload blocked", "reload", 409, {}, error_body("reload_blocked_queued_input", "queued"),
       "reload is blocked by queued user input: [reload_blocked_queued_input] queued", "POST", "/reload"},
      {"reload queued", "reload", 409, {}, error_body("reload_already_queued", "again"),
       "a reload is already queued: [reload_already_queued] again", "POST", "/reload"},
      {"mcp name is one segment", "enable_mcp", 404, {}, error_body("unknown_server", "x"), "not found: [unknown_server] x",
       "POST", "/mcp/my%20server/enable"},
      {"report 413", "report_feedback", 413, {}, error_body("too_large", "big"), "bad request: [too_large] big", "POST",
       "/feedback/report", "*"},
      {"daemon log bare 404", "daemon_log", 404, {}, "",
       "not found: [feedback_relay_unsupported] feedback relay is unavailable", "GET", "/feedback/daemon-log"},
      {"daemon log 404 error body", "daemon_log", 404, {}, error_body("log_missing", "x"), "not found: [log_missing] x", "GET",
       "/feedback/daemon-log"},
      {"artifact jsonl without charset", "artifact_session_full", 200, {"Content-Type: application/jsonl"}, "{}",
       "event stream error: content-type mismatch: expected application/jsonl; charset=utf-8, got application/jsonl", "GET",
       "/feedback/artifacts/art%2F1?version=v1&mode=full"},
      {"artifact jsonl", "artifact_session_full", 200, {"Content-Type: application/jsonl; charset=utf-8"}, "{}", "bytes {}",
       "GET", "/feedback/artifacts/art%2F1?version=v1&mode=full"},
      {"artifact unknown kind takes any type", "artifact_unknown_kind", 200, {"Content-Type: application/jsonl"}, "raw",
       "bytes raw", "GET", "/feedback/artifacts/art?version=v1&mode=snapshot"},
      {"artifact zstd", "artifact_zstd", 200, {"Content-Type: application/zstd"}, "\x28\xb5", "bytes \x28\xb5", "GET",
       "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact without a content type", "artifact_zstd", 200, {}, "x",
       "event stream error: response missing Content-Type header", "GET", "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact with a malformed content type", "artifact_zstd", 200, {"Content-Type: application/\x7f"}, "x",
       "event stream error: malformed Content-Type header value: \"application/\\x7f\"", "GET",
       "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact invalid mode", "artifact_zstd", 400, {}, R"({"type":"invalid_retrieval_mode","code":"bad_mode","message":"no"})",
       "event stream error: feedback_invalid_retrieval_mode", "GET", "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact unknown", "artifact_zstd", 404, {}, R"({"type":"unknown_artifact","code":"nope","message":"gone"})",
       "event stream error: unknown artifact: [nope] gone", "GET", "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact unknown error type", "artifact_zstd", 500, {}, R"({"type":"disk_on_fire","code":"x","message":"y"})",
       "event stream error: unknown artifact error type: disk_on_fire", "GET", "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"artifact not json", "artifact_zstd", 502, {}, "bad gateway",
       "event stream error: unexpected response status 502: bad gateway", "GET", "/feedback/artifacts/art?version=v1&mode=zstd"},
      {"state 404", "state", 404, {}, error_body("session_not_found", "x"), "not found: [session_not_found] x", "GET", "/state"},
      {"files query", "files", 200, {}, R"({"files":["a","b/"],"truncated":false,"building":false})", "2 files", "GET",
       "/files?include_ignored=false&path=src%20dir&limit=5"},
      {"files 400 is Unexpected", "files", 400, {}, error_body("bad_path", "x"),
       R"(unexpected response status 400: {"code":"bad_path","message":"x"})", "GET",
       "/files?include_ignored=false&path=src%20dir&limit=5"},
      {"lsp 500 is Client", "lsp", 500, {}, "down", "daemon returned error status 500: down", "GET", "/lsp/status"},
      {"version", "version", 200, {}, R"({"version":"0.10.2"})", "version 0.10.2", "GET", "/version"},
      {"version 404 is Client", "version", 404, {}, "no", "daemon returned error status 404: no", "GET", "/version"},
      {"heartbeat 409", "heartbeat", 409, {}, error_body("lease_mismatch", "x"), "conflict: [lease_mismatch] x", "POST",
       "/tui-attachment/heartbeat", "*"},
      {"release", "release", 204, {}, "", "ok", "DELETE", "/tui-attachment/" + lease_id},
      {"release answered 200", "release", 200, {}, "{}", "unexpected response status 200: {}", "DELETE",
       "/tui-attachment/" + lease_id},
      {"terminate ignores its body", "terminate", 202, {}, "bye", "ok", "POST", "/terminate"},
      {"terminate 500 is Client", "terminate", 500, {}, "x", "daemon returned error status 500: x", "POST", "/terminate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeServer server([&](const Recorded&) { return answer(row.status, row.headers, row.body); });
    const std::string got = run(operations().at(row.op)(transport_for(server)));
    if (row.outcome.ends_with("…"))
      EXPECT_THAT(got, StartsWith(row.outcome.substr(0, row.outcome.size() - std::string_view("…").size())));
    else
      EXPECT_EQ(got, row.outcome);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, row.method);
    EXPECT_EQ(requests[0].target, row.target);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
    if (row.request_body == "*")
      EXPECT_FALSE(requests[0].body.empty());
    else
      EXPECT_EQ(requests[0].body, row.request_body);
  }
}

TEST(DaemonTransport, BuildFailureIsReturnedNotFatal) {
  auto transport = ProductionDaemonTransport::from_base_url("http://127.0.0.1:1", "tok\nen");
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error(),
            "failed to build daemon transport: failed to parse bearer token as header value: invalid HTTP header value: "
            "control byte 0x0A at offset 10");
}

TEST(DaemonTransport, CorrelationHeaderOnlyWhenGiven) {
  for (const std::string op : {"artifact_unknown_kind", "artifact_zstd"}) {
    FakeServer server([&](const Recorded&) { return answer(200, {"Content-Type: application/zstd"}, "x"); });
    run(operations().at(op)(transport_for(server)));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const bool given = op == "artifact_unknown_kind";
    bool present = false;
    for (const auto& [name, value] : requests[0].headers) present |= name == "x-ostrawind-correlation-id";
    EXPECT_EQ(present, given) << op;
    if (given) {
      EXPECT_EQ(requests[0].header("x-ostrawind-correlation-id"), "corr-9");
    }
  }
}

TEST(DaemonTransport, ErrorTests) {
  using E = TuiTransportError;
  struct Row {
    E error;
    bool missing_job;
    bool missing_anchor;
    std::string display;
  };
  const std::vector<Row> rows = {
      {{E::Http{{HttpError::NotFound{"job_not_found", "gone"}}}}, true, false, "not found: [job_not_found] gone"},
      {{E::Http{{HttpError::NotFound{"session_not_found", "x"}}}}, false, false, "not found: [session_not_found] x"},
      {{E::Http{{HttpError::Unexpected{404, "job_not_found"}}}}, false, false, "unexpected response status 404: job_not_found"},
      {{E::Http{{HttpError::Unprocessable{"anchor_not_found", "x"}}}}, false, true, "unprocessable entity: [anchor_not_found] x"},
      {{E::Http{{HttpError::Unprocessable{"bad_filter", "x"}}}}, false, false, "unprocessable entity: [bad_filter] x"},
      {{E::Client{{ClientError::Status{"x", 404}}}}, false, false, "daemon returned error status 404: x"},
      {E::from(StreamError{StreamError::Transport{"event stream closed before opening"}}), false, false,
       "event stream error: sse transport error: event stream closed before opening"},
      {{E::Timeout{"TUI lease release", std::chrono::seconds(10)}}, false, false, "TUI lease release timed out after 10s"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.is_missing_job(), row.missing_job) << row.display;
    EXPECT_EQ(row.error.is_missing_jobs_anchor(), row.missing_anchor) << row.display;
    EXPECT_EQ(row.error.display(), row.display);
  }
}

// Runs `op` as a child and lets the runtime's clock move only once the server has seen its
// request (a blocking wait keeps the test runtime from jumping ahead).
rt::Task<std::string> unanswered(ProductionDaemonTransport transport, std::string op, const FakeServer* server,
                                 std::size_t seen) {
  auto call = operations().at(op)(transport);
  auto child = rt::spawn(std::move(call), "op");
  auto arrived = rt::spawn_blocking([server, seen] {
    while (server->requests().size() < seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  auto waited = co_await arrived.join();
  if (!waited) co_return std::string("the request never arrived");
  auto result = co_await child.join();
  co_return result ? std::move(*result) : std::string("aborted");
}

// Lets the runtime finish what an abort left to do (the dropped call hands its transfer back
// to the engine); true once no transfer is left, giving up after about 2 s.
rt::Task<bool> transfers_drained() {
  for (int i = 0; i < 2000; ++i) {
    if (httpc::engine_stats().active_transfers == 0) co_return true;
    auto pause = rt::spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    co_await pause.join();
  }
  co_return false;
}

// A daemon that never answers: the bounded operations give up at 10 s of the runtime's clock
// (a manual one, so the test does not wait) and leave no transfer behind.
TEST(DaemonTransport, BoundedOperationsTimeOutAndLeaveNoTransfer) {
  FakeServer server([](const Recorded&) { return Script{.steps = {}, .close = false, .hold_open = true}; });
  auto transport = transport_for(server);
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime runtime({.flavor = rt::RuntimeFlavor::current_thread, .thread_name = "ow-test", .clock = clock,
                       .auto_advance = true});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"heartbeat", "TUI lease heartbeat timed out after 10s"},
      {"release", "TUI lease release timed out after 10s"},
      {"terminate", "daemon terminate timed out after 10s"},
  };
  std::size_t seen = 0;
  for (const auto& [op, text] : rows) {
    EXPECT_EQ(runtime.block_on(unanswered(transport, op, &server, ++seen)), text);
    EXPECT_TRUE(runtime.block_on(transfers_drained())) << op;
  }
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(DaemonTransport, CopiesShareOneClient) {
  FakeServer server([](const Recorded&) { return Script{{{head(200, "OK", {"Content-Length: 20"}) + R"({"version":"0.10.2"})"}}, false}; });
  auto transport = transport_for(server);
  ProductionDaemonTransport copy = transport;
  EXPECT_EQ(&copy.client(), &transport.client());
  EXPECT_EQ(run(operations().at("version")(transport)), "version 0.10.2");
  EXPECT_EQ(run(operations().at("version")(copy)), "version 0.10.2");
  EXPECT_EQ(server.connections(), 1);
}

// ---- the event stream ----

std::string sse_head() {
  return head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"});
}

std::string frame(std::string_view data) { return chunk("data: " + std::string(data) + "\n\n"); }

std::string envelope(std::uint64_t seq, std::string_view event) {
  return fmt::format(R"({{"seq":{},"emitted_at":"2026-01-01T00:00:00Z","session_id":"0h2m3k-quiet","event":{}}})", seq,
                     event);
}

// The items as lines: "event <type> <seq>", "unknown <type>", "malformed <type>", "gap <n>" or
// "error <text>".
rt::Task<std::vector<std::string>> drain(ProductionEventStream stream) {
  std::vector<std::string> out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) {
      out.push_back("error " + item->error());
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, SseEvent::Event>)
            out.push_back("event " + std::string(e.envelope.event.type_name()) + " " + std::to_string(e.envelope.seq.value_or(0)));
          else if constexpr (std::is_same_v<T, SseEvent::Unknown>)
            out.push_back("unknown " + e.event_type);
          else if constexpr (std::is_same_v<T, SseEvent::Malformed>)
            out.push_back("malformed " + e.event_type);
          else
            out.push_back("gap " + std::to_string(e.missed));
        },
        (*item)->v);
  }
  co_return out;
}

TEST(DaemonTransport, EventStreamClassifiesBadInputAndGoesOn) {
  const std::string heartbeat = R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})";
  FakeServer server([&](const Recorded&) {
    return Script{{{sse_head()},
                   {frame(envelope(1, R"({"type":"heartbeat"})"))},   // a known kind missing its timestamp
                   {frame(envelope(2, heartbeat))},
                   {frame(envelope(3, R"({"type":"brand_new_kind"})"))},
                   {frame("not json")},
                   {frame(envelope(4, heartbeat))},
                   {chunk("")}}};
  });
  auto transport = transport_for(server);
  auto stream = transport.open_event_stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(server.requests().empty());   // nothing sent before the first read
  auto items = run(drain(std::move(*stream)));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0], "malformed heartbeat");
  EXPECT_EQ(items[1], "event heartbeat 2");
  EXPECT_EQ(items[2], "unknown brand_new_kind");
  EXPECT_THAT(items[3], StartsWith("error sse transport error: sse data is not valid json"));
  EXPECT_EQ(items[4], "event heartbeat 4");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/events");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
}

TEST(DaemonTransport, LargeFrameArrivesWhole) {
  const std::string content(16u << 20, 'x');
  const std::string event = fmt::format(
      R"({{"type":"tool_result","prompt_id":"0190a4b2-7c3d-7e8f-9a0b-1c2d3e4f5a6b","call_id":"c1","content":"{}","is_error":false}})", content);
  FakeServer server([&](const Recorded&) {
    Script script{{{sse_head()}}};
    const std::string whole = "data: " + envelope(9, event) + "\n\n";
    for (std::size_t at = 0; at < whole.size(); at += 1u << 20) script.steps.push_back({chunk(whole.substr(at, 1u << 20))});
    script.steps.push_back({chunk("")});
    return script;
  });
  auto transport = transport_for(server);
  auto stream = transport.open_event_stream();
  ASSERT_TRUE(stream);
  auto item = run([](ProductionEventStream s) -> rt::Task<std::optional<TuiStreamItem>> { co_return co_await s.next(); }(
      std::move(*stream)));
  ASSERT_TRUE(item && *item) << (item && !*item ? item->error() : "end");
  const auto* e = std::get_if<SseEvent::Event>(&(*item)->v);
  ASSERT_NE(e, nullptr) << (*item)->v.index();
  EXPECT_EQ(e->envelope.event.type_name(), "tool_result");
  EXPECT_THAT(rl::to_json(e->envelope), HasSubstr(content));
}

TEST(DaemonTransport, CutMidFrameGivesOneErrorThenTheEndWithoutReconnecting) {
  FakeServer server([&](const Recorded&) {
    return Script{.steps = {{sse_head()},
                            {frame(envelope(1, R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})"))},
                            {"40\r\ndata: {\"seq\":2,\"emitted"}},
                  .close = true,
                  .abort = true};
  });
  auto transport = transport_for(server);
  auto stream = transport.open_event_stream();
  ASSERT_TRUE(stream);
  auto items = run(drain(std::move(*stream)));
  ASSERT_EQ(items.size(), 2u) << ::testing::PrintToString(items);
  EXPECT_EQ(items[0], "event heartbeat 1");
  EXPECT_THAT(items[1], StartsWith("error sse transport error: "));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(DaemonTransport, ReadyStreamFailsWhenTheStreamEndsBeforeOpening) {
  FakeServer server([](const Recorded&) { return Script{.steps = {}, .close = true}; });
  auto transport = transport_for(server);
  auto stream = run(transport.open_event_stream_ready());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), (TuiTransportError{TuiTransportError::Stream{"sse transport error: event stream closed before opening"}}));
  EXPECT_EQ(stream.error().display(), "event stream error: sse transport error: event stream closed before opening");
}

TEST(DaemonTransport, ReadyStreamThenCloseEndsIt) {
  FakeServer server([&](const Recorded&) {
    return Script{.steps = {{sse_head()}, {frame(envelope(1, R"({"type":"heartbeat","timestamp":"2026-01-01T00:00:00Z"})"))}}, .close = false, .hold_open = true};
  });
  auto transport = transport_for(server);
  auto items = run([](ProductionDaemonTransport t) -> rt::Task<std::vector<std::string>> {
    auto stream = co_await t.open_event_stream_ready();
    if (!stream) co_return std::vector<std::string>{stream.error().display()};
    std::vector<std::string> out;
    auto first = co_await stream->next();
    out.push_back(first && *first ? "item" : "no item");
    // Waiting on the readiness branch beside a deadline: the held-open stream has nothing more.
    auto raced = co_await rt::select_biased(stream->on_readable(), rt::on_sleep(std::chrono::milliseconds(50)));
    out.push_back(raced.index() == 0 ? "readable" : "quiet");
    stream->close();
    auto after = co_await stream->next();
    out.push_back(after ? "more" : "end");
    co_return out;
  }(transport));
  EXPECT_EQ(items, (std::vector<std::string>{"item", "quiet", "end"}));
}

}  // namespace
}  // namespace ow::client
