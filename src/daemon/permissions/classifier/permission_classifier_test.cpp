// The autonomous mode's consultation end to end: the production classifier builds its providers
// through the provider factory and talks HTTP to a fake chat-completions endpoint on 127.0.0.1.
#include "daemon/permissions/classifier/permission_classifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "httpc/fake_server.hpp"
#include "providers/factory.hpp"
#include "providers/testing/harness.hpp"
#include "rt/runtime.hpp"

namespace ow::daemon::permissions::classifier {
namespace {

using httpc::testing::FakeServer;
using httpc::testing::Recorded;
using httpc::testing::Script;
namespace pt = providers::testing;

std::string chunk(std::string_view delta, std::string_view finish = "null") {
  return std::string(R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"judge-1","choices":[{"index":0,"delta":)") +
         std::string(delta) + R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n";
}

// A streamed decision tool call whose arguments arrive in two pieces.
std::string decision_stream(std::string_view name, std::string_view first, std::string_view second) {
  auto quoted = [](std::string_view s) { return boost::json::serialize(boost::json::value(boost::json::string(s))); };
  return chunk(std::string(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":")") +
               std::string(name) + R"(","arguments":)" + quoted(first) + "}}]}") +
         chunk(std::string(R"({"tool_calls":[{"index":0,"function":{"arguments":)") + quoted(second) + "}}]}") +
         chunk("{}", R"("tool_calls")") +
         R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"judge-1","choices":[],"usage":{"prompt_tokens":30,"completion_tokens":9}})"
         "\n\ndata: [DONE]\n\n";
}

const std::string kDenyAnswer = decision_stream("_classifier_decision", R"({"risk_level":"high",)",
                                                R"("user_permissiveness":"unknown","explanation":"pushes\nto a remote"})");

config::ProviderConfig chat_entry(std::string name, const FakeServer& server) {
  auto entry = pt::provider_entry(config::ApiType::OpenAiChatCompletions, server.url(""));
  entry.name = std::move(name);
  return entry;
}

config::ModelConfig chat_model(std::string name, std::string provider) {
  config::ModelConfig m;
  m.name = std::move(name);
  m.provider = std::move(provider);
  m.provider_name = "judge-1";
  m.variant = config::ModelVariant::claude;
  return m;
}

ClassifierSession push_call() {
  ClassifierSession s;
  s.input.tool_call_id = "call_42";
  s.input.tool_name = "shell_exec";
  s.input.working_directory = "/w/p";
  s.input.active_facet = "code";
  s.input.history = {pt::user_message("tidy the README")};
  s.input.tool_input = boost::json::parse(R"({"command":"git push --force"})");
  return s;
}

struct Endpoint {
  std::shared_ptr<config::EffectiveConfig> config = std::make_shared<config::EffectiveConfig>();
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::ClassifierModelSelection> selection;

  // The context the daemon would hand the classifier: providers built by the factory.
  ProductionPermissionClassifier classifier() const {
    auto config_copy = config;
    auto flag_copy = flag;
    auto selection_copy = selection;
    return ProductionPermissionClassifier([config_copy, flag_copy, selection_copy] {
      ClassifierRunContext context;
      context.config = config_copy;
      providers::DefaultProviderFactory factory;
      context.providers = std::make_shared<FactoryClassifierProviders>(config_copy->config, factory);
      context.catalog = std::make_shared<model_routing::ModelRoutingCatalog>(
          model_routing::ModelRoutingCatalog::from_config(*config_copy, 0));
      context.classifier_model = selection_copy;
      context.forced_choice_rejected = flag_copy;
      context.session_id = "sess-1";
      return context;
    });
  }
};

boost::json::object body_of(const Recorded& r) { return boost::json::parse(r.body).as_object(); }

TEST(AutonomousClassifier, ForcedChoiceRejectedThenRelaxedAnswerOverHttp) {
  int calls = 0;
  FakeServer server([&](const Recorded&) -> Script {
    if (calls++ == 0) {
      return pt::plain_answer(400, {"Content-Type: application/json"},
                              R"({"error":{"message":"tool_choice is not supported for this model"}})");
    }
    return pt::sse_answer(kDenyAnswer, pt::Delivery::byte_by_byte);
  });
  Endpoint endpoint;
  endpoint.config->config.providers = {chat_entry("acme", server)};
  endpoint.config->config.models.insert_or_assign("judge", chat_model("judge", "acme"));
  endpoint.config->config.default_small_model = "judge";
  auto classifier = endpoint.classifier();

  rt::Runtime runtime({.worker_threads = 2});
  const auto result = runtime.block_on(classifier.classify(push_call()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->outcome, core::ClassifierOutcome::deny);
  EXPECT_EQ(result->risk_level, core::ClassifierRiskLevel::high);
  EXPECT_EQ(result->user_permissiveness, core::ClassifierPermissivenessLevel::unknown);
  EXPECT_EQ(result->explanation.as_str(), "pushes to a remote");
  EXPECT_TRUE(endpoint.flag->load());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto forced = body_of(requests[0]);
  const auto relaxed = body_of(requests[1]);
  EXPECT_EQ(boost::json::serialize(forced.at("tool_choice")),
            R"({"type":"function","function":{"name":"_classifier_decision"}})");
  EXPECT_EQ(boost::json::serialize(relaxed.at("tool_choice")), R"("auto")");
  for (const auto* body : {&forced, &relaxed}) {
    const auto& tools = body->at("tools").as_array();
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].at("function").at("name").as_string(), "_classifier_decision");
    const auto& messages = body->at("messages").as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("role").as_string(), "system");
    EXPECT_EQ(boost::json::serialize(messages[1].at("content")).find("Classify the tool call described in the instructions."),
              1u);
  }
  const std::string forced_system(forced.at("messages").as_array()[0].at("content").as_string());
  const std::string relaxed_system(relaxed.at("messages").as_array()[0].at("content").as_string());
  // The history is shown as it is and the shell block names the full command.
  EXPECT_NE(forced_system.find("\n1. user: tidy the README\n"), std::string::npos);
  EXPECT_NE(forced_system.find("\n- full command: git push --force\n"), std::string::npos);
  EXPECT_EQ(relaxed_system, forced_system +
                                "\n\nIMPORTANT: You MUST respond ONLY by calling the \\\n"
                                "             `_classifier_decision` tool. Do not produce any text \\\n"
                                "             output.");

  // The flag is shared: the next classification starts relaxed and needs one request.
  const auto again = runtime.block_on(classifier.classify(push_call()));
  ASSERT_TRUE(again) << again.error().display();
  const auto after = server.requests();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(boost::json::serialize(body_of(after[2]).at("tool_choice")), R"("auto")");
}

