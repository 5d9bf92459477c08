// POST /prompt with a client operation context: answered once and replayed from the recorded
// result, and the request digest and stored answers that replay rests on.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::hook;
using testing::PromptRouteFixture;

class Correlated : public PromptRouteFixture {
 protected:
  core::ClientOperationContextV1 context() {
    auto snapshot = harness_.run(app_->events.sync_authority->snapshot());
    if (!snapshot || !snapshot->operation_window) throw std::runtime_error("no operation window");
    return core::ClientOperationContextV1{snapshot->daemon_epoch, snapshot->operation_window->token,
                                          core::ClientOperationId::new_v7()};
  }
  static core::PromptRequest with(core::PromptRequest r, const core::ClientOperationContextV1& c) {
    r.operation_context = c;
    return r;
  }
};

TEST_F(Correlated, TheSameRequestIsAnsweredOnceAndReplayed) {
  const core::ClientOperationContextV1 op = context();
  const Answer first = post(with(text("once only"), op));
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_TRUE(slot_freed_within());
  const Answer again = post(with(text("once only"), op));
  EXPECT_EQ(again.status, 202);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(hooks_->count("pre_user_prompt"), 1);
  EXPECT_FALSE(slot_busy()) << "the replay started no turn";

  const core::PromptAccepted accepted = rl::from_json<core::PromptAccepted>(first.body);
  ASSERT_TRUE(accepted.operation_result);
  EXPECT_EQ(accepted.operation_result->status, core::KnownClientOperationStatus::completed);
  EXPECT_EQ(accepted.operation_result->operation, op.operation);
  ASSERT_TRUE(accepted.operation_result->committed_cursor);
  // The committed cursor is the revision of the prompt_accepted record.
  auto records = harness_.run(app_->events.sync_authority->replay(std::nullopt));
  ASSERT_TRUE(records);
  std::optional<core::RevisionString> revision;
  for (const auto& r : *records) {
    const auto* known = std::get_if<core::SyncRecordKindV1>(&r->record.v);
    if (!known) continue;
    if (const auto* p = std::get_if<core::SyncRecordKindV1::PromptAccepted>(&known->v)) {
      if (p->prompt_id == accepted.prompt_id) revision = r->revision;
    }
  }
  EXPECT_EQ(revision, accepted.operation_result->committed_cursor);

  const Answer other = post(with(text("another body"), op));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json().at("code").as_string(), "operation_payload_conflict");
}

TEST_F(Correlated, ADenialIsRecordedAndReplayedAsAnErrorBody) {
  hooks_->answer("pre_user_prompt", {hook("guard", {{"outcome", "reject"}, {"reason", "not today"}})});
  const core::ClientOperationContextV1 op = context();
  const Answer first = post(with(text("deny me"), op));
  ASSERT_EQ(first.status, 422);
  EXPECT_EQ(rl::from_json<core::PreUserPromptDenied>(first.body).reason, "not today");
  const Answer again = post(with(text("deny me"), op));
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body, R"({"code":"pre_user_prompt_denied","message":"not today"})");
  EXPECT_EQ(hooks_->count("pre_user_prompt"), 1);
}

TEST_F(Correlated, AnUnrecordedFailureIsAbandonedAndTheRetryRunsAfresh) {
  const core::ClientOperationContextV1 op = context();
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const Answer answer = post(with(text("@skill:broken"), op));
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.json().at("code").as_string(), "skill_render_error");
  }
  EXPECT_EQ(hooks_->count("pre_user_prompt"), 2) << "the retry ran again instead of waiting";
}

TEST(PromptDigest, TheRequestWithoutItsContextWrittenCompactly) {
  struct Row {
    core::PromptRequest request;
    std::string document;
  };
  core::PromptRequest with_all;
  with_all.content = "hi";
  with_all.images = {{"image/png", rl::Bytes{{1, 2, 3}}}};
  with_all.max_tool_turns = 0;
  with_all.operation_context = core::ClientOperationContextV1{};
  core::PromptRequest plain;
  plain.content = "hi \"there\"";
  const Row rows[] = {
      {plain, R"({"content":"hi \"there\""})"},
      {with_all, R"({"content":"hi","images":[{"media_type":"image/png","data":"AQID"}],"max_tool_turns":0})"},
  };
  for (const Row& row : rows) {
    auto digest = prompt_operation_digest(row.request);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, base::hex_encode(base::blake3(row.document))) << row.document;
    EXPECT_EQ(digest->size(), 64u);
  }
}

TEST(PromptReplay, EachStoredStatusHasItsAnswer) {
  core::ClientOperationResultV1 failed_denied;
  failed_denied.status = core::KnownClientOperationStatus::failed;
  failed_denied.error = core::ClientProtocolErrorBody{"pre_user_prompt_denied", "no", json::value(json::object{})};
  core::ClientOperationResultV1 failed_other = failed_denied;
  failed_other.error->code = "boom";
  core::ClientOperationResultV1 failed_bare;
  failed_bare.status = core::KnownClientOperationStatus::failed;
  core::ClientOperationResultV1 in_progress;
  in_progress.status = core::KnownClientOperationStatus::in_progress;
  core::ClientOperationResultV1 unknown;
  unknown.status = core::ClientOperationStatus::unknown("paused");
  core::ClientOperationResultV1 bad_outcome;
  bad_outcome.status = core::KnownClientOperationStatus::completed;
  bad_outcome.outcome = json::value(json::object{{"prompt_id", 3}});
  core::ClientOperationResultV1 no_outcome;
  no_outcome.status = core::KnownClientOperationStatus::completed;
  struct Row {
    core::ClientOperationResultV1 stored;
    int status;
    std::string body_prefix;
  };
  const Row rows[] = {
      {failed_denied, 422, R"({"code":"pre_user_prompt_denied","message":"no"})"},
      {failed_other, 500, R"({"code":"boom","message":"no"})"},
      {failed_bare, 500, R"({"code":"operation_failed","message":"correlated prompt operation failed"})"},
      {no_outcome, 500, R"({"code":"operation_failed","message":"correlated prompt operation failed"})"},
      {in_progress, 500, R"({"code":"internal_error","message":"correlated prompt remained in progress"})"},
      {unknown, 500, R"({"code":"internal_error","message":"unknown correlated prompt operation status"})"},
      {bad_outcome, 500, R"({"code":"internal_error","message":"stored prompt outcome is invalid: )"},
  };
  for (const Row& row : rows) {
    const httpd::Response response = replay_correlated_prompt(row.stored);
    EXPECT_EQ(response.status, row.status) << response.body;
    EXPECT_TRUE(response.body.starts_with(row.body_prefix)) << response.body;
  }
}

}  // namespace
}  // namespace ow::daemon::routes
