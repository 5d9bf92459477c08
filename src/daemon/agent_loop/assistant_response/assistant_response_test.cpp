// Finalization over a real application state and session log: what each kind of model
// output becomes in history and on the event stream, and how the iteration goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/agent_loop/assistant_response/testing/response_testing.hpp"
#include "daemon/agent_loop/turn_runner_impl/text_policy.hpp"

namespace ow::daemon::agent_loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ResponseTest;
using Event = core::DaemonEvent;

TEST_F(ResponseTest, ATextAnswerIsPersistedAndProceedsWithAnEmptyPlan) {
  text(0, "hello");
  frame_.give_up_count = 2;
  const std::size_t before = memory().size();
  PhaseResult r = finalize();
  const FinalizedResponse* response = proceeded(r);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->has_visible_content);
  EXPECT_FALSE(response->refusal);
  EXPECT_TRUE(response->tool_calls.empty());
  EXPECT_EQ(response->assistant_message_index, before);
  EXPECT_EQ(frame_.give_up_count, 0u);
  EXPECT_EQ(assistants_written(), 1u);
  EXPECT_TRUE(acc_.started_blocks.empty()) << "the kinds and deltas were taken out";
}

TEST_F(ResponseTest, ReasoningOnlyResponseDropsTheReasoningAndPersistsNothing) {
  thinking(0, "hmm");
  PhaseResult r = finalize();
  const FinalizedResponse* response = proceeded(r);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->reasoning_only);
  EXPECT_FALSE(response->has_visible_content);
  EXPECT_FALSE(response->assistant_message_index);
  EXPECT_EQ(assistants_written(), 0u);
}

TEST_F(ResponseTest, CutOffToolArgumentsAreRetriedThreeTimesThenEscalated) {
  frame_.retry.iteration = 5;
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    tool(0, "toolu_1", "glob", R"({"pattern":"*.c)");
    PhaseResult r = finalize();
    EXPECT_TRUE(restarted(r));
    const auto waits = of<Event::RetryWait>(events());
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].attempt, attempt);
    EXPECT_EQ(waits[0].max_retries, 3u);
    EXPECT_EQ(waits[0].error_type, "malformed_tool_json");
    EXPECT_GE(waits[0].delay_ms, 250u);
    EXPECT_LE(waits[0].delay_ms, 349u);
    EXPECT_TRUE(written_by_row().empty()) << "nothing of a retried response is persisted";
    EXPECT_EQ(frame_.retry.malformed_tool_json_retries, attempt);
    EXPECT_EQ(frame_.retry.iteration, 5u - attempt) << "a retry gives its iteration back";
  }

  text(0, "let me look");
  tool(1, "toolu_0", "file_read", R"({"path":"a"})");
  tool(2, "toolu_1", "glob", R"({"pattern":"*.c)");
  PhaseResult r = finalize();
  EXPECT_TRUE(restarted(r));
  EXPECT_EQ(frame_.retry.malformed_tool_json_retries, 0u);
  const auto log = written_by_row();
  ASSERT_EQ(log.size(), 2u);
  const auto& assistant = std::get<core::Message::Assistant>(log[0].value);
  ASSERT_EQ(assistant.blocks.size(), 3u);
  EXPECT_EQ(std::get<core::ContentBlock::ToolUse>(assistant.blocks[2].value).input, boost::json::value(boost::json::object{}));
  const auto& results = std::get<core::Message::ToolResult>(log[1].value).results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::get<std::string>(results[0].content.value),
            "tool execution deferred: another tool call in this batch had malformed arguments (tool: file_read)");
  EXPECT_EQ(std::get<std::string>(results[1].content.value),
            "tool call arguments were not valid JSON after 3 retries / 4 total attempts (tool: glob, preview: "
            "{\"pattern\":\"*.c)");
  EXPECT_EQ(of<Event::ToolResult>(events()).size(), 2u);
}

