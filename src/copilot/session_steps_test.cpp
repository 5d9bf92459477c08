// A session's steps and its inference event loop against the CLI stand-in, whose model requests
// reach a real HTTP server through the request boundary; the reconciliation and outcome rules
// as pure rows.
#include "base/log/log.hpp"
#include "copilot/client.hpp"
#include "copilot/stand_in_testing.hpp"
#include "httpc/fake_server.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace ow::copilot {
namespace step_tests {
namespace {

namespace json = boost::json;
using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::received;
using testing::StandIn;
using testing::wait_until;


Script answer(int status, std::string_view reason, std::string body) {
  return Script{{{httpc::testing::head(status, reason, {"Content-Type: application/json", "Content-Length: " + std::to_string(body.size())}) +
                  body}}};
}

// What a test reads of a stream: "text:Hel", "reasoning:...", "usage:in/out", then the outcome as
// "completed:{text}", "tools:{n}" or "failed:{display}".
std::string describe(const InferenceEvent& item) {
  if (const auto* text = std::get_if<InferenceEvent::TextDelta>(&item.v)) return "text:" + text->text;
  if (const auto* reasoning = std::get_if<InferenceEvent::ReasoningDelta>(&item.v)) return "reasoning:" + reasoning->text;
  if (const auto* usage = std::get_if<InferenceEvent::Usage>(&item.v))
    return "usage:" + std::to_string(usage->report.input_tokens.value_or(0)) + "/" + std::to_string(usage->report.output_tokens.value_or(0));
  const InferenceOutcome& outcome = std::get<InferenceEvent::Outcome>(item.v).outcome;
  if (const auto* done = std::get_if<InferenceOutcome::Completed>(&outcome.v)) return "completed:" + done->result.text;
  if (const auto* tools = std::get_if<InferenceOutcome::ToolRequests>(&outcome.v)) return "tools:" + std::to_string(tools->requests.size());
  return "failed:" + outcome.failed()->error.display();
}

struct Read {
  std::vector<std::string> items;
  std::optional<InferenceOutcome> outcome;
  std::vector<UsageReport> usage;
};

rt::Task<Read> read_all(InferenceStream stream) {
  Read read;
  while (true) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    if (!item) break;
    read.items.push_back(describe(*item));
    if (auto* usage = std::get_if<InferenceEvent::Usage>(&item->v)) read.usage.push_back(usage->report);
    if (auto* outcome = std::get_if<InferenceEvent::Outcome>(&item->v)) read.outcome = std::move(outcome->outcome);
  }
  co_return read;
}

rt::Task<std::optional<std::string>> read_one(InferenceStream* stream) {
  auto next = stream->next();
  auto item = co_await std::move(next);
  co_return item ? std::optional<std::string>(describe(*item)) : std::nullopt;
}

using Started = std::expected<InferenceStream, CopilotError>;
rt::Task<Started> call_inside(std::function<Started()> start) { co_return start(); }

std::size_t count(const std::vector<std::string>& methods, std::string_view method) {
  return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
}

// A signed-in stand-in whose model endpoint is `upstream`'s, a client over a loopback-only
// boundary, and one open session.
struct Fixture {
  explicit Fixture(std::string scenario = "", FakeServer::Handler handler = {})
      : upstream(handler ? std::move(handler) : [](const Recorded&) { return answer(200, "OK", R"({"ok":true})"); }),
        stand_in(R"(, "upstream": ")" + upstream.url("/v1/chat/completions") + "\"" + scenario),
        client(stand_in.runtime, config()) {}
  ~Fixture() {
    session.reset();
    (void)runtime.block_on(client.shutdown());
  }
  CopilotClientConfig config() {
    CopilotClientConfig out = stand_in.config();
    out.boundary = *CopilotRequestBoundary::create(true);
    return out;
  }
  CopilotSession& open() {
    auto opened = runtime.block_on(client.open_session(probe_session_options(), std::make_shared<ToolBridge>(), false));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    session.emplace(std::move(*opened));
    return *session;
  }
  // A session that declares the host tools `names`.
  CopilotSession& open_with_tools(std::vector<std::string> names) {
    SessionSpec spec("gpt-5");
    for (std::string& name : names) spec.tools.push_back({std::move(name), "a host tool", json::object{{"type", "object"}}});
    auto built = build_session_options(std::move(spec));
    EXPECT_TRUE(built.has_value());
    auto opened = runtime.block_on(client.open_session(std::move(built->first), std::move(built->second), false));
    EXPECT_TRUE(opened.has_value()) << opened.error().display();
    session.emplace(std::move(*opened));
    return *session;
  }
  // Steps start inside the runtime, as the provider starts them.
  Started infer_start(std::string prompt) {
    return runtime.block_on(call_inside([this, prompt] { return session->infer({prompt, {}, false}); }));
  }
  Started resume_start() {
    return runtime.block_on(call_inside([this] { return session->resume(); }));
  }
  Read infer(std::string prompt = "hello") {
    auto stream = infer_start(std::move(prompt));
    EXPECT_TRUE(stream.has_value()) << stream.error().display();
    return runtime.block_on(read_all(std::move(*stream)));
  }
  bool emit(std::string events_json) {
    auto emitted = runtime.block_on(client.request("fake.emitEvents", R"({"sessionId":")" + session->id() + R"(","events":)" + events_json + "}"));
    return emitted.has_value();
  }
  bool sink_installed() {
    std::lock_guard lock(session->shared()->sink_mutex);
    return session->shared()->sink.has_value();
  }

