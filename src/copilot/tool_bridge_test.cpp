#include "copilot/tool_bridge.hpp"

#include "copilot/session.hpp"
#include "rt/runtime.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ow::copilot {
namespace {
namespace tool_bridge_tests {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using CallResult = std::expected<json::value, std::string>;

ParkedToolCall invocation(std::string id, std::string tool = "shell_exec") {
  return {std::move(id), std::move(tool), json::object{{"command", "ls"}}};
}

struct ModelRequest {
  std::string call_id;
};

std::vector<std::string> ids(const std::vector<ParkedToolCall>& calls) {
  std::vector<std::string> out;
  for (const ParkedToolCall& call : calls) out.push_back(call.call_id);
  return out;
}

// Parks each id in turn on a task of its own, as the client's handler does for each CLI request.
std::vector<rt::JoinHandle<CallResult>> park(rt::TestRuntime& runtime, ToolBridge& bridge, const std::vector<std::string>& arrival) {
  std::vector<rt::JoinHandle<CallResult>> calls;
  for (const std::string& id : arrival) calls.push_back(runtime.spawn(bridge.call(invocation(id))));
  return calls;
}

std::string sdk_text(const CopilotError& error) {
  const auto* sdk = std::get_if<CopilotError::Sdk>(&error.kind);
  return sdk ? sdk->text : "not an Sdk error: " + error.debug();
}

CallResult join(rt::TestRuntime& runtime, rt::JoinHandle<CallResult>& handle) {
  auto joined = runtime.block_on(handle.join());
  EXPECT_TRUE(joined.has_value());
  return joined ? std::move(*joined) : CallResult(std::unexpected(std::string("task did not complete")));
}

TEST(CopilotToolBridge, ParkedCallsFollowTheModelsOrderWithUnknownIdsLastInArrivalOrder) {
  struct Row {
    const char* name;
    std::vector<std::string> arrival;
    std::vector<std::string> model_order;
    std::vector<std::string> listed;
  };
  const Row rows[] = {
      {"parked B then A, model listed A, B", {"B", "A"}, {"A", "B"}, {"A", "B"}},
      {"ids the model did not list follow", {"X", "B", "Y", "A"}, {"A", "B"}, {"A", "B", "X", "Y"}},
      {"no model order keeps arrival order", {"B", "A"}, {}, {"B", "A"}},
      {"an ordered id not parked is passed over", {"B"}, {"A", "B"}, {"B"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rt::TestRuntime runtime;
    ToolBridge bridge;
    auto calls = park(runtime, bridge, row.arrival);
    std::vector<ModelRequest> requests;
    for (const std::string& id : row.model_order) requests.push_back({id});
    bridge.order_like(requests);
    EXPECT_THAT(ids(bridge.parked()), ElementsAreArray(row.listed));
    EXPECT_EQ(bridge.parked_count(), row.arrival.size());
    bridge.cancel_all();
  }
}

TEST(CopilotToolBridge, AParkedCallCarriesTheToolAndArgumentsAndRaisesTheNotifier) {
  rt::TestRuntime runtime;
  ToolBridge bridge;
  auto call = runtime.spawn(bridge.call({"c1", "read_file", json::object{{"path", "a.txt"}}}));
  // The permit left by the park lets a waiter that comes afterwards through at once.
  runtime.block_on(bridge.parked_notifier().wait());
  EXPECT_THAT(bridge.parked(), ElementsAre(ParkedToolCall{"c1", "read_file", json::object{{"path", "a.txt"}}}));
  bridge.cancel_all();
  (void)join(runtime, call);
}

TEST(CopilotToolBridge, OutcomesReachTheWaitingCallsInTheCliForm) {
  rt::TestRuntime runtime;
  ToolBridge bridge;
  auto calls = park(runtime, bridge, {"A", "B"});
  auto answered = bridge.deliver({ToolOutcome::failure("B", "exit status 2"), ToolOutcome::success("A", "a.txt\nb.txt"),
                                  ToolOutcome::success("gone", "no call waits for this")});
  EXPECT_THAT(answered, ElementsAre("B", "A"));
  EXPECT_EQ(join(runtime, calls[0]), CallResult(json::value("a.txt\nb.txt")));
  EXPECT_EQ(json::serialize(*join(runtime, calls[1])), R"({"textResultForLlm":"exit status 2","resultType":"failure"})");
  EXPECT_THAT(bridge.parked(), IsEmpty());
}

rt::Task<CallResult> park_on_worker(ToolBridge* bridge, std::string id) {
  auto calling = bridge->call(invocation(std::move(id)));
  co_return co_await std::move(calling);
}

TEST(CopilotToolBridge, CallsParkedFromSeveralWorkersEachGetTheirOwnAnswer) {
  rt::Runtime runtime{{.worker_threads = 2, .thread_name = "ow-test"}};
  ToolBridge bridge;
  constexpr int kCalls = 32;
  std::vector<rt::JoinHandle<CallResult>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(runtime.spawn(park_on_worker(&bridge, "call-" + std::to_string(i))));
  // One permit is kept however many calls parked since the last wake, so a waiter arms, checks
  // the count and only then waits, as the step's event loop does.
  while (true) {
    auto notified = bridge.parked_notifier().notified();
    if (bridge.parked_count() == static_cast<std::size_t>(kCalls)) break;
    runtime.block_on(notified.wait());
  }
  ASSERT_EQ(bridge.parked_count(), static_cast<std::size_t>(kCalls));
  std::vector<ToolOutcome> outcomes;
  for (int i = kCalls - 1; i >= 0; --i) outcomes.push_back(ToolOutcome::success("call-" + std::to_string(i), "out-" + std::to_string(i)));
  EXPECT_THAT(bridge.deliver(outcomes), ::testing::SizeIs(kCalls));
  for (int i = 0; i < kCalls; ++i) {
    auto joined = runtime.block_on(calls[static_cast<std::size_t>(i)].join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(*joined, CallResult(json::value("out-" + std::to_string(i))));
  }
}

TEST(CopilotToolBridge, CancelAllAnswersEveryParkedCallWithTheCancelText) {
  rt::TestRuntime runtime;
  ToolBridge bridge;
  auto calls = park(runtime, bridge, {"A", "B"});
  bridge.cancel_all();
  EXPECT_THAT(bridge.parked(), IsEmpty());
  for (auto& call : calls) EXPECT_EQ(join(runtime, call), CallResult(std::unexpected(std::string("the host cancelled this tool call"))));
}

TEST(CopilotToolBridge, ACallOutlivingItsBridgeIsCancelled) {
  rt::TestRuntime runtime;
  auto bridge = std::make_shared<ToolBridge>();
  auto call = runtime.spawn(bridge->call(invocation("A")));
  bridge.reset();
  EXPECT_EQ(join(runtime, call), CallResult(std::unexpected(std::string(kHostCancelledToolCall))));
}

TEST(CopilotToolBridge, TakeReplyRemovesTheFirstEntryOfTheIdAndKeepsTheRestInOrder) {
  rt::TestRuntime runtime;
  ToolBridge bridge;
  auto calls = park(runtime, bridge, {"A", "B", "A", "C"});
  EXPECT_FALSE(bridge.take_reply("Z").has_value());
  auto reply = bridge.take_reply("A");
  ASSERT_TRUE(reply.has_value());
  (void)reply->send(json::value("first"));
  EXPECT_THAT(ids(bridge.parked()), ElementsAre("B", "A", "C"));
  EXPECT_EQ(join(runtime, calls[0]), CallResult(json::value("first")));
  bridge.cancel_all();
}

TEST(CopilotToolBridge, OutcomesMustAnswerEachParkedCallExactlyOnceOnAReadySession) {
  const std::vector<ParkedToolCall> two = {invocation("A"), invocation("B")};
  const CopilotSessionState ready{CopilotSessionState::Ready{}};
  struct Row {
    const char* name;
    CopilotSessionState state;
    std::vector<ParkedToolCall> parked;
    std::vector<ToolOutcome> outcomes;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {"each answered once, in any order", ready, two, {ToolOutcome::success("B", "b"), ToolOutcome::failure("A", "a")}, std::nullopt},
      {"A twice for A and B",
       ready,
       two,
       {ToolOutcome::success("A", "1"), ToolOutcome::success("A", "2")},
       "tool outcomes must answer each of the 2 parked calls exactly once (session is Ready)"},
      {"A answered twice and B once",
       ready,
       two,
       {ToolOutcome::success("A", "1"), ToolOutcome::success("B", "b"), ToolOutcome::success("A", "2")},
       "tool outcomes must answer each of the 2 parked calls exactly once (session is Ready)"},
      {"one missing",
       ready,
       two,
       {ToolOutcome::success("A", "a")},
       "tool outcomes must answer each of the 2 parked calls exactly once (session is Ready)"},
      {"an extra id",
       ready,
       two,
       {ToolOutcome::success("A", "a"), ToolOutcome::success("B", "b"), ToolOutcome::success("C", "c")},
       "tool outcomes must answer each of the 2 parked calls exactly once (session is Ready)"},
      {"nothing parked", ready, {}, {}, "tool outcomes must answer each of the 0 parked calls exactly once (session is Ready)"},
      {"a session that awaits a retry",
       {CopilotSessionState::AwaitingRetry{}},
       two,
       {ToolOutcome::success("A", "a"), ToolOutcome::success("B", "b")},
       "tool outcomes must answer each of the 2 parked calls exactly once (session is AwaitingRetry)"},
      {"a session that needs a reset",
       {CopilotSessionState::NeedsReset{"inference failed: boom"}},
       two,
       {ToolOutcome::success("A", "a"), ToolOutcome::success("B", "b")},
       R"(tool outcomes must answer each of the 2 parked calls exactly once (session is NeedsReset("inference failed: boom")))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_tool_answers(row.state, row.parked, row.outcomes);
    if (!row.refusal) {
      EXPECT_TRUE(checked.has_value()) << checked.error().display();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(sdk_text(checked.error()), *row.refusal);
    }
  }
}

TEST(CopilotToolBridge, ASettledDeliveryCountsTheOutcomesTheRuntimeRecorded) {
  EXPECT_TRUE(check_recorded_outcomes(2, 2).has_value());
  auto short_by_one = check_recorded_outcomes(1, 2);
  ASSERT_FALSE(short_by_one.has_value());
  EXPECT_EQ(sdk_text(short_by_one.error()), "the runtime recorded 1 of 2 tool outcomes");
  EXPECT_EQ(unsettled_outcomes_reason(short_by_one.error()),
            "tool outcomes were not settled: Copilot SDK error: the runtime recorded 1 of 2 tool outcomes");
}

TEST(CopilotPermissionGate, OnlyCustomToolRequestsForDeclaredNamesAreApproved) {
  struct Row {
    const char* name;
    const char* request;
    PermissionAnswer answer;
  };
  const Row rows[] = {
      {"declared custom tool", R"({"kind":"custom-tool","toolName":"shell_exec","args":{"command":"ls"}})", PermissionAnswer::approve_once},
      {"undeclared custom tool", R"({"kind":"custom-tool","toolName":"rm_everything"})", PermissionAnswer::reject},
      {"shell command", R"({"kind":"shell","fullCommandText":"ls","toolName":"shell_exec"})", PermissionAnswer::reject},
      {"file write", R"({"kind":"write","fileName":"a.txt"})", PermissionAnswer::reject},
      {"missing tool name", R"({"kind":"custom-tool"})", PermissionAnswer::reject},
      {"tool name not a text", R"({"kind":"custom-tool","toolName":7})", PermissionAnswer::reject},
      {"kind in another case", R"({"kind":"Custom-Tool","toolName":"shell_exec"})", PermissionAnswer::reject},
      {"not an object", R"(["custom-tool","shell_exec"])", PermissionAnswer::reject},
  };
  PermissionGate gate;
  gate.allow("shell_exec");
  std::uint64_t approvals = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gate.handle("s1", "r1", json::parse(row.request)), row.answer);
    if (row.answer == PermissionAnswer::approve_once) ++approvals;
  }
  EXPECT_EQ(gate.approvals(), approvals);
  EXPECT_EQ(gate.rejections(), std::size(rows) - approvals);
}

}  // namespace tool_bridge_tests
}  // namespace
}  // namespace ow::copilot