TEST_F(ResponseTest, MalformedArgumentsLeaveTheirDiagnosticOnlyWhenAutopsiesAreOn) {
  struct Row {
    std::string name;
    bool autopsies;
    bool dir_blocked;     // a plain file where the autopsies directory would go
    std::size_t files;
    bool warned;
  };
  const std::vector<Row> rows = {
      {"off", false, false, 0, false},
      {"on", true, false, 1, false},
      {"on, the write fails", true, true, 0, true},
  };
  const std::filesystem::path dir = dir_ / "autopsies";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_row();
    std::filesystem::remove_all(dir);
    if (row.dir_blocked) std::ofstream(dir) << "x";
    auto config = std::make_shared<config::EffectiveConfig>();
    config->config.daemon.emplace().logging.provider_autopsy = row.autopsies;
    runner_->session.config = config;
    base::log::Capture capture;
    tool(2, "toolu_9", "glob", R"({"pattern":"*.c)");
    EXPECT_TRUE(restarted(finalize())) << "the retry goes on whatever the diagnostic did";
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(dir))
      for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), row.files);
    if (!files.empty()) {
      std::ifstream in(files[0]);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(content, R"({"pattern":"*.c)");
      EXPECT_THAT(files[0].filename().string(), HasSubstr(runner_->identity.prompt_id.to_string() + "-"));
      EXPECT_THAT(files[0].filename().string(), HasSubstr("-b2-"));
    }
    EXPECT_EQ(capture.lines_with_message("failed to write invalid tool JSON diagnostic").size(), row.warned ? 1u : 0u);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ResponseTest, AnAwaitedNativeMeasurementIsObservedWithProviderUsage) {
  const auto boundary_id = core::CompactionId::new_v7();
  core::NativeCompactionBoundaryV1 boundary;
  boundary.compaction_id = boundary_id;
  boundary.protocol = "responses_trigger_v1";
  boundary.protocol_version = 1;
  auto opaque = core::NativeOpaqueItemV1::make(
      boost::json::object{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "opaque"}});
  ASSERT_TRUE(opaque);
  boundary.continuation = *core::NativeContinuationV1::make({}, *opaque);
  boundary.request_fingerprint = std::string(64, 'a');
  boundary.source.digest = std::string(64, 'b');
  auto carriers = core::NativeCarrierManifestV1::make(boundary_id, {});
  ASSERT_TRUE(carriers);
  boundary.carriers = *carriers;
  ASSERT_TRUE(boundary.validate()) << "the log reader checks the boundary";
  const std::string fingerprint(64, 'c');
  std::vector<core::Message> native;
  native.push_back(core::Message{core::Message::NativeCompactionBoundaryV1{boundary}});
  native.push_back(core::Message{core::Message::NativeMeasurementMarkerV1{core::NativeMeasurementMarkerV1{boundary_id, fingerprint}}});
  ASSERT_TRUE(block_on(turn_runner_impl::append_messages(runner_, std::move(native))));
  append_user("what changed since the compaction?");

  struct Row {
    std::string name;
    std::optional<usage::UsageSnapshot> usage;
    bool observed;
    std::string warning;
  };
  usage::UsageSnapshot reported{1234, 5, std::nullopt, std::nullopt, core::UsageSource::provider};
  usage::UsageSnapshot estimated = reported;
  estimated.source = core::UsageSource::estimated;
  const std::vector<Row> rows = {
      // Persisting the answer leaves the history's estimate where nothing was reported.
      {"without a report", std::nullopt, false,
       "native measurement attempt committed without provider-reported usage; portable conversion required"},
      {"with an estimate", estimated, false,
       "native measurement attempt committed without provider-reported usage; portable conversion required"},
      {"with the provider's report", reported, true, ""},
      {"once observed, never again", reported, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fresh_row();
    runner_->attempt.last_usage->set(row.usage);
    base::log::Capture capture;
    text(0, "the answer");
    ASSERT_NE(proceeded(finalize()), nullptr);
    std::vector<core::NativeMeasurementObservationV1> observations;
    for (const auto& m : written_by_row())
      if (const auto* o = std::get_if<core::Message::NativeMeasurementObservationV1>(&m.value)) observations.push_back(o->observation);
    ASSERT_EQ(observations.size(), row.observed ? 1u : 0u);
    if (row.observed) {
      EXPECT_EQ(observations[0].boundary_id, boundary_id);
      EXPECT_EQ(observations[0].request_fingerprint, fingerprint) << "taken from the marker";
      EXPECT_EQ(observations[0].input_tokens, 1234u);
      EXPECT_GT(observations[0].suffix_baseline_tokens, 0u) << "the user message and the answer after the boundary";
    }
    if (!row.warning.empty()) {
      EXPECT_EQ(capture.lines_with_message(row.warning).size(), 1u);
    }
  }
}

