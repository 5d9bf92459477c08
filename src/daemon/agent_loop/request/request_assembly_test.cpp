// Request assembly over a real application state: the request skeleton and its thread
// identity, the recorded Messages body of a small history, the three exits (unregistered
// facet, watchdog, failed conversion) and the tools each iteration exposes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"
#include "daemon/agent_loop/request/testing/request_testing.hpp"
#include "daemon/agent_loop/response_heuristics.hpp"
#include "providers/anthropic/generic.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

using namespace testing;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class RequestAssemblyTest : public RequestTest {};

TEST_F(RequestAssemblyTest, SkeletonAndThreadIdentity) {
  seed_history({user("hello"), assistant({text("hi there")}), user("list the files")});
  const PhaseResult result = assemble();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(std::holds_alternative<LoopControl::Continue>(result->value));
  ASSERT_TRUE(frame_.assembled_request);
  const AssembledRequest& assembled = *frame_.assembled_request;
  EXPECT_EQ(assembled.request.messages.size(), 3u);

  const std::string expected_thread =
      provider_history::provider_thread_epoch(app_->session_id(), std::nullopt, memory()).thread_id;
  ASSERT_TRUE(assembled.request.turn_identity.has_value());
  const providers::ProviderTurnIdentity& identity = *assembled.request.turn_identity;
  EXPECT_EQ(identity.thread_id, expected_thread);
  EXPECT_EQ(identity.conversation_id, expected_thread);
  EXPECT_EQ(identity.session_id, app_->session_id().as_str());
  EXPECT_EQ(identity.prompt_cache_context, "main");
  EXPECT_TRUE(identity.subagent_chain.empty());
  EXPECT_EQ(app_->session.root_conversation_id->get(), std::optional<std::string>(expected_thread));
  EXPECT_TRUE(assembled.request.send_session_header);
  ASSERT_TRUE(assembled.request.resolved_selection.has_value());

  std::vector<std::string> defined;
  for (const auto& [name, definition] : assembled.definitions) defined.push_back(name);
  std::sort(defined.begin(), defined.end());
  EXPECT_EQ(defined, (std::vector<std::string>{"glob", "grep"})) << "only the exposed tools are defined";
  EXPECT_EQ(assembled.template_inputs.facet_name, std::optional<std::string>("execute"));
  EXPECT_EQ(assembled.template_inputs.latest_user_prompt, std::optional<std::string>("list the files"));
}

TEST_F(RequestAssemblyTest, ThreeMessageHistoryThroughTheMessagesDialect) {
  Message first = user("hello");
  Message second = assistant({text("hi there"), tool_use("toolu_1")});
  Message third = results_for({"toolu_1"});
  seed_history({first, second, third});
  ASSERT_TRUE(assemble().has_value());
  ASSERT_TRUE(std::holds_alternative<LoopControl::Continue>(shape()->value));
  ASSERT_TRUE(runner_->attempt.installed_request.has_value());

  auto provider = providers::anthropic::AnthropicGenericProvider::new_with_roots(
      app_->models.config.load()->config.providers.at(0), nullptr, {});
  ASSERT_TRUE(provider.has_value());
  auto body = (*provider)->build_generic_messages_request(runner_->attempt.installed_request->request);
  ASSERT_TRUE(body.has_value()) << body.error().display();
  const std::string recorded =
      read_file(std::filesystem::path(OW_SOURCE_DIR) / "src/daemon/agent_loop/request/testdata/three_message_request.json");
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(canonical_json(boost::json::parse(rl::to_json(*body))), canonical_json(boost::json::parse(recorded)));
}

TEST_F(RequestAssemblyTest, UnregisteredFacetEndsTheTurnWithAModelError) {
  seed_history({user("hello")});
  app_->session.active_facet.set("gone");
  const PhaseResult result = assemble();
  ASSERT_TRUE(result.has_value());
  const auto* returned = std::get_if<LoopControl::Return>(&result->value);
  ASSERT_NE(returned, nullptr);
  ASSERT_TRUE(returned->result.has_value());
  EXPECT_FALSE(returned->result->cancelled);
  const auto errors = events_of<core::DaemonEvent::ModelError>();
  ASSERT_EQ(errors.size(), 1u);
  const auto* other = std::get_if<core::ProviderError::Other>(&errors[0].error.v);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->code, "invalid_active_facet");
  EXPECT_EQ(other->message, "active facet 'gone' is not registered");
}