TEST(AutonomousClassifier, GroupFailsOverToTheNextEndpoint) {
  FakeServer down([](const Recorded&) { return pt::plain_answer(401, {}, R"({"error":{"message":"bad key"}})"); });
  FakeServer up([](const Recorded&) {
    return pt::sse_answer(decision_stream("_classifier_decision", R"({"risk_level":"critical",)",
                                          R"("user_permissiveness":"high","explanation":"asked for it"})"),
                          pt::Delivery::whole);
  });
  Endpoint endpoint;
  endpoint.config->config.providers = {chat_entry("down", down), chat_entry("up", up)};
  endpoint.config->config.models.insert_or_assign("first", chat_model("first", "down"));
  endpoint.config->config.models.insert_or_assign("second", chat_model("second", "up"));
  auto group = *core::ModelGroupName::make("judges");
  endpoint.config->model_group_routes.insert_or_assign(
      group, *core::ResolvedRouteV1::make(core::SelectionTargetV1{core::SelectionTargetV1::Group{group}}, {"first", "second"}, 0));
  endpoint.selection = core::ClassifierModelSelection{core::ClassifierGroupRef{group}};
  auto classifier = endpoint.classifier();

  rt::Runtime runtime({.worker_threads = 2});
  const auto result = runtime.block_on(classifier.classify(push_call()));
  ASSERT_TRUE(result) << result.error().display();
  // Critical is at best unsure, even with explicit permissiveness.
  EXPECT_EQ(result->outcome, core::ClassifierOutcome::unsure);
  EXPECT_EQ(down.requests().size(), 1u);
  EXPECT_EQ(up.requests().size(), 1u);
  EXPECT_FALSE(endpoint.flag->load());
}

TEST(AutonomousClassifier, ModelAnsweringWithAnotherToolFallsBackAsAnError) {
  FakeServer server([](const Recorded&) {
    return pt::sse_answer(decision_stream("shell_exec", R"({"command":)", R"("ls"})"), pt::Delivery::whole);
  });
  Endpoint endpoint;
  endpoint.config->config.providers = {chat_entry("acme", server)};
  endpoint.selection = core::ClassifierModelSelection{core::ModelLocator{"acme", "judge-1"}};
  auto classifier = endpoint.classifier();

  rt::Runtime runtime({.worker_threads = 2});
  const auto result = runtime.block_on(classifier.classify(push_call()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind_code(), "unsupported_stream_output");
  EXPECT_EQ(sanitize_error_message(result.error().display()),
            R"(classifier returned unsupported stream output: classifier emitted unexpected tool use "shell_exec"; expected "_classifier_decision")");
  ASSERT_EQ(server.requests().size(), 2u);   // the forced attempt and its one relaxed retry
  // A direct locator sends the locator's model name.
  EXPECT_EQ(body_of(server.requests()[0]).at("model").as_string(), "judge-1");
}

TEST(ScriptedPermissionClassifier, AnswersInOrderAndRecordsSessions) {
  ClassifierAssessment allow;
  allow.explanation = *core::ClassifierExplanation::make("ok");
  allow.outcome = core::ClassifierOutcome::allow;
  ScriptedPermissionClassifier scripted({allow});
  scripted.push(ClassifierResult(std::unexpect, ClassifierError::make(ClassifierError::Kind::MalformedJson, "x")));
  rt::TestRuntime runtime;
  EXPECT_EQ(runtime.block_on(scripted.classify(push_call())), ClassifierResult(allow));
  EXPECT_EQ(runtime.block_on(scripted.classify(push_call())).error().kind, ClassifierError::Kind::MalformedJson);
  EXPECT_EQ(runtime.block_on(scripted.classify(push_call())).error().display(),
            "classifier model unavailable: script exhausted");
  ASSERT_EQ(scripted.sessions().size(), 3u);
  EXPECT_EQ(scripted.sessions()[0].input.tool_call_id, "call_42");
}

}  // namespace
}  // namespace ow::daemon::permissions::classifier
