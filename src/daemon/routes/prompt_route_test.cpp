// POST /prompt served in process: the real state, authority, dispatch actor and turns of the
// scripted provider, a v1 session on disk, a hook dispatcher the tests script. Correlated
// requests are in prompt_correlation_test.cpp, the turn slot and task in prompt_turn_slot_test.cpp.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/test_peers.hpp"
#include "daemon/history/testing.hpp"
#include "daemon/routes/api_doc.hpp"
#include "daemon/routes/prompt_route_test_support.hpp"
#include "daemon/routes/sse_driver_testing.hpp"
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
            R"({"code":"durable_state_inconsistent","message":"session durable state is inconsistent"})");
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
  hooks_->answer("notification", {failed_hook("flaky"), hook("quiet", {{"outcome", "suppress"}})});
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
  hooks_->answer("pre_user_prompt", {hook("first", {{"outcome", "accept"}, {"additional_context", "   "}}),
                                     hook("second", {{"outcome", "accept"}, {"additional_context", "  keep the tests green"}}),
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
    std::vector<hooks::TypedHookRun> results;
    std::string reason;
    std::string blocked_by;
  };
  const Row rows[] = {
      {"with a reason", {hook("guard", {{"outcome", "reject"}, {"reason", "no secrets in prompts"}})}, "no secrets in prompts",
       "guard"},
      {"blank reason", {hook("guard", {{"outcome", "reject"}, {"reason", "  "}})}, "pre_user_prompt hook blocked prompt",
       "guard"},
      // A hook that failed beside a blocking one does not let the prompt through.
      {"beside a failed hook", {failed_hook("flaky"), hook("guard", {{"outcome", "reject"}, {"reason", "no"}})}, "no",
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

TEST(PromptDescription, AnswersAndRequestBodyInTheDocument) {
  const json::value document = full_openapi_spec();
  const json::object& operation = document.at("paths").at("/prompt").at("post").as_object();
  EXPECT_EQ(operation.at("requestBody").at("content").at("application/json").at("schema").at("$ref").as_string(),
            "#/components/schemas/PromptRequest");
  const json::object& responses = operation.at("responses").as_object();
  std::vector<std::string> statuses;
  for (const auto& [status, _] : responses) statuses.emplace_back(status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"202", "401", "409", "422", "500"}));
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