  FakeServer upstream;
  StandIn stand_in;
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  CopilotClient client;
  std::optional<CopilotSession> session;
};

TEST(CopilotInference, DeltasStreamOnceThroughOneForwardedModelRequest) {
  Fixture f;
  f.open();
  Read read = f.infer();
  EXPECT_THAT(read.items, ElementsAre("text:Hel", "text:lo", "usage:12/3", "completed:Hello"));
  ASSERT_TRUE(read.outcome.has_value());
  const auto& done = std::get<InferenceOutcome::Completed>(read.outcome->v);
  EXPECT_EQ(done.result.attempt.forwarded, 1u);
  EXPECT_EQ(done.result.attempt.refused, 0u);
  ASSERT_EQ(f.upstream.requests().size(), 1u);
  const Recorded sent = f.upstream.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Authorization"), "Bearer gho_standin");
  for (const char* hop : {"Connection", "Keep-Alive", "TE", "Proxy-Connection", "Upgrade"}) EXPECT_EQ(sent.header(hop), "") << hop;
  EXPECT_EQ(f.session->state().debug(), "Ready");
  // The send carries the prompt and the one-tool-turn limit of a session off the orchestrated route.
  auto methods = received(f.stand_in.log, true);
  EXPECT_EQ(count(methods, R"(session.send {"prompt":"hello","maxToolTurns":1,"sessionId":")" + f.session->id() + "\"}"), 1u);
  // A second inference on the same session is a fresh attempt.
  EXPECT_THAT(f.infer().items, ElementsAre("text:Hel", "text:lo", "usage:12/3", "completed:Hello"));
  EXPECT_EQ(f.upstream.requests().size(), 2u);
}

