// POST /prompt served in process: the real state, authority, dispatch actor and turns of the
// scripted provider, a v1 session on disk, a hook dispatcher the tests script.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/agent_loop/main_turn/main_turn.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
#include "daemon/routes/testing/prompt_route_testing.hpp"
#include "daemon/routes/turn_slot.hpp"
#include "daemon/routes/turn_slot_arbiter.hpp"
#include "daemon/routes/turn_task.hpp"
#include "daemon/session_resume/notification_store.hpp"
#include "session_history/testing.hpp"

namespace ow::daemon::routes {
namespace {

namespace json = boost::json;
using testing::Answer;
using testing::failed_hook;
using testing::hook;
using testing::PromptRouteFixture;
using testing::SseDriver;
using history::testing::FaultyFileSystem;
using history::testing::FsOp;
using E = core::DaemonEvent;

#define SKIP_WITHOUT_PYTHON() OW_SKIP_WITHOUT_PEER(testing::have_python_jsonschema(), "python3-jsonschema")

core::PromptImagePart png(std::size_t size = 4) { return {"image/png", rl::Bytes{std::vector<std::uint8_t>(size, 0x89)}}; }

std::size_t line_with(const std::vector<std::string>& lines, std::string_view needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return i;
  return std::string::npos;
}

class PromptRoute : public PromptRouteFixture {};

TEST_F(PromptRoute, AnAcceptedPromptAnswers202AndItsTurnRunsToTheEnd) {
  const Answer answer = post(text("hello there"));
  ASSERT_EQ(answer.status, 202) << answer.body;
  const core::PromptAccepted accepted = rl::from_json<core::PromptAccepted>(answer.body);
  EXPECT_EQ(core::PromptId::parse(accepted.prompt_id.to_string())->to_string(), accepted.prompt_id.to_string());
  EXPECT_EQ(accepted.prompt_id.to_string()[14], '7') << "a time-ordered id";
  EXPECT_EQ(accepted.session_id, app_->session_id());
  EXPECT_FALSE(accepted.queued_item);
  EXPECT_FALSE(accepted.operation_result);
  EXPECT_EQ(json::parse(answer.body).as_object().contains("resolved_references"), false);
  ASSERT_TRUE(slot_freed_within());
  const auto lines = log_lines();
  const std::size_t user = line_with(lines, "hello there");
  ASSERT_NE(user, std::string::npos);
  EXPECT_NE(lines[user].find("\"type\":\"user\""), std::string::npos) << lines[user];
  EXPECT_NE(log_text().find("done"), std::string::npos) << "the scripted answer is in the log";
  EXPECT_NE(session_history::testing::slurp(session_dir() / "session.json").find("first_user_activity_at"),
            std::string::npos);
}

TEST_F(PromptRoute, RefusalsLeaveTheLogAndTheSlotAsTheyWere) {
  struct Row {
    std::string name;
    core::PromptRequest request;
    int status;
    std::string code;
    std::string message;   // a prefix
  };
  auto with_images = [](std::string content, std::vector<core::PromptImagePart> images) {
    core::PromptRequest r;
    r.content = std::move(content);
    r.images = std::move(images);
    return r;
  };
  const core::PromptImagePart big = png(5'000'001);
  const Row rows[] = {
      {"letter case of the type", with_images("x", {{"image/PNG", rl::Bytes{{1}}}}), 422, "unsupported_image_media_type",
       "unsupported pasted image media type 'image/PNG'"},
      {"first image too large, second of a bad type", with_images("x", {big, {"image/bmp", rl::Bytes{{1}}}}), 422,
       "image_too_large", "pasted image 1 is 5000001 bytes, exceeding the 5000000-byte limit"},
      {"21 images", with_images("x", std::vector<core::PromptImagePart>(21, png())), 422, "too_many_image_refs",
       "prompt contains 21 image references, exceeding the 20-image limit"},
      {"five full images", with_images("x", std::vector<core::PromptImagePart>(5, png(5'000'000))), 422,
       "image_ref_aggregate_limit", "total image reference size is 25000000 bytes, exceeding the 20000000-byte"},
      {"blank text", text(" \n\t "), 422, "empty_prompt_content", "prompt content is empty or all whitespace"},
      // Refused after the slot was reserved.
      {"a skill that fails to render", text("use @skill:broken now"), 422, "skill_render_error",
       "skill 'broken' failed to render: template render error at line 1: 'nope' is undefined"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = log_text();
    const Answer answer = post(row.request);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    const json::object body = answer.json();
    EXPECT_EQ(body.at("code").as_string(), row.code);
    EXPECT_TRUE(std::string(body.at("message").as_string()).starts_with(row.message)) << answer.body;
    EXPECT_FALSE(body.contains("retry_after_seconds"));
    EXPECT_EQ(log_text(), before);
    EXPECT_FALSE(slot_busy());
  }
  // The slot is really free: the next prompt starts at once.
  ASSERT_EQ(post(text("after the refusals")).status, 202);
  ASSERT_TRUE(slot_freed_within());

  // A facet that is not registered, then the latch (checked before everything else).
  app_->session.active_facet.set("nope");
  Answer facet = post(text("x"));
  EXPECT_EQ(facet.status, 422);
  EXPECT_EQ(facet.body, R"({"code":"invalid_active_facet","message":"active facet 'nope' is not registered"})");
  app_->session.active_facet.set("execute");
  const std::string before = log_text();
  app_->latch_durable_state_inconsistent();
  Answer latched = post(text(""));
  EXPECT_EQ(latched.status, 503);
  EXPECT_EQ(latched.body,
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent; restart the daemon"})");
  EXPECT_EQ(log_text(), before);
  EXPECT_FALSE(slot_busy());
}

TEST_F(PromptRoute, ImagesAtTheLimitsAndBlankTextWithAnImageAreAccepted) {
  core::PromptRequest at_limit;
  at_limit.content = "x";
  at_limit.images = {png(5'000'000)};
  core::PromptRequest blank_with_image;
  blank_with_image.content = "   ";
  blank_with_image.images = {png()};
  for (core::PromptRequest* r : {&at_limit, &blank_with_image}) {
    const Answer answer = post(*r);
    ASSERT_EQ(answer.status, 202) << answer.body;
    ASSERT_TRUE(slot_freed_within());
  }
  const std::string log = log_text();
  EXPECT_NE(log.find("pasted-image-1.png"), std::string::npos);
  EXPECT_NE(log.find("pasted-image-2.png"), std::string::npos);
}

TEST_F(PromptRoute, RecordsAreInTheLogBeforeTheirEventsArrive) {
  SKIP_WITHOUT_PYTHON();
  session_history::testing::spit(project() / "notes.md", "the notes\n");
  SseDriver driver(harness_.port(), harness_.token(), harness_.schemas());
  json::object open{{"op", "open"}, {"name", "s"}, {"path", "/events"}, {"schema", "event"},
                    {"watch_file", log_path().string()}};
  ASSERT_EQ(driver.call(open).at("status").to_number<int>(), 200);

  core::PromptRequest request;
  request.content = "see @notes.md and use @skill:fixture";
  request.images = {png(3), {"image/gif", rl::Bytes{{1, 2}}}};
  const std::string body = rl::to_json(request);
  json::object answer = driver.post("/prompt", body);
  ASSERT_EQ(answer.at("status").to_number<int>(), 202) << json::serialize(answer);
  ASSERT_TRUE(slot_freed_within());

  // One append, in this order, the user message last.
  const auto lines = log_lines();
  const std::size_t skill = line_with(lines, "skill-ref:fixture");
  const std::size_t file = line_with(lines, "the notes");
  const std::size_t first_image = line_with(lines, "pasted-image-1.png");
  const std::size_t second_image = line_with(lines, "pasted-image-2.gif");
  const std::size_t user = line_with(lines, "\"type\":\"user\"");
  ASSERT_NE(skill, std::string::npos);
  EXPECT_LT(skill, file);
  EXPECT_LT(file, first_image);
  EXPECT_LT(first_image, second_image);
  EXPECT_LT(second_image, user);

  // Each reminder and image event found its record in the log when it arrived.
  const json::object taken = driver.frames("s", 400, 5);
  std::set<std::string> reminders, images;
  for (const json::value& frame : taken.at("frames").as_array()) {
    if (frame.at("data").is_null()) continue;
    const json::object event = json::parse(frame.at("data").as_string()).at("event").as_object();
    const std::string type(event.at("type").as_string());
    const std::string file_then = frame.at("file").is_string() ? std::string(frame.at("file").as_string()) : "";
    if (type == "system_reminder") {
      reminders.insert(std::string(event.at("slug").as_string()));
      EXPECT_NE(file_then.find(std::string(event.at("slug").as_string())), std::string::npos) << json::serialize(event);
    } else if (type == "image_reference_resolved") {
      images.insert(std::string(event.at("path").as_string()));
      EXPECT_NE(file_then.find(std::string(event.at("path").as_string())), std::string::npos) << json::serialize(event);
    }
  }
  EXPECT_TRUE(reminders.contains("skill-ref:fixture"));
  EXPECT_EQ(std::count_if(reminders.begin(), reminders.end(), [](const std::string& s) { return s.starts_with("file-ref"); }), 1)
      << "the file's reminder";
  EXPECT_EQ(images, (std::set<std::string>{"pasted-image-1.png", "pasted-image-2.gif"}));
  EXPECT_TRUE(taken.at("invalid").as_array().empty()) << json::serialize(taken.at("invalid"));
}

TEST_F(PromptRoute, AFailedAppendAnswers500AndTheNextPromptStarts) {
  (void)events();
  const std::string before = log_text();
  Answer failed;
  {
    FaultyFileSystem seam({{FsOp::fsync, "/log.jsonl", 1, EIO}});
    base::ScopedFileSystem installed(seam);
    failed = post(text("use @skill:fixture"));
  }
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(failed.json().at("code").as_string(), "internal_error");
  EXPECT_TRUE(std::string(failed.json().at("message").as_string()).starts_with("failed to persist user message: "))
      << failed.body;
  EXPECT_EQ(log_text(), before);
  EXPECT_TRUE(only<E::SystemReminder>(events()).empty());
  EXPECT_FALSE(slot_busy());
  ASSERT_EQ(post(text("again")).status, 202);
  EXPECT_TRUE(slot_freed_within());
}

class RideAlong : public PromptRouteFixture {
 protected:
  // Two notifications in the sibling, loaded as a resume loads them.
  void queue_two() {
    std::vector<session_resume::QueuedNotification> two(2);
    for (std::size_t i = 0; i < 2; ++i) {
      two[i].notification.id = core::NotificationId::new_v7();
      two[i].notification.source = "job";
      two[i].notification.summary = "job " + std::to_string(i) + " finished";
    }
    ASSERT_TRUE(session_resume::persist_queue(session_dir(), two));
    app_->notification_queue().replace(session_resume::load_notification_queue_sibling(session_dir()));
    ASSERT_EQ(app_->notification_queue().snapshot().size(), 2u);
  }
  std::string sibling() const { return session_history::testing::slurp(session_resume::notifications_sibling_path(session_dir())); }
};

TEST_F(RideAlong, QueuedNotificationsRideAlongAsOneMessageBeforeThePrompt) {
  queue_two();
  (void)events();
  ASSERT_EQ(post(text("what happened")).status, 202);
  ASSERT_TRUE(slot_freed_within());
  const auto lines = log_lines();
  const std::size_t batch = line_with(lines, "\"type\":\"notification\"");
  ASSERT_NE(batch, std::string::npos);
  EXPECT_NE(lines[batch].find("job 0 finished"), std::string::npos);
  EXPECT_NE(lines[batch].find("job 1 finished"), std::string::npos);
  EXPECT_LT(batch, line_with(lines, "what happened"));
  EXPECT_EQ(sibling(), "[]");
  EXPECT_TRUE(app_->notification_queue().snapshot().empty());
  const auto drained = only<E::NotificationsDrained>(events());
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0].count, 2u);
  EXPECT_EQ(hooks_->count("notification"), 1);
}

TEST_F(RideAlong, SuppressKeepsThemQueued) {
  queue_two();
  // A hook that failed before the suppressing one does not let them ride along.
  hooks_->answer("notification", {failed_hook("flaky"), hook("quiet", {{"decision", "suppress"}})});
  const std::string before = sibling();
  ASSERT_EQ(post(text("not now")).status, 202);
  ASSERT_TRUE(slot_freed_within());
  EXPECT_EQ(line_with(log_lines(), "\"type\":\"notification\""), std::string::npos);
  EXPECT_EQ(sibling(), before);
  EXPECT_EQ(app_->notification_queue().snapshot().size(), 2u);
}

TEST_F(RideAlong, AnUnwritableSiblingPutsThemBack) {
  queue_two();
  base::log::Capture logs;
  Answer answer;
  {
    FaultyFileSystem seam({{FsOp::rename, "log.jsonl.notifications", 0, EIO}});
    base::ScopedFileSystem installed(seam);
    answer = post(text("try it"));
    // The turn writes through the seam too: it must end before the seam goes.
    ASSERT_TRUE(slot_freed_within());
  }
  ASSERT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(logs.lines_with_message("failed to persist notification queue after drain; re-inserting drained "
                                    "notifications so the next turn retries them")
                .size(),
            1u);
  EXPECT_EQ(app_->notification_queue().snapshot().size(), 2u);
  EXPECT_EQ(session_resume::load_notification_queue_sibling(session_dir()).size(), 2u);
}

TEST_F(PromptRoute, ThreeHooksOneContextReminderAndThreeEventsInOrder) {
  hooks_->answer("pre_user_prompt", {hook("first", {{"additional_context", "   "}}),
                                     hook("second", {{"additional_context", "  keep the tests green"}}),
                                     failed_hook("third")});
  base::log::Capture logs;
  (void)events();
  ASSERT_EQ(post(text("fix it")).status, 202);
  const auto all = events();
  ASSERT_TRUE(slot_freed_within());
  const auto fired = only<E::HookFired>(all);
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].hook_name, "first");
  EXPECT_EQ(fired[0].outcome, core::HookOutcome::allowed);
  EXPECT_FALSE(fired[0].additional_context);
  EXPECT_EQ(fired[1].outcome, core::HookOutcome::allowed);
  EXPECT_EQ(fired[1].additional_context, "  keep the tests green");
  EXPECT_EQ(fired[2].outcome, core::HookOutcome::error);
  EXPECT_FALSE(fired[2].additional_context);
  for (const auto& f : fired) EXPECT_EQ(f.event_type, "pre_user_prompt");
  EXPECT_EQ(logs.lines_with_message("pre_user_prompt hook returned Error; treating as Allowed (fail-open)").size(), 1u);

  std::vector<E::SystemReminder> reminders;
  for (const auto& r : only<E::SystemReminder>(all))
    if (r.slug.starts_with("pre-user-prompt:")) reminders.push_back(r);
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_EQ(reminders[0].slug, "pre-user-prompt:second");
  EXPECT_EQ(reminders[0].display_name, "Pre-user prompt context");
  EXPECT_EQ(reminders[0].body, "  keep the tests green");
  const auto lines = log_lines();
  EXPECT_LT(line_with(lines, "pre-user-prompt:second"), line_with(lines, "fix it"));

  // The hooks saw the prompt and the session.
  const json::value input = hooks_->inputs.get().at(0);
  EXPECT_EQ(input.as_object().at("prompt").as_string(), "fix it");
  const hooks::DispatchEnv env = hooks_->envs.get().at(0);
  EXPECT_EQ(env.session_id, app_->session_id().as_str());
  EXPECT_EQ(env.facet_name, "execute");
  EXPECT_EQ(env.model_name, "tiny");
  EXPECT_FALSE(env.non_interactive);
}

