// DELETE /turn/input/newest served in process over a real socket with curl, and the queue road
// of POST /prompt it takes input back from. The slot is held by the test (as a running turn
// holds it), so that prompts queue and nothing drains them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/routes/turn_input.hpp"
#include "daemon/state/turn_slot_arbitration.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes::turn_input_test {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::hook;
using testing::PromptRouteFixture;
using E = core::DaemonEvent;

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class TurnInput : public PromptRouteFixture {
 protected:
  void SetUp() override {
    if (shell("curl --version >/dev/null 2>&1 && echo yes") != "yes\n") {
      OW_SKIP_WITHOUT_PEER(false, "curl");
    }
    app_->session.turn_slot.set(true);
  }
  void TearDown() override { app_->session.turn_slot.set(false); }

  // DELETE /turn/input/newest; no body (and no Content-Type) when `content_type` is empty.
  Answer dequeue(const std::string& body = "", const std::string& content_type = "") {
    const std::filesystem::path file = harness_.dir() / "dequeue-body";
    std::string command = "curl -s --http1.1 -X DELETE -H 'Authorization: Bearer " + harness_.token() + "' ";
    if (!content_type.empty()) {
      session_history::testing::spit(file, body);
      command += "-H 'Content-Type: " + content_type + "' --data-binary @'" + file.string() + "' ";
    }
    command += "-w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(harness_.port()) + "/turn/input/newest";
    const std::string out = shell(command);
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return Answer{std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
  core::PendingTurnInputItem queue(const std::string& content) {
    const Answer answer = post(text(content));
    EXPECT_EQ(answer.status, 202) << answer.body;
    return rl::from_json<core::PromptAccepted>(answer.body).queued_item.value();
  }
  core::PendingTurnInputSnapshot queue_state() const {
    return app_->session.pending_turn_input.with([](const auto& q) { return q.snapshot(); });
  }
  std::string correlated(const json::object& context, std::optional<std::uint64_t> expected = std::nullopt) {
    json::object body{{"content", ""}, {"operation_context", context}};
    if (expected) body["expected_queue_revision"] = *expected;
    return json::serialize(body);
  }
  json::object new_context() {
    auto snapshot = harness_.run(app_->events.sync_authority->snapshot());
    EXPECT_TRUE(snapshot && snapshot->operation_window);
    json::object context;
    context["daemon_epoch"] = snapshot->daemon_epoch.as_str();
    context["window"] = json::parse(rl::to_json(snapshot->operation_window->token));
    context["operation"] = core::ClientOperationId::new_v7().to_string();
    return context;
  }
  // The sync records committed after `cursor`, by type.
  std::vector<std::string> record_types_after(const std::string& cursor) {
    auto records = harness_.run(app_->events.sync_authority->replay(cursor));
    std::vector<std::string> out;
    if (!records) return out;
    for (const auto& r : *records) {
      const json::value v = json::parse(rl::to_json(*r));
      out.emplace_back(v.at("record").at("type").as_string());
    }
    return out;
  }
};

constexpr std::string_view kNoInput = R"({"code":"no_pending_turn_input","message":"no pending turn input is queued"})";

TEST_F(TurnInput, DequeueAnswers) {
  // Empty queue.
  Answer a = dequeue();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, kNoInput);

  // A stale revision: the conflict body, the queue as it was.
  const core::PendingTurnInputItem only_one = queue("only one");
  const std::uint64_t revision = queue_state().queue_revision;
  a = dequeue(R"({"content":"ignored","expected_queue_revision":)" + std::to_string(revision + 5) + "}", "application/json");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, rl::to_json(core::QueueRevisionConflictResponse::make(revision + 5, revision)));
  EXPECT_EQ(a.body, R"({"code":"queue_revision_conflict","message":"queued input changed: expected revision )" +
                        std::to_string(revision + 5) + ", current revision " + std::to_string(revision) +
                        R"(","expected_revision":)" + std::to_string(revision + 5) + R"(,"current_revision":)" +
                        std::to_string(revision) + "}");
  EXPECT_EQ(queue_state().items.size(), 1u);

  // Rejected before the route runs.
  a = dequeue("{}", "application/json");
  EXPECT_EQ(a.status, 422) << a.body;
  a = dequeue("content", "text/plain");
  EXPECT_EQ(a.status, 415) << a.body;
  EXPECT_EQ(queue_state().items.size(), 1u);

  // No Content-Type: no body and no check.
  (void)events();
  const std::string cursor = harness_.cursor();
  a = dequeue();
  ASSERT_EQ(a.status, 200) << a.body;
  core::PendingTurnInputSnapshot taken = rl::from_json<core::PendingTurnInputSnapshot>(a.body);
  EXPECT_TRUE(taken.items.empty());
  EXPECT_EQ(taken.dequeued_item, only_one);
  EXPECT_EQ(taken.queue_revision, revision + 1);
  EXPECT_EQ(record_types_after(cursor), (std::vector<std::string>{"queue_item_removed", "queue_changed"}));
  const auto dequeued = only<E::PendingTurnInputDequeued>(events());
  ASSERT_EQ(dequeued.size(), 1u);
  EXPECT_EQ(dequeued[0].item_id, only_one.id);
  EXPECT_EQ(dequeued[0].queue_revision, revision + 1);

  // Input a turn's drain has copied is the turn's: not handed out as taken back.
  const core::PendingTurnInputItem draining = queue("being drained");
  app_->session.pending_turn_input.with([&](auto&) { app_->session.arbitration->draining.push_back(draining.id); });
  a = dequeue();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, kNoInput);
  app_->session.pending_turn_input.with([&](pending_turn_input::PendingTurnInputQueue& q) {
    app_->session.arbitration->draining.clear();
    (void)q.commit_drain({draining.id});
  });

  // Two items and the current revision: the second goes.
  const core::PendingTurnInputItem first = queue("first");
  const core::PendingTurnInputItem second = queue("second");
  const std::uint64_t current = queue_state().queue_revision;
  a = dequeue(R"({"content":"","expected_queue_revision":)" + std::to_string(current) + "}", "application/json");
  ASSERT_EQ(a.status, 200) << a.body;
  taken = rl::from_json<core::PendingTurnInputSnapshot>(a.body);
  EXPECT_EQ(taken.items, std::vector<core::PendingTurnInputItem>{first});
  EXPECT_EQ(taken.dequeued_item, second);
  EXPECT_EQ(taken.queue_revision, current + 1);
  EXPECT_EQ(queue_state().items, std::vector<core::PendingTurnInputItem>{first});

  // While the running turn absorbs the older item, the newer one is still the client's to take
  // back; once only the absorbed one is left, nothing is.
  const core::PendingTurnInputItem newer = queue("newer");
  app_->session.pending_turn_input.with([&](auto&) { app_->session.arbitration->draining.push_back(first.id); });
  a = dequeue();
  ASSERT_EQ(a.status, 200) << a.body;
  taken = rl::from_json<core::PendingTurnInputSnapshot>(a.body);
  EXPECT_EQ(taken.dequeued_item, newer);
  EXPECT_EQ(taken.items, std::vector<core::PendingTurnInputItem>{first});
  a = dequeue();
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, kNoInput);
  EXPECT_EQ(queue_state().items, std::vector<core::PendingTurnInputItem>{first});
  app_->session.pending_turn_input.with([&](auto&) { app_->session.arbitration->draining.clear(); });
}