TEST_F(ResponseTest, ARefusalWinsOverAMalformedRetry) {
  tool(0, "toolu_1", "glob", R"({"pattern":)");
  acc_.refusal_seen = true;
  acc_.refusal_reason = "policy";
  PhaseResult r = finalize();
  const FinalizedResponse* response = proceeded(r);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(response->refusal);
  EXPECT_TRUE(response->tool_calls.empty());
  EXPECT_EQ(frame_.retry.malformed_tool_json_retries, 0u);

  // The coerced assistant, then the cancelled results and the refusal in one append.
  const auto log = written_by_row();
  ASSERT_EQ(log.size(), 3u);
  const auto& results = std::get<core::Message::ToolResult>(log[1].value).results;
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(std::get<std::string>(results[0].content.value), "tool execution cancelled by user");
  const auto& refusal = std::get<core::Message::Assistant>(log[2].value);
  EXPECT_EQ(std::get<core::ContentBlock::Text>(refusal.blocks.at(0).value).text,
            "The model declined to respond to this request. Reason: policy");
  const auto seen = events();
  EXPECT_THAT(kinds(seen), ElementsAre("tool_result", "content_block_start", "content_block_delta", "content_block_stop"));
  EXPECT_TRUE(of<Event::RetryWait>(seen).empty());
}

TEST_F(ResponseTest, ToolMarkupIsPassedOnWithoutContainment) {
  text(0, "<tool_call>{\"name\":\"ls\"}");
  EXPECT_NE(proceeded(finalize()), nullptr);
  EXPECT_EQ(assistants_written(), 1u);
  EXPECT_TRUE(reminders_written().empty());
}

TEST_F(ResponseTest, ToolMarkupIsBouncedTwiceThenGivenUp) {
  runner_->model.model.flaky_model_containment = true;
  frame_.retry.iteration = 4;
  for (int bounce = 1; bounce <= 2; ++bounce) {
    text(0, "<tool_call>{\"name\":\"ls\"}");
    EXPECT_TRUE(restarted(finalize()));
    EXPECT_EQ(frame_.retry.tool_markup_bounces, static_cast<std::uint32_t>(bounce));
  }
  EXPECT_THAT(reminders_written(), ElementsAre("tool_markup_bounce", "tool_markup_bounce"));
  EXPECT_EQ(assistants_written(), 0u) << "bounced responses are not persisted";
  EXPECT_EQ(frame_.retry.iteration, 2u);
  EXPECT_EQ(of<Event::SystemReminder>(events()).size(), 2u);

  text(0, "<tool_call>{\"name\":\"ls\"}");
  PhaseResult r = finalize();
  const TurnResult* ended = returned(r);
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(*ended) << "the main session ends without error after model_error";
  const auto seen = events();
  EXPECT_EQ(model_error_code(seen), "tool_markup_bounce_exhausted");
  EXPECT_EQ(of<Event::MessageComplete>(seen).size(), 1u);
}

TEST_F(ResponseTest, AVisibleAnswerBetweenMarkupResetsTheBounces) {
  runner_->model.model.flaky_model_containment = true;
  text(0, "<tool_call>x");
  EXPECT_TRUE(restarted(finalize()));
  text(0, "plain words");
  EXPECT_NE(proceeded(finalize()), nullptr);
  EXPECT_EQ(frame_.retry.tool_markup_bounces, 0u);
}

TEST_F(ResponseTest, RepeatedIdenticalOutputIsContainedMildlyStronglyThenEnded) {
  runner_->model.model.flaky_model_containment = true;
  std::vector<std::string> path;
  for (int i = 0; i < 8 && path.size() < 8; ++i) {
    text(0, "I will now do the same thing again.");
    PhaseResult r = finalize();
    if (proceeded(r)) path.push_back("proceed");
    else if (restarted(r)) path.push_back("restart");
    else if (returned(r)) {
      path.push_back("return");
      break;
    } else {
      path.push_back("error");
      break;
    }
  }
  EXPECT_EQ(path.back(), "return");
  EXPECT_THAT(reminders_written(), ElementsAre("output_loop_mild", "output_loop_strong"));
  EXPECT_EQ(model_error_code(events()), "output_loop");
}