TEST_F(PromptRoute, ADenialPersistsQueuesAndPublishesNothing) {
  struct Row {
    std::string name;
    std::vector<hooks::HookResult> results;
    std::string reason;
    std::string blocked_by;
  };
  const Row rows[] = {
      {"with a reason", {hook("guard", {{"decision", "block"}, {"reason", "no secrets in prompts"}})}, "no secrets in prompts",
       "guard"},
      {"blank reason", {hook("guard", {{"decision", "block"}, {"reason", "  "}})}, "pre_user_prompt hook blocked prompt",
       "guard"},
      // A hook that failed beside a blocking one does not let the prompt through.
      {"beside a failed hook", {failed_hook("flaky"), hook("guard", {{"decision", "block"}, {"reason", "no"}})}, "no",
       "guard"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hooks_->answer("pre_user_prompt", row.results);
    (void)events();
    base::log::Capture logs;
    const std::string before = log_text();
    const Answer answer = post(text("show me ~/.ssh"));
    ASSERT_EQ(answer.status, 422) << answer.body;
    const core::PreUserPromptDenied denied = rl::from_json<core::PreUserPromptDenied>(answer.body);
    EXPECT_EQ(denied.reason, row.reason);
    EXPECT_EQ(denied.blocked_by_hook, row.blocked_by);
    EXPECT_EQ(log_text(), before);
    EXPECT_FALSE(slot_busy());
    const auto all = events();
    EXPECT_EQ(all.size(), only<E::HookFired>(all).size()) << "only the hook_fired events";
    const auto rejected = logs.lines_with_message("prompt rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].find("\"blocked_by_hook\":\"" + row.blocked_by + "\""), std::string::npos) << rejected[0];
    EXPECT_NE(rejected[0].find(denied.prompt_id.to_string()), std::string::npos);
  }
}