TEST(CopilotInference, EventScriptsAgainstTheStandIn) {
  const std::string message = R"({"event": "assistant.message", "data": {"messageId": "m", "content": "Early"}})";
  struct Row {
    const char* name;
    std::string scenario;
    std::vector<std::string> items;
    const char* state;
  } rows[] = {
      {"a second model request in one attempt is refused and the turn still answers",
       R"(, "inferences": [["turn_start", "http", {"http": {"stop_on_error": false}}, "deltas", "idle"]])",
       {"text:Hel", "text:lo", "completed:Hello"}, "Ready"},
      {"events before the turn start are dropped when the session gates on it",
       R"(, "gates_turn_start": true, "inferences": [[)" + message + R"(, "turn_start", "http", "deltas", "idle"]])",
       {"text:Hel", "text:lo", "completed:Hello"}, "Ready"},
      {"without the gate they stream", R"(, "inferences": [[)" + message + R"(, "turn_start", "http", "deltas", "idle"]])",
       {"text:Early", "text:Hel", "text:lo", "completed:EarlyHello"}, "Ready"},
      {"a completed inference without a model request", R"(, "inferences": [["turn_start", "deltas", "idle"]])",
       {"text:Hel", "text:lo", "completed:Hello"}, "Ready"},
      {"the runtime dying mid-stream", R"(, "inferences": [["turn_start", "http", {"event": "assistant.message_delta", "data": {"messageId": "m", "deltaContent": "Hel"}}, "die"]])",
       {"text:Hel", "failed:Copilot event stream closed before terminal outcome: session event stream closed"},
       R"(NeedsReset("inference failed: Copilot event stream closed before terminal outcome: session event stream closed"))"},
      {"a session error without an upstream failure",
       R"(, "inferences": [["turn_start", "http", {"event": "session.error", "data": {"errorType": "quota", "message": "no quota", "statusCode": 402}}, "idle"]])",
       {"failed:Copilot session error (quota): no quota"}, R"(NeedsReset("inference failed: Copilot session error (quota): no quota"))"},
      {"the runtime compacting", R"(, "inferences": [["turn_start", "http", {"event": "session.compaction_start"}, "deltas", "idle"]])",
       {"text:Hel", "text:lo", "failed:the Copilot runtime compacted the imported history; Ostrawind owns compaction"}, nullptr},
      {"an undecodable final message", R"(, "inferences": [["turn_start", "http", {"event": "assistant.message", "data": {"messageId": 7}}, "idle"]])",
       {"failed:Copilot SDK error: assistant.message chunk could not be decoded: Data error in a 15-byte chunk"}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.scenario);
    f.open();
    EXPECT_THAT(f.infer().items, ::testing::ElementsAreArray(row.items));
    if (row.state) {
      EXPECT_EQ(f.session->state().debug(), row.state);
    }
  }
}

TEST(CopilotInference, TheRedispatchRefusalIsCountedAndItsBodyReachesTheCli) {
  Fixture f(R"(, "inferences": [["turn_start", "http", {"http": {"stop_on_error": false}}, "deltas", "idle"]])");
  f.open();
  Read read = f.infer();
  const auto& attempt = std::get<InferenceOutcome::Completed>(read.outcome->v).result.attempt;
  EXPECT_EQ(attempt.forwarded, 1u);
  EXPECT_EQ(attempt.refused, 1u);
  EXPECT_EQ(f.upstream.requests().size(), 1u);
  const std::string log = testing::read_text(f.stand_in.log);
  EXPECT_THAT(log, HasSubstr("\"status\": 400, \"body\": " + json::serialize(json::value(std::string(kRedispatchRefusalBody)))));
  EXPECT_EQ(kRedispatchRefusalBody.size(), 159u);
}

TEST(CopilotInference, AnUpstreamFailureLeavesTheSessionAwaitingARetryThatOnlyAResumptionMayStart) {
  Fixture f("", [](const Recorded&) { return answer(404, "Not Found", R"({"error":{"code":"model_not_found","message":"no such model"}})"); });
  f.open();
  Read read = f.infer();
  ASSERT_TRUE(read.outcome && read.outcome->failed());
  const CopilotError& error = read.outcome->failed()->error;
  ASSERT_TRUE(error.is_upstream()) << error.display();
  const auto& rejected = std::get<UpstreamFailure::Rejected>(std::get<CopilotError::Upstream>(error.kind).failure.v);
  EXPECT_EQ(rejected.status, 404);
  EXPECT_EQ(rejected.error_code, "model_not_found");
  EXPECT_EQ(f.session->state().debug(), "AwaitingRetry");
  auto refused = f.infer_start("again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Copilot SDK error: session is AwaitingRetry and cannot run this step");
  auto resumed = f.resume_start();
  ASSERT_TRUE(resumed.has_value());
  (void)f.runtime.block_on(read_all(std::move(*resumed)));
  // The resumption after an inference is a release: an empty message list, one tool turn.
  EXPECT_EQ(count(received(f.stand_in.log, true), R"(session.sendMessages {"messages":[],"maxToolTurns":1,"sessionId":")" + f.session->id() + "\"}"), 1u);
}

