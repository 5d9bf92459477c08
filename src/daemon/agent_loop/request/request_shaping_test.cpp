// Request shaping: exposure reminders per trace, the unreachable deferred catalog, the system
// prompt with its appended text, the token account, the overhead key's identity rule, and the
// model switch's dry run.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "compaction_core/token_estimate.hpp"
#include "daemon/agent_loop/request/request_shaping.hpp"

namespace ow::daemon::agent_loop::request {
namespace {

const base::Timestamp kNow{1'700'000'000, 0};

core::ToolDefinition definition(std::string name) {
  return core::ToolDefinition{name, "does " + name, boost::json::object{{"type", "object"}}, std::nullopt, {}};
}

core::Message user(std::string text) { return core::Message{core::Message::User{std::move(text), {}, {}, {}}}; }

ShapeRequestInput input_with_tools(std::vector<std::string> tools) {
  ShapeRequestInput input;
  input.request.messages = {user("hello there")};
  input.request.model.name = "m1";
  input.request.model.context_window = 200000;
  for (const auto& name : tools) input.definitions.emplace(name, definition(name));
  input.facet.name = "execute";
  input.facet.effective_tools = std::move(tools);
  input.template_inputs.facet_name = "execute";
  input.template_inputs.project_path = "/nonexistent/project";
  return input;
}

core::ExposurePlanDiscontinuityTrace facet_changed(std::string from, std::string to) {
  return core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::FacetChanged{std::move(from), std::move(to)}};
}

TEST(RequestShaping, ExposureRemindersFollowTheTraces) {
  ShapeRequestInput input = input_with_tools({"grep", "glob"});
  auto none = shape_request(input, kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->reminders.empty());
  EXPECT_TRUE(none->exposure_events.empty());
  EXPECT_FALSE(none->exposure_plan.discontinuity_trace.has_value());

  input.traces = {facet_changed("plan", "execute"),
                  core::ExposurePlanDiscontinuityTrace{core::ExposurePlanDiscontinuityTrace::CompactionReset{}},
                  facet_changed("execute", "review")};
  auto three = shape_request(input, kNow);
  ASSERT_TRUE(three.has_value());
  ASSERT_EQ(three->reminders.size(), 3u);
  ASSERT_EQ(three->exposure_events.size(), 3u);
  const auto text = [&](std::size_t i) {
    return std::get<core::Message::ToolExposureReminder>(three->reminders[i].value).text;
  };
  EXPECT_NE(text(0).find("`plan` to `execute`"), std::string::npos) << text(0);
  EXPECT_NE(text(2).find("`execute` to `review`"), std::string::npos) << text(2);
  EXPECT_EQ(std::get<core::Message::ToolExposureReminder>(three->reminders[0].value).emitted_at, kNow);
  // The final plan is the one of the last trace.
  EXPECT_EQ(three->exposure_plan.discontinuity_trace, input.traces.back());
  EXPECT_EQ(three->traces, input.traces);
}

TEST(RequestShaping, DeferredCatalogWithoutToolSearch) {
  ShapeRequestInput input = input_with_tools({"grep", "glob"});
  input.request.model.tool_loading = core::ToolLoading::NativeDeferred;
  auto shaped = shape_request(input, kNow);
  ASSERT_FALSE(shaped.has_value());
  EXPECT_EQ(shaped.error().code, "deferred_catalog_without_tool_search");
  EXPECT_NE(shaped.error().message.find("facet `execute` has 2 deferred catalog tool(s)"), std::string::npos)
      << shaped.error().message;

  input.template_inputs.for_subagent = true;
  input.template_inputs.subagent_name = "scout";
  shaped = shape_request(input, kNow);
  ASSERT_FALSE(shaped.has_value());
  EXPECT_NE(shaped.error().message.find("subagent `scout`"), std::string::npos) << shaped.error().message;

  // With tool_search exposed the catalog is reachable.
  input = input_with_tools({"grep", "glob", "tool_search"});
  input.facet.undeferred_tools = {"tool_search"};
  input.request.model.tool_loading = core::ToolLoading::NativeDeferred;
  auto reachable = shape_request(input, kNow);
  ASSERT_TRUE(reachable.has_value()) << reachable.error().message;
  EXPECT_EQ(reachable->exposure_plan.deferred_catalog.size(), 2u);
}

TEST(RequestShaping, SystemPromptAndAppendedText) {
  ShapeRequestInput input = input_with_tools({"grep"});
  input.template_inputs.facet_prompt_template = "You are in {{ facet_name }} with {{ available_tools | length }} tool.";
  auto plain = shape_request(input, kNow);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->request.instructions, std::optional<std::string>("You are in execute with 1 tool."));

  input.template_inputs.appended_system_text = "";
  EXPECT_EQ(shape_request(input, kNow)->request.instructions, plain->request.instructions);
  input.template_inputs.appended_system_text = "\nExtra.";
  EXPECT_EQ(shape_request(input, kNow)->request.instructions,
            std::optional<std::string>("You are in execute with 1 tool.\nExtra."));

  input.template_inputs.facet_prompt_template = "{% if %}";
  auto broken = shape_request(input, kNow);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, "facet_template_render_error");
  EXPECT_FALSE(broken.error().message.empty());
}