TEST_F(RequestAssemblyTest, WatchdogStopsPersistentCorruption) {
  seed_history({user("hello"), assistant({tool_use("a")})});
  base::log::Capture capture;
  for (std::uint64_t iteration = 1; iteration <= 2; ++iteration) {
    frame_.retry.iteration = iteration;
    ASSERT_TRUE(assemble().has_value()) << "iteration " << iteration;
  }
  frame_.retry.iteration = 3;
  const PhaseResult tripped = assemble();
  ASSERT_FALSE(tripped.has_value());
  EXPECT_EQ(tripped.error(), TurnError::harness_exhausted(HarnessExhaustionReason{
                                 HarnessExhaustionReason::PersistentHistoryCorruption{{"a"}}}));
  const auto errors = events_of<core::DaemonEvent::ModelError>();
  ASSERT_EQ(errors.size(), 1u);
  const auto* transport = std::get_if<core::ProviderError::Transport>(&errors[0].error.v);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->message,
            "turn aborted: persistent history corruption detected (watchdog circuit breaker; recurring IDs: [\"a\"])");
  const auto logged =
      capture.lines_with_message("turn terminated: persistent history corruption detected by watchdog circuit breaker");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(R"("event":"watchdog.circuit_breaker_triggered")"), std::string::npos);
  EXPECT_EQ(watchdog_abort_message(std::vector<std::string>{"a", "b"}),
            "turn aborted: persistent history corruption detected (watchdog circuit breaker; recurring IDs: [\"a\", \"b\"])");
}

TEST_F(RequestAssemblyTest, StructuredOutputExitExposesProgressUpdate) {
  seed_history({user("hello")});
  frame_.exit_tool_name = "exec_structured_output";
  ASSERT_TRUE(assemble().has_value());
  const AssembledRequest& assembled = *frame_.assembled_request;
  for (const auto* set : {&assembled.extra_tools, &assembled.extra_undeferred_tools}) {
    EXPECT_NE(std::find(set->begin(), set->end(), "exec_structured_output"), set->end());
    EXPECT_NE(std::find(set->begin(), set->end(), "progress_update"), set->end());
  }
  EXPECT_TRUE(assembled.definitions.contains("progress_update"));

  frame_.exit_tool_name = "exit_tool";
  ASSERT_TRUE(assemble().has_value());
  const auto& extras = frame_.assembled_request->extra_tools;
  EXPECT_EQ(std::find(extras.begin(), extras.end(), "progress_update"), extras.end());
}

TEST_F(RequestAssemblyTest, SubagentConversationIsTheMainSessionThread) {
  auto sub = subagent_runner("h1");
  sub->model = runner_->model;
  sub->emitter.conversation->set({user("hello")});
  TurnLoopFrame frame;
  ASSERT_TRUE(block_on(assemble_request(sub, &frame)).has_value());
  const auto& identity = *frame.assembled_request->request.turn_identity;
  const std::vector<Message> history = sub->emitter.conversation->get().messages();
  EXPECT_EQ(identity.thread_id, provider_history::provider_thread_epoch(sub->identity.session_id, "h1", history).thread_id);
  EXPECT_EQ(identity.conversation_id, provider_history::root_conversation_id_for_history(sub->identity.session_id, history));
  EXPECT_EQ(identity.subagent_chain, std::vector<std::string>{"h1"});
}

core::NativeCompactionBoundaryV1 boundary_with_continuation() {
  core::NativeCompactionBoundaryV1 boundary;
  boundary.compaction_id = core::CompactionId::new_v7();
  auto opaque = core::NativeOpaqueItemV1::make(
      boost::json::object{{"type", "compaction"}, {"id", "cmp_1"}, {"encrypted_content", "opaque"}});
  boundary.continuation = *core::NativeContinuationV1::make({}, *opaque);
  boundary.compatibility.catalog_name = "codex";
  boundary.compatibility.credential_scope_fingerprint = "fp-1";
  return boundary;
}

TEST(NativeCompatibilityRecord, NewestBoundaryUntilAnEpochEnds) {
  const Message native{Message::NativeCompactionBoundaryV1{boundary_with_continuation()}};
  const Message bare{Message::NativeCompactionBoundaryV1{}};
  Message::CompactionFencepost fence;
  const Message fencepost{fence};
  EXPECT_FALSE(native_compatibility_record(std::vector<Message>{native, fencepost}).has_value())
      << "a fencepost after the boundary sends no native record";
  EXPECT_FALSE(native_compatibility_record(std::vector<Message>{native, user("u"), Message{Message::ContextCleared{}}}).has_value());
  const auto found = native_compatibility_record(std::vector<Message>{fencepost, native, user("u"), bare});
  ASSERT_TRUE(found.has_value());
  const auto record = rl::try_from_value<core::NativeCompatibilityV1>(*found);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->credential_scope_fingerprint, "fp-1");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request