TEST(CopilotInference, AReleaseTheRuntimeAnswersWithIdleIsSentThreeTimesThenFails) {
  Fixture f(R"(, "inferences": [["turn_start", "http", "deltas", "idle"], ["idle"]])");
  f.open();
  (void)f.infer();
  auto resumed = f.resume_start();
  ASSERT_TRUE(resumed.has_value());
  Read read = f.runtime.block_on(read_all(std::move(*resumed)));
  EXPECT_THAT(read.items, ElementsAre("failed:Copilot SDK error: the runtime reported idle 3 times without running the released inference"));
  EXPECT_EQ(count(received(f.stand_in.log), "session.sendMessages"), 3u);
}

TEST(CopilotInference, AResumptionBeforeAnyInferenceSaysTheContinuationPrompt) {
  Fixture f;
  f.open();
  auto resumed = f.resume_start();
  ASSERT_TRUE(resumed.has_value());
  EXPECT_THAT(f.runtime.block_on(read_all(std::move(*resumed))).items, ElementsAre("text:Hel", "text:lo", "usage:12/3", "completed:Hello"));
  EXPECT_EQ(count(received(f.stand_in.log, true), R"(session.send {"prompt":")" + std::string(kContinuationPrompt) +
                                                      R"(","maxToolTurns":1,"agentAuthored":true,"sessionId":")" + f.session->id() + "\"}"),
            1u);
}

TEST(CopilotInference, UsageThatFailsTypedDecodingIsReadFromTheRawPayload) {
  base::log::Capture capture;
  Fixture f(R"(, "inferences": [["turn_start", "http", {"event": "assistant.usage", "data": {"inputTokens": 5, "outputTokens": 18446744073709551615}}, "deltas", "idle"]])");
  f.open();
  Read read = f.infer();
  ASSERT_EQ(read.usage.size(), 1u);
  EXPECT_EQ(read.usage[0].model, "");
  EXPECT_EQ(read.usage[0].input_tokens, 5u);
  EXPECT_EQ(read.usage[0].output_tokens, 18446744073709551615u);
  EXPECT_FALSE(read.usage[0].decoded.has_value());
  EXPECT_EQ(capture.lines_with_message("assistant.usage typed deserialization failed; falling back to raw JSON payload").size(), 1u);
}

TEST(CopilotInference, TheSettleWaitsForIdleIgnoringToolTurnLimitsAndFailsOnOtherErrors) {
  struct Row {
    const char* events;
    const char* item;
  } rows[] = {
      {R"([{"id": "s1", "type": "session.error", "data": {"errorType": "max_tool_turns", "message": "limit"}}, {"id": "s2", "type": "session.idle"}])",
       "completed:Hello"},
      {R"([{"id": "s1", "type": "session.error", "data": {"errorType": "crash", "message": "boom"}}])",
       "failed:Copilot session error (crash): boom"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.events);
    Fixture f(R"(, "inferences": [["turn_start", "http", "deltas", "idle"]])");
    f.open();
    ASSERT_TRUE(f.emit(R"([{"id": "busy", "type": "assistant.turn_start"}])"));
    ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return f.session->log_entries().size() == 1; })));
    auto stream = f.infer_start("hello");
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return f.sink_installed(); })));
    ASSERT_TRUE(f.emit(row.events));
    Read read = f.runtime.block_on(read_all(std::move(*stream)));
    EXPECT_EQ(read.items.back(), row.item);
  }
}

TEST(CopilotSessionSteps, AdmissionRefusalsLeaveTheSessionAsItWas) {
  Fixture f(R"(, "inferences": [["turn_start", "http", {"sleep": 0.3}, "deltas", "idle"]])");
  f.open();
  auto first = f.infer_start("one");
  ASSERT_TRUE(first.has_value());
  auto second = f.infer_start("two");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display(), "Copilot SDK error: session is already running a step");
  EXPECT_THAT(f.runtime.block_on(read_all(std::move(*first))).items, ElementsAre("text:Hel", "text:lo", "completed:Hello"));
  EXPECT_EQ(f.session->state().debug(), "Ready");
  auto shared = f.session->shared();
  ASSERT_TRUE(f.runtime.block_on(teardown_session(shared)).has_value());
  auto deleted = f.infer_start("three");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().display(), "Copilot SDK error: session deleted");
  EXPECT_FALSE(f.session->orchestrated());
}

