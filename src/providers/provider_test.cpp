// The provider interface's defaults, the turn request and the factory.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/anthropic/zai.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/factory.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_responses/provider.hpp"
#include "providers/provider.hpp"
#include "rt/runtime.hpp"

namespace ow::providers {
namespace {

class StreamOnly final : public Provider {
 public:
  Task<std::expected<TurnStreamPtr, ProviderError>> stream_turn(std::shared_ptr<const TurnRequest>) override {
    co_return std::unexpected(other_error("x", "y"));
  }
};

std::string code_of(const ProviderError& e) { return std::get<ProviderError::Other>(e.v).code; }

TEST(ProviderDefaults, ReportUnsupportedOrNothing) {
  rt::TestRuntime runtime;
  StreamOnly p;
  auto request = TurnRequest::make({}, config::ModelConfig{}, std::nullopt);
  EXPECT_EQ(code_of(runtime.block_on(p.native_compact(NativeCompactionRequest::responses_trigger_v1(request))).error()),
            "native_compaction_unsupported");
  EXPECT_EQ(code_of(runtime.block_on(p.list_models()).error()), "list_models_unsupported");
  EXPECT_EQ(code_of(runtime.block_on(p.discover_model_catalog()).error()), "model_catalog_unsupported");
  EXPECT_EQ(runtime.block_on(p.verified_account_login()).value(), std::nullopt);
  auto warm = runtime.block_on(p.warm_prompt_cache(std::make_shared<const TurnRequest>(request)));
  EXPECT_EQ(warm.error().display(), "provider error cache_warming_unsupported: this provider family does not support prompt cache warming");
  EXPECT_EQ(p.test_rule_stats(), std::nullopt);
  EXPECT_EQ(rl::to_json(p.request_diagnostics(request)),
            R"({"provider_family":"unsupported","collection_status":"unsupported","provider_input_shapes":[],"tool_schema_shapes":[]})");
  runtime.block_on(p.shutdown());
}

TEST(TurnRequests, ForcingAToolDropsEffortAndOptions) {
  config::ModelConfig model;
  model.name = "m";
  auto request = TurnRequest::make({}, model, "cat-m");
  EXPECT_EQ(request.resolved_selection->model, "m");
  core::ResolvedSelectionV1 selection{"m", core::ReasoningEffort::from_wire("high"), {}, std::nullopt};
  selection.effective_options.map.insert(*core::RequestOptionKey::from_str("speed"), core::RequestOptionValue::boolean(true));
  request.set_resolved_selection(selection);
  request.reasoning_effort = core::ReasoningEffort::from_wire("high");
  request.selection_effort = core::ReasoningEffort::from_wire("low");
  request.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{"read"}});
  EXPECT_EQ(request.reasoning_effort, std::nullopt);
  EXPECT_EQ(request.selection_effort, std::nullopt);
  EXPECT_TRUE(request.resolved_selection->effective_options.map.is_empty());

  using namespace std::chrono;
  const auto at = sys_days(year(2026) / January / 5) + hours(14) + minutes(32) + seconds(10) + milliseconds(42);
  EXPECT_EQ(EphemeralId::generate_with(at, 0x0a, 0x9f, 0x3c).as_str(), "eph-20260105_143210042_0a9f3c");
  EXPECT_EQ(EphemeralId::generate().as_str().size(), std::string("eph-20260105_143210042_0a9f3c").size());

  ProviderTurnIdentity identity{"s", "t", "c", "p", {"sub"}, std::nullopt};
  EXPECT_EQ(rl::to_json(identity),
            R"({"session_id":"s","thread_id":"t","conversation_id":"c","prompt_cache_context":"p","subagent_chain":["sub"],"one_shot":null})");

  std::string long_reason;
  for (int i = 0; i < 250; ++i) long_reason += "\xC3\xA9";
  EXPECT_EQ(bound_refusal_reason(long_reason).size(), 400u);
  EXPECT_EQ(bound_refusal_reason("short"), "short");
}

TEST(TurnRequests, ThinkingDisableCheck) {
  using C = config::ModelReasoningCapability;
  config::ModelConfig model;
  model.provider_name = "wire-m";
  model.reasoning = C{C::Thinking{true}};
  auto request = TurnRequest::make({}, model, std::nullopt);
  EXPECT_TRUE(check_thinking_disable_supported(request));
  request.reasoning_effort = core::ReasoningEffort::from_wire("none");
  EXPECT_EQ(check_thinking_disable_supported(request).error().display(),
            "provider error thinking_disable_unsupported: model wire-m has Thinking reasoning (can_disable: true) but this "
            "adapter has no wire-level thinking-disable mechanism; reasoning cannot be disabled");
  request.model.reasoning = C{C::Thinking{false}};
  EXPECT_TRUE(check_thinking_disable_supported(request));
}

TEST(Factory, Rows) {
  DefaultProviderFactory factory;
  config::ProviderConfig entry;
  entry.name = "mm";
  entry.url = "https://gateway.example/anthropic";
  entry.api_type = config::ApiType::MinimaxMessages;
  EXPECT_EQ(code_of(factory.construct(entry).error()), "auth_kind_mismatch");
  entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::StaticKey{"k", config::AuthFormat::bearer_token}};
  auto minimax = factory.construct(entry);
  ASSERT_TRUE(minimax);
  EXPECT_NE(dynamic_cast<anthropic::AnthropicGenericProvider*>(minimax->get()), nullptr);
  entry.api_type = config::ApiType::Anthropic;
  EXPECT_NE(dynamic_cast<anthropic::AnthropicGenericProvider*>(factory.construct(entry)->get()), nullptr);
  entry.api_type = config::ApiType::OpenAiChatCompletions;
  EXPECT_NE(dynamic_cast<openai_chat::ChatCompletionsGenericProvider*>(factory.construct(entry)->get()), nullptr);
  entry.api_type = config::ApiType::OpenAi;
  EXPECT_NE(dynamic_cast<openai_responses::OpenAiResponsesProvider*>(factory.construct(entry)->get()), nullptr);
  entry.api_type = config::ApiType::ZaiMessages;
  EXPECT_NE(dynamic_cast<anthropic::AnthropicZaiProvider*>(factory.construct(entry)->get()), nullptr);

  entry.api_type = config::ApiType::Copilot;
  EXPECT_NE(dynamic_cast<copilot::CopilotProvider*>(factory.construct(entry)->get()), nullptr);

  entry.name = "scripted";
  entry.api_type = config::ApiType::Test;
  EXPECT_EQ(factory.construct(entry).error().display(),
            "provider error test_provider_config_missing: provider 'scripted' has api_type=test but no test config");
  entry.test = config::TestProviderConfig{{}, config::DefaultBehavior{config::DefaultBehavior::Error{}}};
  auto built = factory.construct(entry);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->test_rule_stats()->size(), 0u);

  for (std::size_t i = 0; i < config::kApiTypeCount; ++i) {
    entry.api_type = static_cast<config::ApiType>(i);
    (void)factory.construct(entry);   // every row answers; none crashes
  }
  EXPECT_EQ(DefaultProviderFactory().copilot_runtime(), factory.copilot_runtime());
}

}  // namespace
}  // namespace ow::providers