// ---- correlated requests ----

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
  hooks_->answer("pre_user_prompt", {hook("guard", {{"decision", "block"}, {"reason", "not today"}})});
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

// ---- the slot and the turn task ----

TEST_F(PromptRoute, TwoHundredInstantPromptsNeverLeaveTheSlotBusy) {
  for (int i = 0; i < 200; ++i) {
    const Answer answer = post(text("prompt " + std::to_string(i)));
    ASSERT_EQ(answer.status, 202) << i << ": " << answer.body;
    ASSERT_TRUE(slot_freed_within()) << "after prompt " << i;
  }
}

TEST_F(PromptRoute, ABusySlotQueuesThePromptAndTheTurnTakesItIn) {
  ASSERT_EQ(post(text("please hang")).status, 202);
  const Answer busy = post(text("me too"));
  ASSERT_EQ(busy.status, 202) << busy.body;
  const core::PromptAccepted accepted = rl::from_json<core::PromptAccepted>(busy.body);
  ASSERT_TRUE(accepted.queued_item);
  EXPECT_EQ(accepted.queued_item->content, "me too");
  EXPECT_EQ(accepted.queued_item->admission_prompt_id, accepted.prompt_id);
  EXPECT_TRUE(accepted.resolved_references.empty());
  // Queued, not persisted by the route: only the running turn's safe points write it, and a slow
  // turn may not yet have passed its first one, so the log may or may not hold it by now.
  EXPECT_TRUE(slot_busy());
  // The session's cancel counter reaches the running turn, which takes the queued input in as
  // its next prompt.
  app_->session.turn_cancel->send_modify([](std::uint64_t& v) { ++v; });
  for (int i = 0; i < 4000 && log_text().find("\"content\":\"me too\"") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(log_text().find("\"content\":\"me too\""), std::string::npos);
  ASSERT_TRUE(slot_freed_within());
  EXPECT_EQ(post(text("now")).status, 202);
  EXPECT_TRUE(slot_freed_within());
}

// The server finishes a buffered handler when its client goes: a prompt whose client hung up
// between the slot and the spawn still starts and ends its turn.
TEST_F(PromptRoute, AClientThatLeavesDoesNotStopItsPrompt) {
  hooks_->hold.store(true);
  const std::string body = R"({"content":"left early"})";
  const std::string request = "POST /prompt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + harness_.token() +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(harness_.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  for (int i = 0; i < 2000 && !hooks_->held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(hooks_->held.load());
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hooks_->hold.store(false);
  hooks_->release.notify_one();
  for (int i = 0; i < 2000 && line_with(log_lines(), "left early") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(line_with(log_lines(), "left early"), std::string::npos);
  EXPECT_TRUE(slot_freed_within());
}

class TurnTask : public PromptRouteFixture {
 protected:
  // Runs the task over a real runner with `body` as the turn, the slot held as the route holds it.
  void run_task(TurnBody body, bool open_gate = true) {
    app_->session.turn_slot.set(true);
    turn_runner::TurnInvocation invocation{std::nullopt, 0, core::PromptId::new_v7()};
    auto runner = agent_loop::build_main_session_turn(app_, std::move(invocation), std::nullopt);
    ASSERT_TRUE(runner);
    prompt_ = (*runner)->identity.prompt_id;
    harness_.run(run(app_, std::move(*runner), std::move(body), open_gate));
  }
  static rt::Task<void> run(std::shared_ptr<state::AppState> app, std::shared_ptr<turn_runner::TurnRunner> runner,
                            TurnBody body, bool open_gate) {
    auto [open, gate] = rt::oneshot::channel<std::monostate>();
    rt::JoinHandle<void> task = rt::spawn(run_turn_task(app, std::move(runner), std::move(body), std::move(gate)));
    if (open_gate) (void)open.send(std::monostate{});
    else {
      auto unopened = std::move(open);
      (void)unopened;
    }
    (void)co_await task.join();
  }
  core::PromptId prompt_;
};

rt::Task<agent_loop::TurnResult> throw_text(std::shared_ptr<turn_runner::TurnRunner>) {
  throw std::runtime_error("boom");
  co_return agent_loop::turn_succeeded(false);
}
rt::Task<agent_loop::TurnResult> throw_number(std::shared_ptr<turn_runner::TurnRunner>) {
  throw 42;
  co_return agent_loop::turn_succeeded(false);
}

TEST_F(TurnTask, AThrowingTurnIsReportedOnceAndTheNextPromptStarts) {
  struct Row {
    TurnBody body;
    std::string message;
  };
  const Row rows[] = {{throw_text, "turn task panicked: boom"}, {throw_number, "turn task panicked: unknown panic"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    (void)events();
    base::log::Capture logs;
    run_task(row.body);
    const auto errors = only<E::ModelError>(events());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].prompt_id, prompt_);
    const core::ProviderError expected{core::ProviderError::Transport{row.message, core::TransportKind::other, std::nullopt}};
    EXPECT_EQ(errors[0].error.display(), expected.display());
    const auto logged = logs.lines_with_message(row.message);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("\"panic_prompt_id\":\"" + prompt_.to_string() + "\""), std::string::npos) << logged[0];
    EXPECT_FALSE(slot_busy());
    ASSERT_EQ(post(text("after the panic")).status, 202);
    ASSERT_TRUE(slot_freed_within());
  }
}