TEST(CopilotSessionSteps, ADroppedStreamAbandonsTheStepOnceAndTheTeardownSendsNoSecondAbort) {
  Fixture f(R"(, "inferences": [["turn_start", "http", {"event": "assistant.message_delta", "data": {"messageId": "m", "deltaContent": "Hel"}}, {"sleep": 0.5}, "deltas", "idle"]])");
  f.open();
  {
    auto stream = f.infer_start("hello");
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(f.runtime.block_on(read_one(&*stream)), "text:Hel");
  }
  // The step still holds its lock while it gives the step up.
  auto meanwhile = f.infer_start("again");
  ASSERT_FALSE(meanwhile.has_value());
  EXPECT_EQ(meanwhile.error().display(), "Copilot SDK error: session is already running a step");
  ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return f.session->state().debug() != "Ready"; })));
  ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return f.session->shared()->step_lock->try_lock().has_value(); })));
  EXPECT_EQ(f.session->state().debug(), R"(NeedsReset("inference cancelled by the host"))");
  auto refused = f.infer_start("again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), R"(Copilot SDK error: session is NeedsReset("inference cancelled by the host") and cannot run this step)");
  auto watch = f.session->teardown_watch();
  ASSERT_TRUE(f.runtime.block_on(CopilotSession::teardown(std::move(*f.session))).has_value());
  f.session.reset();
  EXPECT_FALSE(watch.borrow()->abort.has_value());
  auto methods = received(f.stand_in.log);
  methods.erase(methods.begin(), std::find(methods.rbegin(), methods.rend(), "session.create").base());
  EXPECT_EQ(count(methods, "session.abort"), 1u);
  EXPECT_EQ(count(methods, "session.detach"), 1u);
  EXPECT_EQ(count(methods, "session.delete"), 1u);
}

TEST(CopilotSessionSteps, AnOwnedInferenceTearsItsSessionDownAfterItsStep) {
  Fixture f;
  CopilotSession& session = f.open();
  std::optional<std::pair<InferenceStream, TeardownWatch>> owned;
  (void)f.runtime.block_on(call_inside([&] {
    owned.emplace(CopilotSession::run_inference(std::move(session), {"hello", {}, false}));
    return Started(std::unexpected(CopilotError::sdk("unused")));
  }));
  auto& [stream, watch] = *owned;
  f.session.reset();
  EXPECT_THAT(f.runtime.block_on(read_all(std::move(stream))).items, ElementsAre("text:Hel", "text:lo", "usage:12/3", "completed:Hello"));
  auto report = f.runtime.block_on([](TeardownWatch w) -> rt::Task<TeardownReport> {
    auto waiting = await_teardown(std::move(w));
    co_return co_await std::move(waiting);
  }(watch));
  EXPECT_FALSE(report.ensure_clean().has_value());
  EXPECT_EQ(report.attempt.forwarded, 1u);
  auto methods = received(f.stand_in.log);
  ASSERT_GE(methods.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(methods.end() - 2, methods.end()), ElementsAre("session.detach", "session.delete"));
}

// The stand-in's log lines of one event kind, as JSON objects.
std::vector<json::object> logged(const std::filesystem::path& log, std::string_view event) {
  std::vector<json::object> out;
  std::istringstream lines(testing::read_text(log));
  for (std::string line; std::getline(lines, line);) {
    json::value entry = json::parse(line);
    if (entry.as_object().at("event").as_string() == event) out.push_back(entry.as_object());
  }
  return out;
}

