// Request-option lowering by route and declaration, the timing policy, and the terminal outcome's
// interpretation of what served a request.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "providers/lowering.hpp"
#include "providers/outcome.hpp"
#include "providers/testing/harness.hpp"

namespace ow::providers {
namespace {

using core::RequestOptionValue;
using lowering::Route;

core::BoundedRequestOptionString text(std::string_view t) { return *core::BoundedRequestOptionString::make(std::string(t)); }
core::RequestOptionKey key(std::string_view k) { return *core::RequestOptionKey::make(std::string(k)); }

TurnRequest with_options(std::vector<std::pair<std::string, RequestOptionValue>> options,
                         std::optional<std::string> catalog = std::nullopt, std::string model = "m-1") {
  TurnRequest request = testing::user_turn({"hi"}, std::move(model));
  request.catalog_model_name = std::move(catalog);
  for (auto& [k, v] : options) request.resolved_selection->effective_options.map.insert(key(k), std::move(v));
  return request;
}

RequestOptionValue open(std::string_view t) { return RequestOptionValue::open(text(t)); }
RequestOptionValue flag(bool b) { return RequestOptionValue::boolean(b); }

TEST(Lowering, ByRouteAndDeclaration) {
  struct Row {
    std::vector<std::pair<std::string, RequestOptionValue>> options;
    Route route;
    config::ApiType api_type;
    std::string expected;   // the lowered options' JSON-ish summary, or the error text
    std::optional<std::string> catalog = std::nullopt;
    std::string model = "m-1";
  };
  using A = config::ApiType;
  const std::string deepseek = "deepseek-ai/DeepSeek-V4-Pro";
  const std::vector<Row> rows = {
      {{}, Route::openrouter_messages, A::OpenRouterMessages, "none"},
      {{{"speed", open("fast")}}, Route::anthropic_messages, A::Anthropic, "speed=fast"},
      {{{"speed", open("warp")}}, Route::anthropic_messages, A::Anthropic,
       "invalid value for request option speed on route anthropic_messages: warp"},
      {{{"speed", open("fast")}}, Route::openai_responses, A::OpenAi,
       "unsupported request option speed for route openai_responses"},
      {{{"speed", open("fast")}}, Route::anthropic_messages, A::MinimaxMessages,
       "unsupported request option speed for route anthropic_messages"},
      {{{"fail_fast", flag(true)}}, Route::chat_completions_generic, A::OpenAiChatCompletions,
       "unsupported request option fail_fast for route chat_completions_generic"},
      {{{"zdr", flag(true)}}, Route::chat_completions_generic, A::OpenRouterMessages,
       "unsupported request option zdr for route chat_completions_generic"},
      {{{"colour", open("red")}}, Route::chat_completions_generic, A::OpenAiChatCompletions,
       "unknown request option colour for route chat_completions_generic"},
      {{{"zdr", open("yes")}}, Route::openrouter_messages, A::OpenRouterMessages,
       "invalid value for request option zdr on route openrouter_messages: yes"},
      {{{"sort", flag(true)}}, Route::openrouter_messages, A::OpenRouterMessages,
       "invalid value for request option sort on route openrouter_messages: true"},
      {{{"zdr", flag(true)}, {"sort", open("price")}, {"data_collection", open("deny")}, {"allow_fallbacks", flag(false)}},
       Route::openrouter_messages, A::OpenRouterMessages,
       "data_collection=deny sort=price zdr=true allow_fallbacks=false"},
      // Two bad options: the one whose key sorts first.
      {{{"zzz", open("x")}, {"aaa", open("y")}}, Route::openrouter_messages, A::OpenRouterMessages,
       "unknown request option aaa for route openrouter_messages"},
      {{{"service_tier", open("flex")}}, Route::deepinfra_chat_completions, A::DeepInfraChatCompletions,
       "service_tier=flex policy", "deepinfra", deepseek},
      {{{"service_tier", open("priority")}, {"fail_fast", flag(true)}}, Route::deepinfra_chat_completions,
       A::DeepInfraChatCompletions, "service_tier=priority fail_fast=true", "deepinfra", deepseek},
      {{{"service_tier", open("priority")}}, Route::deepinfra_chat_completions, A::DeepInfraChatCompletions,
       "unsupported request option service_tier for route deepinfra_chat_completions"},
  };
  for (const Row& row : rows) {
    auto lowered = lowering::lower_request_options(with_options(row.options, row.catalog, row.model), row.route, row.api_type);
    std::string got;
    if (!lowered) {
      got = lowering::lowering_error(lowered.error()).display();
      EXPECT_EQ(got, "provider error request_option_lowering: " + lowered.error().display());
      got = lowered.error().display();
    } else {
      auto add = [&](std::string_view name, const auto& value) {
        if (!value) return;
        if (!got.empty()) got += ' ';
        got.append(name).append("=");
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, bool>)
          got.append(*value ? "true" : "false");
        else
          got.append(*value);
      };
      add("speed", lowered->speed);
      add("service_tier", lowered->service_tier);
      add("data_collection", lowered->data_collection);
      add("sort", lowered->sort);
      add("fail_fast", lowered->fail_fast);
      add("zdr", lowered->zdr);
      add("require_parameters", lowered->require_parameters);
      add("allow_fallbacks", lowered->allow_fallbacks);
      if (lowered->timing_policy) {
        EXPECT_EQ(*lowered->timing_policy, (core::RequestTimingPolicy{720, 600, 1200, false}));
        got += " policy";
      }
      if (got.empty()) got = "none";
    }
    EXPECT_EQ(got, row.expected);
  }