TEST_F(ResponseTest, ALifetimeCutAnswerGetsTheContinuationOnlyWithoutToolCalls) {
  text(0, "partial answ");
  acc_.lifetime_truncated = true;
  EXPECT_TRUE(restarted(finalize()));
  EXPECT_EQ(assistants_written(), 1u);
  EXPECT_THAT(user_texts_written(), ElementsAre(turn_runner_impl::text_policy::stream_lifetime_continuation_text()));

  fresh_row();
  text(0, "calling");
  tool(1, "toolu_9", "glob", R"({"pattern":"*"})");
  acc_.lifetime_truncated = true;
  const FinalizedResponse* response = nullptr;
  PhaseResult r = finalize();
  response = proceeded(r);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->batch_plan.executable_ids, std::set<std::string>{"toolu_9"});
  EXPECT_TRUE(user_texts_written().empty());
}

TEST_F(ResponseTest, AnIdleStalledAnswerIsPersistedThenACancelDuringTheWaitEndsTheTurn) {
  frame_.stall_backoff_base_ms = 600'000;
  frame_.retry_config.max_computed_delay_ms = 600'000;
  text(0, "half");
  acc_.idle_stalled = true;
  frame_.retry.consecutive_idle_timeouts = 1;
  auto handle = spawn_finalize();
  events_until([](const Event& e) { return e.get_if<Event::RetryWait>() != nullptr; });
  EXPECT_EQ(assistants_written(), 1u) << "persisted before the wait";
  cancel();
  PhaseResult r = join(handle);
  ASSERT_NE(returned(r), nullptr);
  EXPECT_EQ(of<Event::TurnCancelled>(events()).size(), 1u);
}

TEST_F(ResponseTest, ShutdownDuringAMalformedJsonWaitFinishesTheTurnWithItsOutcome) {
  tool(0, "toolu_1", "glob", R"({"pattern":)");
  auto handle = spawn_finalize();
  events_until([](const Event& e) { return e.get_if<Event::RetryWait>() != nullptr; });
  shut_down();
  PhaseResult r = join(handle);
  const TurnResult* ended = returned(r);
  ASSERT_NE(ended, nullptr);
  ASSERT_TRUE(*ended);
  EXPECT_FALSE((*ended)->cancelled) << "a shutdown is not a cancellation";
  EXPECT_TRUE(of<Event::TurnCancelled>(events()).empty());
}

TEST_F(ResponseTest, AForcedWrapUpAnsweredWithTextAndExitToolIsDisobedience) {
  frame_.wrap_up.force_exit_tool = true;
  text(0, "done, here it is");
  tool(1, "toolu_x", "exit_tool", R"({"result":"ok"})");
  PhaseResult r = finalize();
  ASSERT_FALSE(r);
  ASSERT_NE(std::get_if<TurnError::HarnessExhausted>(&r.error().value), nullptr);
  const auto seen = events();
  EXPECT_EQ(of<Event::HarnessError>(seen).size(), 1u);
  EXPECT_THAT(of<Event::HarnessError>(seen).at(0).reason, HasSubstr("after iteration budget 10"));
  std::vector<std::string> result_texts;
  for (const auto& m : written_by_row())
    if (const auto* results = std::get_if<core::Message::ToolResult>(&m.value))
      for (const auto& result : results->results) result_texts.push_back(std::get<std::string>(result.content.value));
  ASSERT_EQ(result_texts.size(), 1u);
  EXPECT_THAT(result_texts[0], HasSubstr("wrap-up disobedience"));

  fresh_row();
  frame_.wrap_up.force_exit_tool = true;
  tool(0, "toolu_y", "exit_tool", R"({"result":"ok"})");
  EXPECT_NE(proceeded(finalize()), nullptr) << "a lone exit_tool call obeys";
}

TEST_F(ResponseTest, PostModelTurnHooksAreFiredWithoutWaiting) {
  use_hooks();
  text(0, "hi");
  EXPECT_NE(proceeded(finalize()), nullptr);
  EXPECT_EQ(hooks_->fired("post_model_turn"), 1);
}

TEST(PreSendThreshold, IsComputedInSinglePrecision) {
  EXPECT_EQ(assistant_response::pre_send_threshold(std::nullopt), 0.85f);
  EXPECT_EQ(assistant_response::pre_send_threshold(0.8f), 0.8f + 0.05f);
  EXPECT_NE(static_cast<double>(assistant_response::pre_send_threshold(0.8f)), 0.85);
  EXPECT_EQ(assistant_response::pre_send_threshold(0.95f), 0.98f);
}

}  // namespace
}  // namespace ow::daemon::agent_loop