TEST(CopilotToolCalls, AStepEndsOnceEveryRequestedCallIsParkedAndTheTeardownCancelsThem) {
  Fixture f(R"(, "inferences": [["turn_start", "http",)"
            R"( {"permission": {"kind": "shell", "fullCommandText": "rm -rf /"}},)"
            R"( {"permission": {"kind": "custom-tool", "toolName": "shell_exec"}},)"
            R"( {"permission": {"kind": "custom-tool", "toolName": "web_fetch"}},)"
            R"( {"tools": [{"id": "A", "name": "shell_exec", "arguments": {"command": "ls"}}, {"id": "B", "name": "read_file"}],)"
            R"(  "park": ["B", "A"]}]])");
  f.open_with_tools({"shell_exec", "read_file"});
  // The step ends on the parked calls, without waiting for the runtime to go idle.
  Read read = f.infer("list the files");
  ASSERT_FALSE(read.items.empty());
  EXPECT_EQ(read.items.back(), "tools:2");
  const auto& tools = std::get<InferenceOutcome::ToolRequests>(read.outcome->v);
  EXPECT_EQ(tools.requests[0].call_id, "A");
  EXPECT_EQ(json::serialize(tools.requests[0].arguments), R"({"command":"ls"})");
  // Parked B then A, listed in the model's order.
  std::vector<std::string> parked;
  for (const ParkedToolCall& call : f.session->shared()->tool_bridge->parked()) parked.push_back(call.call_id + ":" + call.tool_name);
  EXPECT_THAT(parked, ElementsAre("A:shell_exec", "B:read_file"));
  // Nothing new starts while calls wait on the host.
  auto refused = f.infer_start("again");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "Copilot SDK error: 2 tool calls are parked on the host; deliver their outcomes first");
  ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return logged(f.stand_in.log, "permission_result").size() == 3; })));
  std::vector<std::string> permissions;
  for (const json::object& entry : logged(f.stand_in.log, "permission_result"))
    permissions.push_back(json::serialize(entry.at("result")));
  EXPECT_THAT(permissions, ElementsAre(R"({"kind":"reject"})", R"({"kind":"approve-once"})", R"({"kind":"reject"})"));
  // The teardown answers both waiting calls with the cancellation.
  ASSERT_TRUE(f.runtime.block_on(CopilotSession::teardown(std::move(*f.session))).has_value());
  f.session.reset();
  ASSERT_TRUE(f.runtime.block_on(wait_until([&] { return logged(f.stand_in.log, "tool_result").size() == 2; })));
  for (const json::object& entry : logged(f.stand_in.log, "tool_result"))
    EXPECT_EQ(entry.at("error").as_string(), kHostCancelledToolCall) << json::serialize(entry);
}

rt::Task<std::expected<InferenceStream, CopilotError>> deliver_inside(CopilotSession* session, std::vector<ToolOutcome> outcomes) {
  auto delivering = session->deliver_settled(std::move(outcomes), std::nullopt);
  co_return co_await std::move(delivering);
}