TEST_F(TurnInput, CorrelatedDequeues) {
  (void)queue("stays");
  const core::PendingTurnInputItem newest = queue("taken once");
  const json::object once = new_context();
  const Answer first = dequeue(correlated(once), "application/json");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(rl::from_json<core::PendingTurnInputSnapshot>(first.body).dequeued_item, newest);
  const Answer again = dequeue(correlated(once), "application/json");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(queue_state().items.size(), 1u) << "the retry removed nothing";

  // The same operation with another body.
  const Answer conflict = dequeue(correlated(once, 7), "application/json");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"code":"operation_payload_conflict","message":"operation payload conflict"})");

  // A recorded failure is the answer to every retry, even once input is queued again.
  app_->session.pending_turn_input.with([](pending_turn_input::PendingTurnInputQueue& q) {
    std::vector<core::PendingTurnInputId> ids;
    for (const auto& e : q.items()) ids.push_back(e.id);
    (void)q.commit_drain(ids);
  });
  const json::object empty = new_context();
  EXPECT_EQ(dequeue(correlated(empty), "application/json").body, kNoInput);
  (void)queue("queued in between");
  for (int i = 0; i < 2; ++i) {
    const Answer retry = dequeue(correlated(empty), "application/json");
    EXPECT_EQ(retry.status, 409);
    EXPECT_EQ(retry.body, kNoInput);
  }
  EXPECT_EQ(queue_state().items.size(), 1u);
}