TEST(RequestShaping, TokenAccount) {
  ShapeRequestInput input = input_with_tools({"grep", "glob"});
  input.template_inputs.facet_prompt_template = "A short system prompt.";
  input.request.model.max_output_tokens_per_turn = 32000;
  auto shaped = shape_request(input, kNow);
  ASSERT_TRUE(shaped.has_value());
  const RequestTokenAccount& a = shaped->accounting;
  const auto variant = config::ModelVariant::other;
  EXPECT_EQ(a.history_tokens, compaction_core::estimate_history_tokens(input.request.messages, variant));
  EXPECT_EQ(a.system_prompt_tokens, compaction_core::estimate_tokens("A short system prompt.", variant));
  // Each definition as the model reads it, not its whole record.
  EXPECT_EQ(a.tool_schema_tokens, compaction_core::estimate_tool_definition_tokens(definition("grep"), variant) +
                                      compaction_core::estimate_tool_definition_tokens(definition("glob"), variant));
  EXPECT_EQ(a.fixed_overhead_tokens, a.system_prompt_tokens + a.tool_schema_tokens);
  EXPECT_EQ(a.estimated_input_tokens, a.history_tokens + a.fixed_overhead_tokens);
  EXPECT_EQ(a.estimated_input_tokens_u32, a.estimated_input_tokens);
  EXPECT_EQ(a.context_window, 200000u);
  // 200000 - 32000 reserved - 10000 margin.
  EXPECT_EQ(a.effective_input_limit, std::optional<std::uint64_t>(158000));
  ASSERT_TRUE(shaped->request.tools.has_value());
  EXPECT_EQ(shaped->request.tools->full_schema.size(), 2u);

  input.request.model.context_window = std::nullopt;
  EXPECT_EQ(shape_request(input, kNow)->accounting.context_window, 0u);
}

TEST(RequestShaping, EffectiveInputLimit) {
  EXPECT_EQ(input_safety_margin(10000), 1024u);
  EXPECT_EQ(input_safety_margin(200000), 10000u);
  EXPECT_EQ(effective_input_limit(200000, std::nullopt), std::optional<std::uint64_t>(190000));
  EXPECT_EQ(effective_input_limit(2000, 1500), std::nullopt);
  EXPECT_EQ(effective_input_limit(0, std::nullopt), std::nullopt);
  EXPECT_EQ(effective_input_limit(std::nullopt, 10), std::nullopt);
}

TEST(RequestShaping, UnresolvedFacetToolsAreReported) {
  ShapeRequestInput input = input_with_tools({"grep"});
  input.facet.effective_tools.push_back("no_such_tool");
  auto shaped = shape_request(input, kNow);
  ASSERT_TRUE(shaped.has_value());
  EXPECT_EQ(shaped->unresolved_facet_tools, std::vector<std::string>{"no_such_tool"});
}

TEST(RequestOverheadKey, IdentityAndOrder) {
  config::ModelConfig model;
  model.name = "m1";
  const services::InMemoryFacetRegistry facets_a;
  const services::InMemoryFacetRegistry facets_b = facets_a;   // an identical copy
  const core::ToolMap tools;
  core::RequestOptionAssignmentMap one;
  one.insert(*core::RequestOptionKey::from_str("fast"), core::RequestOptionValue::boolean(true));
  one.insert(*core::RequestOptionKey::from_str("verbose"), core::RequestOptionValue::boolean(false));
  core::RequestOptionAssignmentMap other;
  other.insert(*core::RequestOptionKey::from_str("verbose"), core::RequestOptionValue::boolean(false));
  other.insert(*core::RequestOptionKey::from_str("fast"), core::RequestOptionValue::boolean(true));

  const RequestOverheadKey key = request_overhead_key(model, "execute", &facets_a, &tools, one);
  EXPECT_EQ(key, request_overhead_key(model, "execute", &facets_a, &tools, other));
  EXPECT_EQ(key.model, "m1");
  ASSERT_TRUE(key.model_config_json.has_value());
  EXPECT_NE(key.model_config_json->find("\"m1\""), std::string::npos);

  EXPECT_NE(key, request_overhead_key(model, "execute", &facets_b, &tools, one)) << "identity, not content";
  EXPECT_NE(key, request_overhead_key(model, "plan", &facets_a, &tools, one));
  EXPECT_NE(key.options_hash, request_overhead_key(model, "execute", &facets_a, &tools, {}).options_hash);
  config::ModelConfig changed = model;
  changed.context_window = 1000;
  EXPECT_NE(key.model_config_hash, request_overhead_key(changed, "execute", &facets_a, &tools, one).model_config_hash);
}

TEST(RequestShaping, PreflightPairsTracesWithOrdinals) {
  ShapeRequestInput input = input_with_tools({"grep"});
  input.traces = {facet_changed("a", "b"), facet_changed("b", "c")};
  input.trace_ordinals = {7};
  auto preflight = preflight_model_switch(input, std::string("first"), 42, kNow);
  ASSERT_TRUE(preflight.has_value());
  ASSERT_EQ(preflight->shape.traces.size(), 1u);
  EXPECT_EQ(preflight->shape.traces[0].first, input.traces[0]);
  EXPECT_EQ(preflight->shape.traces[0].second, 7u);
  EXPECT_EQ(preflight->shape.history, input.request.messages);
  EXPECT_EQ(preflight->first, "first");
  EXPECT_EQ(preflight->second, 42);

  input.request.model.tool_loading = core::ToolLoading::NativeDeferred;
  input.facet.effective_tools.push_back("glob");
  input.definitions.emplace("glob", definition("glob"));
  auto refused = preflight_model_switch(input, 0, 0, kNow);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "deferred_catalog_without_tool_search");
}

}  // namespace
}  // namespace ow::daemon::agent_loop::request