TEST_F(TurnTask, AGateDroppedUnopenedLeavesTheSlotToItsReservation) {
  bool ran = false;
  run_task(
      [&ran](std::shared_ptr<turn_runner::TurnRunner> runner) {
        ran = true;
        return agent_loop::run_main_session_turn(std::move(runner));
      },
      false);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(slot_busy());
}

TEST(TurnSlotGuard, ExactlyOneOfManyTakersGetsTheSlot) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  std::atomic<int> winners = 0;
  std::vector<std::optional<routes::TurnSlotGuard>> guards(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < guards.size(); ++i) {
    threads.emplace_back([&, i] {
      std::optional<routes::TurnSlotGuard> taken = routes::TurnSlotGuard::try_acquire(app);
      if (!taken) return;
      ++winners;
      guards[i].emplace(std::move(*taken));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(app->session.turn_slot.get());
  EXPECT_FALSE(routes::TurnSlotGuard::try_acquire(app));
  guards.clear();
  EXPECT_FALSE(app->session.turn_slot.get()) << "the guard gave the slot back";
  EXPECT_TRUE(routes::TurnSlotGuard::try_acquire(app));
}

// The release and the busy road against the contract the earlier least forms kept.
TEST(TurnSlotContract, ReleaseFreesAnIdleSlotAndTheBusyRoadLeavesTheSlotToItsHolder) {
  testing::ScriptedConfig config(false);
  testing::RouteHarness harness(config.options());
  const std::shared_ptr<state::AppState>& app = harness.state();
  const std::vector<std::shared_ptr<const TurnSlotArbiter>> arbiters = {std::make_shared<SessionTurnSlotArbiter>()};
  for (const auto& arbiter : arbiters) {
    app->session.turn_slot.set(true);
    app->lifecycle.turn_task.set(harness.runtime().spawn(rt::yield_now()));
    arbiter->release_turn_slot_and_arbitrate(app);
    EXPECT_FALSE(app->session.turn_slot.get()) << "nothing waits: the slot is free";
    EXPECT_FALSE(app->lifecycle.turn_task.with([](auto& t) { return t.has_value(); }));
  }
  const std::vector<std::shared_ptr<const BusyTurnRoad>> roads = {std::make_shared<PendingInputQueueRoad>()};
  for (const auto& road : roads) {
    app->session.turn_slot.set(true);
    BusyPrompt prompt{core::PromptId::new_v7(), "queued?", {}, {}};
    auto taken = harness.run(road->take(app, std::move(prompt)));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->queued_item);
    EXPECT_TRUE(app->session.turn_slot.get()) << "the running turn keeps the slot";
  }
}

TEST(PromptDescription, AnswersAndRequestBodyInTheDocument) {
  const json::value document = full_openapi_spec();
  const json::object& operation = document.at("paths").at("/prompt").at("post").as_object();
  EXPECT_EQ(operation.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/PromptRequest");
  const json::object& responses = operation.at("responses").as_object();
  std::vector<std::string> statuses;
  for (const auto& [status, _] : responses) statuses.emplace_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"401", "202", "409", "422", "500"}));
  EXPECT_EQ(responses.at("422").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/PreUserPromptDenied");
  EXPECT_EQ(responses.at("422").at("description").as_string(),
            "A pre-user-prompt hook denied the prompt before it was enqueued.");
  const json::object& schemas = document.at("components").at("schemas").as_object();
  for (const char* name : {"PromptRequest", "PromptAccepted", "PreUserPromptDenied", "ErrorBody", "UnauthorizedResponse"})
    EXPECT_TRUE(schemas.contains(name)) << name;
}

}  // namespace
}  // namespace ow::daemon::routes

#undef SKIP_WITHOUT_PYTHON