TEST_F(TurnInput, QueuedPromptsKeepTheAllowedHooksContextsTrimmed) {
  hooks_->answer("pre_user_prompt", {hook("blank", {{"outcome", "accept"}, {"additional_context", " \n "}}),
                                     hook("kept", {{"outcome", "accept"}, {"additional_context", "  use tabs \n"}}),
                                     hook("none", {{"outcome", "accept"}}), testing::failed_hook("failed")});
  (void)queue("with contexts");
  const auto contexts = app_->session.pending_turn_input.with(
      [](const pending_turn_input::PendingTurnInputQueue& q) { return q.items().back().queued_contexts; });
  EXPECT_EQ(contexts, (std::vector<pending_turn_input::QueuedPromptContext>{{"kept", "use tabs"}}));
}

TEST(TurnInputError, EveryVariantsAnswer) {
  using T = TurnInputError;
  struct Row {
    T error;
    int status;
    std::string body;
  };
  const core::PromptId prompt = core::PromptId::new_v7();
  const std::vector<Row> rows = {
      {T{T::StaleTarget{3, prompt, "c9"}}, 409,
       R"({"code":"stale_target","message":"cancel target is stale (requested_generation=Some(3), requested_prompt_id=Some()" +
           prompt.to_string() + R"()); committed cursor c9"})"},
      {T{T::StaleTarget{std::nullopt, std::nullopt, "c1"}}, 409,
       R"({"code":"stale_target","message":"cancel target is stale (requested_generation=None, requested_prompt_id=None); committed cursor c1"})"},
      {T{T::NoTurnInFlight{}}, 409, R"({"code":"no_turn_in_flight","message":"no turn is in flight"})"},
      {T{T::NoPendingTurnInput{}}, 409, std::string(kNoInput)},
      {T{T::NoBackgroundableTool{}}, 409,
       R"({"code":"no_backgroundable_tool","message":"no backgroundable tool is currently executing"})"},
      {T{T::StateUnavailable{"pending_turn_input"}}, 500,
       R"({"code":"state_unavailable","message":"pending_turn_input lock poisoned"})"},
      {T{T::SyncCommitFailed{"sync authority stopped"}}, 500,
       R"({"code":"sync_commit_failed","message":"sync authority stopped"})"},
      {T{T::ClientProtocol{core::ClientProtocolError::Kind::OperationExpired}}, 410,
       R"({"code":"operation_expired","message":"operation window expired"})"},
      {T{T::ReplayedFailure{500, "dequeue_failed", "dequeue failed"}}, 500,
       R"({"code":"dequeue_failed","message":"dequeue failed"})"},
      {T{T::QueueRevisionConflict{4, 6}}, 409,
       R"({"code":"queue_revision_conflict","message":"queued input changed: expected revision 4, current revision 6","expected_revision":4,"current_revision":6})"},
  };
  for (const Row& row : rows) {
    const httpd::Response response = row.error.response();
    EXPECT_EQ(row.error.status(), row.status) << row.body;
    EXPECT_EQ(response.status, row.status) << row.body;
    EXPECT_EQ(response.body, row.body);
  }
}