TEST(CopilotToolCalls, ASettledDeliveryAnswersEachParkedCallThenReleasesTheNextInference) {
  const std::string tools = R"({"tools": [{"id": "A", "name": "shell_exec"}, {"id": "B", "name": "read_file"}], "park": ["B", "A"]})";
  struct Row {
    const char* name;
    std::string recorded;  // the stand-in's "recorded" member, when it records fewer outcomes
    std::vector<ToolOutcome> outcomes;
    std::string refusal;  // empty: delivered
    std::string state;
  };
  const Row rows[] = {
      {"both answered and recorded", "", {ToolOutcome::success("B", "file text"), ToolOutcome::failure("A", "exit 1")}, "", "Ready"},
      {"the runtime records one of two", R"(, "recorded": 1)", {ToolOutcome::success("A", "ls"), ToolOutcome::success("B", "x")},
       "Copilot SDK error: the runtime recorded 1 of 2 tool outcomes",
       R"(NeedsReset("tool outcomes were not settled: Copilot SDK error: the runtime recorded 1 of 2 tool outcomes"))"},
      {"one call answered twice", "", {ToolOutcome::success("A", "ls"), ToolOutcome::success("A", "again")},
       "Copilot SDK error: tool outcomes must answer each of the 2 parked calls exactly once (session is Ready)", "Ready"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string call = tools;
    call.insert(call.size() - 1, row.recorded);
    Fixture f(R"(, "inferences": [["turn_start", "http", )" + call + R"(], ["turn_start", "http", "deltas", "idle"]])");
    f.open_with_tools({"shell_exec", "read_file"});
    ASSERT_EQ(f.infer("list the files").items.back(), "tools:2");
    auto delivered = f.runtime.block_on(deliver_inside(&*f.session, row.outcomes));
    EXPECT_EQ(f.session->state().debug(), row.state);
    if (!row.refusal.empty()) {
      ASSERT_FALSE(delivered.has_value());
      EXPECT_EQ(delivered.error().display(), row.refusal);
      continue;
    }
    ASSERT_TRUE(delivered.has_value()) << delivered.error().display();
    EXPECT_EQ(f.runtime.block_on(read_all(std::move(*delivered))).items.back(), "completed:Hello");
    std::vector<std::string> answers;
    for (const json::object& entry : logged(f.stand_in.log, "tool_result")) answers.push_back(json::serialize(entry.at("result")));
    // A success reaches the CLI as its text, a failure in the expanded form.
    EXPECT_THAT(answers, ElementsAre(R"({"result":"file text"})", R"({"result":{"textResultForLlm":"exit 1","resultType":"failure"}})"));
    EXPECT_EQ(count(received(f.stand_in.log), "session.sendMessages"), 1u);
  }
}

// Pure rows: the final message adds only what the deltas did not stream.
TEST(CopilotStreamState, FinalMessagesAddOnlyTheMissingSuffix) {
  struct Row {
    std::vector<std::string> deltas;
    std::string content;
    std::optional<std::string> rest;
  } rows[] = {
      {{"Hel", "lo"}, "Hello", std::nullopt},
      {{}, "Hi", "Hi"},
      {{"Hel"}, "Bye", std::nullopt},
      {{"Hel"}, "Hello", "lo"},
  };
  for (const Row& row : rows) {
    StreamState state;
    for (const std::string& delta : row.deltas) state.record_text_delta("m", delta);
    AssistantMessage message;
    message.message_id = "m";
    message.content = row.content;
    EXPECT_EQ(state.reconcile_message(message), row.rest) << row.content;
  }
  StreamState reasoning;
  reasoning.record_reasoning_delta("r", "thin");
  EXPECT_EQ(reasoning.reconcile_reasoning("r", "think"), "k");
  EXPECT_EQ(reasoning.reconcile_reasoning("r", "think"), std::nullopt);
  EXPECT_EQ(reasoning.reconcile_reasoning("r", "other"), std::nullopt);
}

TEST(CopilotStreamState, ReasoningBookkeepingStopsAtItsBounds) {
  auto with_provider = [](std::string provider, json::value block) {
    json::object blocks{{"provider", provider}, {"blocks", json::array{block}}};
    return json::value{{"messageId", "m"}, {"content", ""}, {"reasoningBlocks", blocks}};
  };
  StreamState providers;
  std::vector<json::value> payloads;
  for (int i = 0; i < 17; ++i) payloads.push_back(with_provider("p" + std::to_string(i), json::value(i)));
  for (const json::value& payload : payloads) providers.reconcile_message(*decode_assistant_message(payload));
  EXPECT_EQ(providers.result.reasoning_records.size(), 16u);
  EXPECT_TRUE(providers.result.bounds_exceeded);
  json::value late = with_provider("p0", json::value("late"));
  providers.reconcile_message(*decode_assistant_message(late));
  EXPECT_EQ(providers.result.reasoning_records[0].blocks.size(), 1u);

  StreamState opaques;
  for (int i = 0; i < 257; ++i) {
    json::value payload{{"messageId", "m"}, {"content", ""}, {"reasoningOpaque", "o" + std::to_string(i)}};
    opaques.reconcile_message(*decode_assistant_message(payload));
  }
  EXPECT_EQ(opaques.result.reasoning_opaques.size(), 256u);
  EXPECT_TRUE(opaques.result.bounds_exceeded);

  StreamState repeated;
  json::value twice = with_provider("p", json::value{{"type", "thinking"}});
  repeated.reconcile_message(*decode_assistant_message(twice));
  repeated.reconcile_message(*decode_assistant_message(twice));
  EXPECT_EQ(repeated.result.reasoning_records[0].blocks.size(), 1u);  // equal values merge once
  EXPECT_FALSE(repeated.result.bounds_exceeded);
}

TEST(CopilotResolveOutcome, TheEndStateDecidesTheOutcome) {
  AttemptRecord forwarded;
  forwarded.forwarded = 1;
  AttemptRecord failing = forwarded;
  failing.failure = UpstreamFailure{UpstreamFailure::Transient{503, std::nullopt, "busy"}};
  ModelToolRequest request{"c1", "read", json::object()};
  struct Row {
    const char* name;
    std::function<void(StreamState&)> setup;
    AttemptRecord attempt;
    std::size_t parked;
    std::string expected;
  } rows[] = {
      {"idle", [](StreamState& s) { s.idle = true; }, forwarded, 0, "completed"},
      {"no idle", [](StreamState&) {}, forwarded, 0,
       "Copilot event stream closed before terminal outcome: event stream ended before terminal boundary"},
      {"upstream failure", [](StreamState& s) { s.idle = true; }, failing, 0, "Copilot upstream failure: Transient { status: Some(503), retry_after_seconds: None, detail: \"busy\" }"},
      {"session error with an upstream failure",
       [](StreamState& s) { s.event_error = CopilotError{CopilotError::SessionError{"x", "y", 500, std::nullopt}}; }, failing, 0,
       "Copilot upstream failure: Transient { status: Some(503), retry_after_seconds: None, detail: \"busy\" }"},
      {"compaction first", [](StreamState& s) { s.runtime_compacted = true; s.transport_error = CopilotError::stream_closed("x"); }, failing, 0,
       "the Copilot runtime compacted the imported history; Ostrawind owns compaction"},
      {"two tools, one parked", [&](StreamState& s) { s.tool_requests = {request, {"c2", "write", json::object()}}; s.idle = true; }, forwarded, 1,
       "Copilot SDK error: the runtime requested host execution for 1 of 2 model tool calls"},
      {"all parked", [&](StreamState& s) { s.tool_requests = {request}; }, forwarded, 1, "tools"},
  };
  for (const Row& row : rows) {
    StreamState state;
    row.setup(state);
    InferenceOutcome outcome = resolve_outcome(std::move(state), row.attempt, row.parked);
    std::string got = "tools";
    if (outcome.failed()) {
      got = outcome.failed()->error.display();
    } else if (std::holds_alternative<InferenceOutcome::Completed>(outcome.v)) {
      got = "completed";
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(CopilotSessionLog, CheckpointsResolveToTheFirstDurableEventAfterThem) {
  SessionLog log;
  EXPECT_TRUE(log.is_idle());
  log.entries.push_back({"a", "session.start", true});
  Checkpoint checkpoint{7, log.entries.size()};
  log.checkpoints.push_back(checkpoint);
  EXPECT_EQ(log.resolve(checkpoint), (ResolvedCheckpoint{7, std::nullopt}));
  log.entries.push_back({"d", "assistant.message_delta", false});
  log.entries.push_back({"x", "assistant.message", true});
  EXPECT_EQ(log.resolve(checkpoint), (ResolvedCheckpoint{7, "x"}));  // the ephemeral delta is never chosen
  EXPECT_FALSE(log.is_idle());
  log.truncate("unknown");
  EXPECT_EQ(log.entries.size(), 3u);
  log.truncate("x");
  EXPECT_EQ(log.entries.size(), 2u);
  ASSERT_EQ(log.checkpoints.size(), 1u);  // its position (1) lies before x's index (2)
  EXPECT_EQ(log.resolve(checkpoint), (ResolvedCheckpoint{7, std::nullopt}));
  log.truncate("a");
  EXPECT_TRUE(log.checkpoints.empty());
  EXPECT_TRUE(log.is_idle());
}

}  // namespace
}  // namespace step_tests
}  // namespace ow::copilot