  // A forced tool lowers to nothing, options or not.
  TurnRequest forced = with_options({{"colour", open("red")}});
  forced.tool_choice = core::ToolChoice{core::ToolChoice::Tool{"grep"}};
  EXPECT_EQ(lowering::lower_request_options(forced, Route::chat_completions_generic, config::ApiType::OpenAiChatCompletions),
            lowering::LoweredRequestOptions{});
  TurnRequest unresolved = testing::user_turn({"hi"});
  unresolved.resolved_selection.reset();
  EXPECT_EQ(lowering::lower_request_options(unresolved, Route::anthropic_messages, config::ApiType::Anthropic),
            lowering::LoweredRequestOptions{});
}

TEST(Lowering, TimingPolicyByApiType) {
  const core::RequestTimingPolicy slow{720, 600, 1200, false};
  EXPECT_EQ(lowering::resolve_request_timing_policy(testing::user_turn({}), config::ApiType::OpenAi).value(), slow);
  EXPECT_EQ(lowering::resolve_request_timing_policy(testing::user_turn({}), config::ApiType::CodexResponses).value(), slow);
  EXPECT_EQ(lowering::resolve_request_timing_policy(testing::user_turn({}), config::ApiType::Anthropic).value(), std::nullopt);
  auto flex = with_options({{"service_tier", open("flex")}}, "deepinfra", "deepseek-ai/DeepSeek-V4-Pro");
  EXPECT_EQ(lowering::resolve_request_timing_policy(flex, config::ApiType::DeepInfraChatCompletions).value(), slow);
  auto bad = with_options({{"speed", open("fast")}});
  EXPECT_EQ(lowering::resolve_request_timing_policy(bad, config::ApiType::DeepInfraChatCompletions).error().display(),
            "provider error request_option_lowering: unsupported request option speed for route deepinfra_chat_completions");
}

TEST(TerminalOutcome, InterpretsTheServedValue) {
  using S = core::InferenceCompletionStatusKnown;
  struct Row {
    std::optional<std::string> requested;
    std::optional<std::string> served;
    std::string interpretation;
    std::string key = "service_tier";
  };
  const std::string huge(600, 'x');
  const std::vector<Row> rows = {
      {"priority", "standard", "downgraded"}, {"auto", "standard", "equivalent"}, {"auto", "priority", "equivalent"},
      {std::nullopt, "fast", "upgraded"},     {std::nullopt, "default", "equivalent"}, {"fast", "fast", "equivalent"},
      {"flex", "scale", "scale"},             {std::nullopt, huge, "unknown"},
      {"priority", "standard", "equivalent", "Not-A-Key"},
  };
  for (const Row& row : rows) {
    core::ResolvedSelectionV1 selection{"m", std::nullopt, {}, std::nullopt};
    if (row.requested) selection.effective_options.map.insert(key(row.key == "Not-A-Key" ? "service_tier" : row.key), open(*row.requested));
    auto outcome = outcome::terminal_outcome(selection, core::InferenceCompletionStatus{S::Completed}, row.key, row.served);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(core::as_str(outcome->normalized_interpretation), row.interpretation) << row.served.value_or("");
    EXPECT_TRUE(outcome->status.is(S::Completed));
    ASSERT_EQ(outcome->raw_provider_values.len(), 1u);
    EXPECT_EQ(outcome->raw_provider_values.begin()->first.as_str(), row.key);
    EXPECT_EQ(outcome->raw_provider_values.begin()->second.as_str(), row.served->size() > 512 ? "unknown" : *row.served);
  }
  core::ResolvedSelectionV1 selection{"m", std::nullopt, {}, std::nullopt};
  auto unreported = outcome::terminal_outcome(selection, core::InferenceCompletionStatus{S::Failed}, "speed", std::nullopt);
  ASSERT_TRUE(unreported);
  EXPECT_TRUE(unreported->status.is(S::Unreported));
  EXPECT_TRUE(unreported->raw_provider_values.is_empty());
  EXPECT_EQ(core::as_str(unreported->normalized_interpretation), "unreported");
}

}  // namespace
}  // namespace ow::providers