// Each stored result against the replay rules, in their order.
TEST(DequeueReplay, EachStoredResultHasItsAnswer) {
  using core::KnownClientOperationStatus;
  auto stored = [](KnownClientOperationStatus status, std::optional<core::ClientProtocolErrorBody> error,
                   std::optional<json::value> outcome) {
    core::ClientOperationResultV1 r;
    r.status = status;
    r.error = std::move(error);
    r.outcome = std::move(outcome);
    return r;
  };
  const json::value conflict_detail = json::parse(R"({"expected_revision":2,"current_revision":5})");
  const json::value negative_detail = json::parse(R"({"expected_revision":-2,"current_revision":5})");
  struct Row {
    std::string name;
    core::ClientOperationResultV1 result;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"failed without an error", stored(KnownClientOperationStatus::failed, std::nullopt, std::nullopt), 500,
       R"({"code":"internal","message":"dequeue operation failure missing error body"})"},
      {"a conflict with both revisions",
       stored(KnownClientOperationStatus::failed,
              core::ClientProtocolErrorBody{"queue_revision_conflict", "queued input changed", conflict_detail}, std::nullopt),
       409,
       R"({"code":"queue_revision_conflict","message":"queued input changed: expected revision 2, current revision 5","expected_revision":2,"current_revision":5})"},
      {"a conflict whose revision is not unsigned",
       stored(KnownClientOperationStatus::failed,
              core::ClientProtocolErrorBody{"queue_revision_conflict", "queued input changed", negative_detail}, std::nullopt),
       500, R"({"code":"queue_revision_conflict","message":"queued input changed"})"},
      {"no input",
       stored(KnownClientOperationStatus::failed,
              core::ClientProtocolErrorBody{"no_pending_turn_input", "no pending turn input is queued", std::nullopt},
              std::nullopt),
       409, std::string(kNoInput)},
      {"a failed publication",
       stored(KnownClientOperationStatus::failed, core::ClientProtocolErrorBody{"dequeue_failed", "dequeue failed", std::nullopt},
              std::nullopt),
       500, R"({"code":"dequeue_failed","message":"dequeue failed"})"},
      {"completed without a snapshot", stored(KnownClientOperationStatus::completed, std::nullopt, std::nullopt), 500,
       R"({"code":"internal","message":"dequeue operation result missing snapshot"})"},
      {"a snapshot", stored(KnownClientOperationStatus::completed, std::nullopt, json::parse(R"({"queue_revision":3,"items":[]})")),
       200, R"({"queue_revision":3,"items":[]})"},
      {"an outcome that is no snapshot",
       stored(KnownClientOperationStatus::completed, std::nullopt, json::parse(R"({"queue_revision":"three"})")), 500,
       R"({"code":"sync_commit_failed","message":"dequeue result deserialization failed: *)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const httpd::Response response = replay_dequeue_result(row.result);
    EXPECT_EQ(response.status, row.status);
    if (row.body.ends_with('*')) {
      EXPECT_TRUE(response.body.starts_with(row.body.substr(0, row.body.size() - 1))) << response.body;
    } else {
      EXPECT_EQ(response.body, row.body);
    }
  }
}

TEST(DequeueDigest, TheDocumentWithNullsForWhatIsAbsent) {
  core::PendingTurnInputRequest bare;
  bare.content = "ignored";
  EXPECT_EQ(dequeue_operation_digest(bare).value(),
            base::hex_encode(base::blake3(R"({"operation":null,"expected_queue_revision":null,"command":"dequeue_newest"})")));
  core::PendingTurnInputRequest full = bare;
  full.expected_queue_revision = 12;
  full.operation_context.emplace();
  full.operation_context->operation = core::ClientOperationId::new_v7();
  EXPECT_EQ(dequeue_operation_digest(full).value(),
            base::hex_encode(base::blake3(R"({"operation":")" + full.operation_context->operation.to_string() +
                                          R"(","expected_queue_revision":12,"command":"dequeue_newest"})")));
  full.content = "another";
  EXPECT_EQ(dequeue_operation_digest(full).value(),
            dequeue_operation_digest(core::PendingTurnInputRequest{"x", full.expected_queue_revision, full.operation_context})
                .value())
      << "content is not digested";
}

TEST(DequeueDescription, AnOptionalBodyAndTheAnswersInTheDocument) {
  const json::value document = full_openapi_spec();
  const json::object& operation = document.at("paths").at("/turn/input/newest").at("delete").as_object();
  EXPECT_EQ(operation.at("operationId").as_string(), "dequeue_newest_turn_input");
  EXPECT_FALSE(operation.at("requestBody").at("required").as_bool());
  EXPECT_EQ(operation.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/PendingTurnInputRequest");
  const json::object& responses = operation.at("responses").as_object();
  std::vector<std::string> statuses;
  for (const auto& [status, _] : responses) statuses.emplace_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "401", "409", "500"}));
  EXPECT_EQ(responses.at("200").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/PendingTurnInputSnapshot");
  // The second 409 of the description is the one kept.
  EXPECT_EQ(responses.at("409").at("description").as_string(), "Stale queue revision.");
  EXPECT_EQ(responses.at("409").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/QueueRevisionConflictResponse");
  EXPECT_EQ(responses.at("500").at("description").as_string(), "Internal state unavailable.");
}

}  // namespace
}  // namespace ow::daemon::routes::turn_input_test
